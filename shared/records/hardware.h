#pragma once

// The hardware half of the inventory report. On this platform the collector leaves `displays` and
// `usb_devices` empty, `bios` all absent and `battery` absent, and reports every disk with no
// model and kind `Unknown`; the records still carry every member in full.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "shared/records/snapshot_header.h"
#include "shared/records/telemetry.h"
#include "shared/wire/codec.h"

namespace jorv {

struct CpuInfo {
  std::string model;
  uint32_t physical_cores = 0;
  uint32_t logical_cores = 0;
  float base_ghz = 0;  // finite: a non-finite value would be written as null, which no reader accepts

  static constexpr std::string_view wire_name = "CpuInfo";
  static constexpr auto wire_fields() {
    using wire::field;
    return std::tuple{field("model", &CpuInfo::model), field("physical_cores", &CpuInfo::physical_cores),
                      field("logical_cores", &CpuInfo::logical_cores), field("base_ghz", &CpuInfo::base_ghz)};
  }
  bool operator==(const CpuInfo&) const = default;
};

struct MemoryInfo {
  uint64_t total_bytes = 0;
  uint64_t available_bytes = 0;

  static constexpr std::string_view wire_name = "MemoryInfo";
  static constexpr auto wire_fields() {
    using wire::field;
    return std::tuple{field("total_bytes", &MemoryInfo::total_bytes),
                      field("available_bytes", &MemoryInfo::available_bytes)};
  }
  bool operator==(const MemoryInfo&) const = default;
};

enum class DiskKind : uint8_t { Hdd, Ssd, Nvme, Unknown };

struct DiskInfo {
  std::string device;
  std::optional<std::string> model;
  DiskKind kind = DiskKind::Unknown;
  uint64_t total_bytes = 0;
  uint64_t available_bytes = 0;
  std::optional<std::string> file_system;
  std::string mount_point;

  static constexpr std::string_view wire_name = "DiskInfo";
  static constexpr auto wire_fields() {
    using wire::field;
    using D = DiskInfo;
    return std::tuple{field("device", &D::device),           field("model", &D::model),
                      field("kind", &D::kind),               field("total_bytes", &D::total_bytes),
                      field("available_bytes", &D::available_bytes), field("file_system", &D::file_system),
                      field("mount_point", &D::mount_point)};
  }
  bool operator==(const DiskInfo&) const = default;
};

// A display as the inventory lists it: not the remote-desktop display record, although its
// texts name it "DisplayInfo" too.
struct InventoryDisplayInfo {
  uint32_t index = 0;
  uint32_t width_px = 0;
  uint32_t height_px = 0;
  std::optional<uint32_t> refresh_hz;
  std::optional<std::string> name;

  static constexpr std::string_view wire_name = "DisplayInfo";
  static constexpr auto wire_fields() {
    using wire::field;
    using D = InventoryDisplayInfo;
    return std::tuple{field("index", &D::index), field("width_px", &D::width_px), field("height_px", &D::height_px),
                      field("refresh_hz", &D::refresh_hz), field("name", &D::name)};
  }
  bool operator==(const InventoryDisplayInfo&) const = default;
};

struct BiosInfo {
  std::optional<std::string> vendor;
  std::optional<std::string> version;
  std::optional<std::string> release_date;

  static constexpr std::string_view wire_name = "BiosInfo";
  static constexpr auto wire_fields() {
    using wire::field;
    return std::tuple{field("vendor", &BiosInfo::vendor), field("version", &BiosInfo::version),
                      field("release_date", &BiosInfo::release_date)};
  }
  bool operator==(const BiosInfo&) const = default;
};

struct BatteryInfo {
  uint8_t percent = 0;
  bool is_charging = false;

  static constexpr std::string_view wire_name = "BatteryInfo";
  static constexpr auto wire_fields() {
    using wire::field;
    return std::tuple{field("percent", &BatteryInfo::percent), field("is_charging", &BatteryInfo::is_charging)};
  }
  bool operator==(const BatteryInfo&) const = default;
};

struct UsbDevice {
  uint16_t vendor_id = 0;
  uint16_t product_id = 0;
  std::optional<std::string> name;

  static constexpr std::string_view wire_name = "UsbDevice";
  static constexpr auto wire_fields() {
    using wire::field;
    return std::tuple{field("vendor_id", &UsbDevice::vendor_id), field("product_id", &UsbDevice::product_id),
                      field("name", &UsbDevice::name)};
  }
  bool operator==(const UsbDevice&) const = default;
};

struct HardwareSnapshot {
  std::string hostname;
  OsFamily os = OsFamily::Macos;
  std::string os_version;
  std::string agent_version;
  wire::Timestamp captured_at;
  CpuInfo cpu;
  MemoryInfo memory;
  std::vector<DiskInfo> disks;
  std::vector<NicInfo> nics;
  std::vector<InventoryDisplayInfo> displays;
  BiosInfo bios;
  std::optional<BatteryInfo> battery;
  std::vector<UsbDevice> usb_devices;

  static constexpr std::string_view wire_name = "HardwareSnapshot";
  static constexpr auto wire_fields() {
    using wire::field;
    using H = HardwareSnapshot;
    return std::tuple_cat(snapshot_header_fields<H>(),
                          std::tuple{field("cpu", &H::cpu), field("memory", &H::memory), field("disks", &H::disks),
                                     field("nics", &H::nics), field("displays", &H::displays),
                                     field("bios", &H::bios), field("battery", &H::battery),
                                     field("usb_devices", &H::usb_devices)});
  }
  bool operator==(const HardwareSnapshot&) const = default;
};

}  // namespace jorv

namespace jorv::wire {

template <>
struct EnumNames<DiskKind> {
  static constexpr std::array<std::string_view, 4> wire = {"hdd", "ssd", "nvme", "unknown"};
  static constexpr std::array<std::string_view, 4> debug = {"Hdd", "Ssd", "Nvme", "Unknown"};
};

}  // namespace jorv::wire
