#pragma once

// agent/collect/ gathers what the agent reports on its own: inventory, telemetry, the patch scan,
// Homebrew's packages and the macOS product version. A feature: blocking collectors that send
// nothing; it may use base/, process/ and logging/, and the platform's system facts.
//
// Inventory and telemetry collection: the periodic `Telemetry` record and the four inventory
// snapshots of the "inventory" report. Every collector is a blocking function that returns a
// filled record and sends nothing; the connection task calls them inline (telemetry on its timer,
// the inventory after the hello and on its timer). They keep no state between calls and report no
// error: whatever cannot be read takes its empty default ("unknown", 0, null, an empty list).
//
// The host's figures come from the platform's system-information facility; MAC and IP addresses
// from `ifconfig`, the installed packages from `brew`, all found through PATH. Every float handed
// to a record is finite.

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/system_info.h"
#include "shared/records/hardware.h"
#include "shared/records/services.h"
#include "shared/records/software.h"
#include "shared/records/telemetry.h"
#include "shared/wire/timestamp.h"

namespace jorv::inventory {

// The agent version every snapshot header carries; the heartbeat's build id is another thing.
inline constexpr std::string_view kSnapshotAgentVersion = "0.1.0";
inline constexpr std::string_view kUnknown = "unknown";
inline constexpr std::string_view kIfconfigProgram = "ifconfig";
inline constexpr std::string_view kHomebrewPublisher = "Homebrew";

// The pause between the two CPU tick samples. Without one, both samples fall inside the same
// scheduler tick and every CPU reads as idle; tests shrink it to nothing.
struct CollectorTimings {
  std::chrono::milliseconds cpu_sample_interval{200};
};

// What the collectors read from: the system-information facility (a fresh one from the platform
// factory when null) and the pause above.
struct CollectorSources {
  platform::SystemInfo* system = nullptr;
  CollectorTimings timings;
};

// The identity part of every snapshot header and of `Telemetry`.
struct HeaderValues {
  std::string hostname;    // "unknown" when unreadable or not UTF-8
  std::string os_version;  // "unknown" when absent
  std::string agent_version{kSnapshotAgentVersion};
};
HeaderValues read_header_values();

Telemetry collect_telemetry();
Telemetry collect_telemetry(const CollectorSources& sources);
HardwareSnapshot collect_hardware_snapshot();
HardwareSnapshot collect_hardware_snapshot(const CollectorSources& sources);
SoftwareSnapshot collect_software_snapshot();
ServiceSnapshot collect_service_snapshot();
ScheduledTaskSnapshot collect_scheduled_task_snapshot();

// --- network interfaces -------------------------------------------------------------------------

// Runs `ifconfig <name>` once and takes both the MAC and the addresses from that one output;
// is_up is always true (the state is not examined).
NicInfo nic_info_for_interface(std::string_view name);
// Builds the entry from output already captured; none means ifconfig failed.
NicInfo nic_info_from_ifconfig(std::string_view name, const std::optional<std::string>& ifconfig_stdout);
// The NIC list of one collection: every interface the facility lists, in its order.
std::vector<NicInfo> collect_nics(platform::SystemInfo& system);

// Each runs `ifconfig <name>` on its own; the collectors use `nic_info_for_interface` instead.
std::optional<std::string> ifconfig_mac_address(std::string_view name);
std::vector<std::string> ifconfig_ip_addresses(std::string_view name);

// The parsing rules over one ifconfig output.
std::optional<std::string> parse_ifconfig_mac_address(std::string_view ifconfig_stdout);
std::vector<std::string> parse_ifconfig_ip_addresses(std::string_view ifconfig_stdout);

// --- figures --------------------------------------------------------------------------------------

std::vector<DiskInfo> disk_infos_from_disks(std::span<const platform::VolumeFacts> disks);

struct DiskUsage {
  uint64_t total_bytes = 0;
  uint64_t used_bytes = 0;
};
// The disk with the greatest total (the last of equals); zeros when there is none.
DiskUsage largest_disk_usage(std::span<const platform::VolumeFacts> disks);

// part / total x 100 in 32-bit floats; 0 for a zero total. Always finite.
float percent_of(uint64_t part, uint64_t total);

// Mean over CPUs of busy / (busy + idle) growth between two samples, in percent; a CPU whose
// ticks did not move counts as 0. CPUs missing from either sample are left out of the mean.
float global_cpu_usage(std::span<const platform::CpuTicks> before, std::span<const platform::CpuTicks> after);

// Whole seconds from boot to now; 0 when the difference is negative. A missing boot time counts
// as the epoch.
uint64_t uptime_seconds(int64_t now_unix_secs, std::optional<int64_t> boot_unix_secs);

// --- software ---------------------------------------------------------------------------------------

std::optional<InstalledApp> parse_brew_list_line(std::string_view line);
bool installed_app_eq(const InstalledApp& a, const InstalledApp& b);
// Every line parsed, duplicates dropped, sorted by name then version (absent first).
std::vector<InstalledApp> parse_brew_list_output(std::string_view brew_stdout);

// --- text helper shared with the patch scan ------------------------------------------------------------

// Splits into lines; a trailing "\n" or "\r\n" ends a line and is removed.
std::vector<std::string_view> split_lines(std::string_view text);

}  // namespace jorv::inventory
