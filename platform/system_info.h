#pragma once

// The host's hardware and load figures, as the inventory and telemetry collectors need them: the
// CPU list with cumulative tick counters, memory, mounted volumes, network interfaces, boot time.
//
// Called from the collectors on whichever thread runs them (the connection task runs them inline,
// the patch-scan task on the blocking pool). An instance is used by one caller at a time and keeps
// no state between calls: every method reads the host afresh. Values are returned by value and
// owned by the caller. Facts the host cannot give come back empty or absent, never invented.
//
// One factory, `make_system_info`; tests hand the collectors their own implementation instead.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace jorv::platform {

struct CpuFacts {
  std::string brand;           // untrimmed, as the host reports it; may be empty
  uint64_t frequency_mhz = 0;  // 0 when unknown
  bool operator==(const CpuFacts&) const = default;
};

// Cumulative counters since boot, in the host's tick unit. Usage is the growth between two samples.
struct CpuTicks {
  uint64_t user = 0;
  uint64_t system = 0;
  uint64_t nice = 0;
  uint64_t idle = 0;
  bool operator==(const CpuTicks&) const = default;
};

struct MemoryFacts {
  uint64_t total_bytes = 0;
  uint64_t used_bytes = 0;       // memory the system counts as in use by programs and the kernel
  uint64_t available_bytes = 0;  // what could be handed to programs without swapping
  bool operator==(const MemoryFacts&) const = default;
};

struct VolumeFacts {
  std::string name;         // the device or volume name; bytes as the host gives them
  std::string file_system;  // type name, possibly empty
  std::string mount_point;
  uint64_t total_bytes = 0;
  uint64_t available_bytes = 0;
  bool operator==(const VolumeFacts&) const = default;
};

struct InterfaceFacts {
  std::string name;
  bool is_up = false;
  bool is_loopback = false;
  std::optional<std::string> mac_address;  // lower-case, colon-separated, when the link has one
  std::vector<std::string> addresses;      // numeric IPv4 and IPv6 addresses
  bool operator==(const InterfaceFacts&) const = default;
};

struct BatteryFacts {
  uint8_t percent = 0;
  bool is_charging = false;
};

struct BiosFacts {
  std::optional<std::string> vendor;
  std::optional<std::string> version;
  std::optional<std::string> release_date;
};

struct UsbDeviceFacts {
  uint16_t vendor_id = 0;
  uint16_t product_id = 0;
  std::optional<std::string> name;
};

class SystemInfo {
 public:
  virtual ~SystemInfo() = default;

  // Logical CPUs in the host's order; `cpu_ticks` answers in the same order.
  virtual std::vector<CpuFacts> cpus() = 0;
  virtual std::vector<CpuTicks> cpu_ticks() = 0;
  virtual std::optional<uint32_t> physical_cpu_count() = 0;

  virtual MemoryFacts memory() = 0;

  // Mounted file systems that hold user data (no pseudo or runtime file systems), in mount order.
  virtual std::vector<VolumeFacts> volumes() = 0;

  // Every interface the kernel lists, loopback and virtual ones included, in index order.
  virtual std::vector<InterfaceFacts> network_interfaces() = 0;

  // Unix seconds at which the host started; absent when it cannot be read.
  virtual std::optional<int64_t> boot_time_unix_secs() = 0;

  virtual std::optional<std::string> model() = 0;
  virtual std::optional<std::string> serial_number() = 0;
  virtual std::optional<BatteryFacts> battery() = 0;
  virtual BiosFacts bios() = 0;
  virtual std::vector<UsbDeviceFacts> usb_devices() = 0;
};

std::unique_ptr<SystemInfo> make_system_info();

}  // namespace jorv::platform
