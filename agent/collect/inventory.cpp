// The inventory and telemetry collectors and the parsers of the tools they read (ifconfig, brew
// list).

#include "agent/collect/inventory.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <ctime>
#include <functional>
#include <thread>
#include <unordered_set>

#include "agent/base/text.h"
#include "agent/collect/homebrew.h"
#include "agent/process/command_runner.h"
#include "platform/system_facts.h"
#include "shared/wire/utf8.h"

namespace jorv::inventory {

using text::split_white_space;
using text::trim_white_space;

namespace {

// Gathers the host's figures, network interfaces and Homebrew packages into records, and parses
// the text of the tools it reads. A collector takes the shared header values first, then queries
// the system facility or runs a tool, and passes the raw result to a parser or arithmetic helper
// that can also be called by itself. Tool output is made valid UTF-8 before it is split, and the
// pieces are views into that local text, so results are copied into strings before a parser
// returns. A failed read becomes an absent value, an empty list, zero or "unknown", and the rest
// of the record is still filled.
constexpr std::string_view kOsVersionSysctl = "kern.osproductversion";
constexpr std::string_view kZeroMac = "00:00:00:00:00:00";

// A tool that cannot start and one that exits with an error both give no value, so callers cannot
// tell them apart. The text is returned as raw bytes; the parsers do the UTF-8 repair.
std::optional<std::string> run_ifconfig(std::string_view name) {
  const std::vector<std::string> args{std::string(name)};
  auto out = run_output(kIfconfigProgram, args);
  if (!out || !out->status.success()) return std::nullopt;
  return std::move(out->stdout_text);
}

// The casts matter: isxdigit is undefined for a negative char, which a byte above 127 becomes
// where char is signed.
bool is_hex_pair(std::string_view part) {
  return part.size() == 2 && std::isxdigit(static_cast<unsigned char>(part[0])) &&
         std::isxdigit(static_cast<unsigned char>(part[1]));
}

// The first word after a prefix, if the line has one.
std::optional<std::string_view> first_word_after(std::string_view line, std::size_t prefix_len) {
  // prefix_len must not exceed the line's length, or substr throws; callers match the prefix
  // before they call.
  const auto words = split_white_space(line.substr(prefix_len));
  if (words.empty()) return std::nullopt;
  return words.front();
}

// Uses the caller's facility when one is given, else creates one and parks it in owned. The
// returned reference may point into owned, so the caller must keep owned alive as long as it uses
// the reference.
platform::SystemInfo& system_of(const CollectorSources& sources, std::unique_ptr<platform::SystemInfo>& owned) {
  if (sources.system) return *sources.system;
  owned = platform::make_system_info();
  return *owned;
}

// Two CPU samples with the configured pause between them.
float sample_cpu_usage(platform::SystemInfo& system, const CollectorTimings& timings) {
  // The two reads must stay on either side of the pause, since usage is computed from how far the
  // counters grew in between. This blocks the calling thread for the interval; zero or less skips
  // the sleep.
  const auto before = system.cpu_ticks();
  if (timings.cpu_sample_interval.count() > 0) std::this_thread::sleep_for(timings.cpu_sample_interval);
  const auto after = system.cpu_ticks();
  return global_cpu_usage(before, after);
}

// Fills the fields the snapshot types share. The capture time is left to the caller, because the
// collectors stamp it at different points.
template <class S>
S snapshot_with_header(const HeaderValues& h) {
  S s{};
  s.hostname = h.hostname;
  s.os = OsFamily::Macos;
  s.os_version = h.os_version;
  s.agent_version = h.agent_version;
  return s;
}

// Covers the same five fields as installed_app_eq, so equal apps hash alike, as the set requires.
// Multiplying before each XOR makes a field's position count. An absent field contributes 0 and a
// present one hash * 31 + 1, which helps keep absent and empty apart; a collision is still settled
// by the equality test.
struct InstalledAppHash {
  std::size_t operator()(const InstalledApp& a) const {
    const std::hash<std::string> hs;
    const auto ho = [&](const std::optional<std::string>& o) { return o ? hs(*o) * 31 + 1 : 0; };
    std::size_t h = hs(a.name);
    for (const auto* o : {&a.version, &a.publisher, &a.install_date, &a.install_location}) h = h * 1000003 ^ ho(*o);
    return h;
  }
};
struct InstalledAppEq {
  bool operator()(const InstalledApp& a, const InstalledApp& b) const { return installed_app_eq(a, b); }
};

}  // namespace

// --- text helpers ------------------------------------------------------------------------------------

std::vector<std::string_view> split_lines(std::string_view text) {
  // The views point into the caller's text, which must outlive them. "a\r\n\nb" gives "a", "" and
  // "b", while a final newline adds no empty line after it.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // The carriage return is dropped just when a newline follows it, so an unterminated last line
    // "b\r" keeps its own.
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// --- header --------------------------------------------------------------------------------------------

HeaderValues read_header_values() {
  // agent_version keeps the default from its declaration. The host name is checked for UTF-8 and
  // replaced whole if invalid, not repaired.
  HeaderValues h;
  auto name = platform::host_name_bytes();
  h.hostname = name && wire::is_valid_utf8(*name) ? std::move(*name) : std::string(kUnknown);
  auto version = platform::sysctl_string(kOsVersionSysctl);
  h.os_version = version ? std::move(*version) : std::string(kUnknown);
  return h;
}

// --- network interfaces ----------------------------------------------------------------------------------

std::optional<std::string> parse_ifconfig_mac_address(std::string_view ifconfig_stdout) {
  // This copy must stay alive for the whole loop, because the lines and words below are views into
  // it.
  const std::string text = wire::utf8_lossy(ifconfig_stdout);
  for (std::string_view raw : split_lines(text)) {
    const std::string_view line = trim_white_space(raw);
    if (line.size() < 6 || line.substr(0, 6) != "ether ") continue;
    // Only the first "ether" line counts, whatever it holds.
    const auto word = first_word_after(line, 6);
    if (!word) return std::nullopt;
    const std::string_view mac = trim_white_space(*word);
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    // The index runs one past the end so that the last part, which has no separator after it, is
    // pushed too. Doubled separators yield an empty part, which then fails the two-digit test.
    for (std::size_t i = 0; i <= mac.size(); ++i) {
      if (i == mac.size() || mac[i] == ':' || mac[i] == '-') {
        parts.push_back(mac.substr(start, i - start));
        start = i + 1;
      }
    }
    // A malformed address ends the search with no value; later lines are not tried.
    if (parts.size() != 6 || !std::all_of(parts.begin(), parts.end(), is_hex_pair)) return std::nullopt;
    // Rebuilds the address in one form, lower case with colons: "AA-BB-CC-01-02-03" becomes
    // "aa:bb:cc:01:02:03".
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (i) out += ':';
      for (char c : parts[i]) out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    // Compared after rebuilding, so an all-zero address written with dashes is rejected as well.
    if (out == kZeroMac) return std::nullopt;
    return out;
  }
  return std::nullopt;
}

std::vector<std::string> parse_ifconfig_ip_addresses(std::string_view ifconfig_stdout) {
  const std::string text = wire::utf8_lossy(ifconfig_stdout);
  std::vector<std::string> out;
  for (std::string_view raw : split_lines(text)) {
    const std::string_view line = trim_white_space(raw);
    if (line.size() <= 4) continue;
    // The space in the prefix keeps "inet6" lines out of this branch. Just the first word after it
    // is taken, so a netmask or broadcast address on the same line is ignored.
    if (line.substr(0, 5) == "inet ") {
      if (auto w = first_word_after(line, 5)) out.emplace_back(*w);
    } else if (line.size() >= 6 && line.substr(0, 6) == "inet6 ") {
      if (auto w = first_word_after(line, 6)) {
        // Strips percent signs at the very end of the word; a scope name stays, so "fe80::1%en0"
        // is kept as it is.
        std::string_view addr = *w;
        while (!addr.empty() && addr.back() == '%') addr.remove_suffix(1);
        out.emplace_back(addr);
      }
    }
  }
  std::stable_sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

NicInfo nic_info_from_ifconfig(std::string_view name, const std::optional<std::string>& ifconfig_stdout) {
  NicInfo nic;
  nic.name = std::string(name);
  // Without output the entry still carries its name, with no MAC and an empty address list.
  if (ifconfig_stdout) {
    nic.mac_address = parse_ifconfig_mac_address(*ifconfig_stdout);
    nic.ip_addresses = parse_ifconfig_ip_addresses(*ifconfig_stdout);
  }
  nic.is_up = true;
  return nic;
}

NicInfo nic_info_for_interface(std::string_view name) { return nic_info_from_ifconfig(name, run_ifconfig(name)); }

// No value means either that ifconfig failed or that its output held no usable address.
std::optional<std::string> ifconfig_mac_address(std::string_view name) {
  const auto out = run_ifconfig(name);
  return out ? parse_ifconfig_mac_address(*out) : std::nullopt;
}

std::vector<std::string> ifconfig_ip_addresses(std::string_view name) {
  const auto out = run_ifconfig(name);
  return out ? parse_ifconfig_ip_addresses(*out) : std::vector<std::string>{};
}

// Runs ifconfig once per interface, one after another, so the blocking time grows with their
// number. An interface whose run fails keeps its place in the list.
std::vector<NicInfo> collect_nics(platform::SystemInfo& system) {
  std::vector<NicInfo> nics;
  for (const auto& iface : system.network_interfaces()) nics.push_back(nic_info_for_interface(iface.name));
  return nics;
}

// --- figures -----------------------------------------------------------------------------------------------

std::vector<DiskInfo> disk_infos_from_disks(std::span<const platform::VolumeFacts> disks) {
  // The platform's names are repaired to valid UTF-8 for the record. Model and kind are not taken
  // from the volume facts and get fixed values.
  std::vector<DiskInfo> out;
  out.reserve(disks.size());
  for (const auto& d : disks) {
    DiskInfo info;
    info.device = wire::utf8_lossy(d.name);
    info.model = std::nullopt;
    info.kind = DiskKind::Unknown;
    info.total_bytes = d.total_bytes;
    info.available_bytes = d.available_bytes;
    info.file_system = wire::utf8_lossy(d.file_system);
    info.mount_point = wire::utf8_lossy(d.mount_point);
    out.push_back(std::move(info));
  }
  return out;
}

DiskUsage largest_disk_usage(std::span<const platform::VolumeFacts> disks) {
  const platform::VolumeFacts* largest = nullptr;
  for (const auto& d : disks) {
    // Using >= rather than > lets a later volume of equal size replace an earlier one. The pointer
    // refers into the caller's span and does not leave this function.
    if (largest == nullptr || d.total_bytes >= largest->total_bytes) largest = &d;
  }
  if (largest == nullptr) return {};
  // The subtraction is unsigned and would wrap to a huge number if available exceeded total, so
  // that case counts as 0 used. With a total of 500 and 120 available, 380 is used.
  const uint64_t used =
      largest->available_bytes >= largest->total_bytes ? 0 : largest->total_bytes - largest->available_bytes;
  return {largest->total_bytes, used};
}

float percent_of(uint64_t part, uint64_t total) {
  if (total == 0) return 0.0f;
  // Both operands become floats before the division, as integer division would turn 1 of 4 into 0
  // instead of 25 percent.
  const float pct = static_cast<float>(part) / static_cast<float>(total) * 100.0f;
  return std::isfinite(pct) ? pct : 0.0f;
}

float global_cpu_usage(std::span<const platform::CpuTicks> before, std::span<const platform::CpuTicks> after) {
  // CPUs are paired by position, so both samples must list them in the same order; the surplus of
  // the longer sample is ignored.
  const std::size_t n = std::min(before.size(), after.size());
  if (n == 0) return 0.0f;
  // A counter that went backwards counts as no growth, where a plain unsigned subtraction would
  // wrap.
  const auto growth = [](uint64_t a, uint64_t b) { return b > a ? b - a : 0; };
  float sum = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    const uint64_t busy = growth(before[i].user + before[i].system + before[i].nice,
                                 after[i].user + after[i].system + after[i].nice);
    const uint64_t idle = growth(before[i].idle, after[i].idle);
    // A CPU with no growth at all gives 0 / 0, which is not finite and adds nothing to the sum,
    // yet it still counts in n. With one CPU at 30 busy and 70 idle ticks and a second one
    // unmoved, the mean is 30 / 2 = 15 percent.
    const float usage = static_cast<float>(busy) / static_cast<float>(busy + idle) * 100.0f;
    if (std::isfinite(usage)) sum += usage;
  }
  const float mean = sum / static_cast<float>(n);
  return std::isfinite(mean) ? mean : 0.0f;
}

uint64_t uptime_seconds(int64_t now_unix_secs, std::optional<int64_t> boot_unix_secs) {
  // Subtracting as doubles avoids signed overflow for extreme inputs. A boot time of 400 at time
  // 1000 gives 600, and without a boot time the result is now itself.
  const double diff = static_cast<double>(now_unix_secs) - static_cast<double>(boot_unix_secs.value_or(0));
  return diff <= 0 ? 0 : static_cast<uint64_t>(diff);
}

// --- collectors ----------------------------------------------------------------------------------------------

Telemetry collect_telemetry() { return collect_telemetry(CollectorSources{}); }

// Blocks for the CPU sampling pause and for one ifconfig run per interface.
Telemetry collect_telemetry(const CollectorSources& sources) {
  std::unique_ptr<platform::SystemInfo> owned;
  platform::SystemInfo& system = system_of(sources, owned);
  const HeaderValues h = read_header_values();

  Telemetry t;
  t.os = OsFamily::Macos;
  t.os_version = h.os_version;
  t.agent_version = h.agent_version;
  t.hostname = h.hostname;
  t.uptime_secs = uptime_seconds(static_cast<int64_t>(std::time(nullptr)), system.boot_time_unix_secs());
  t.cpu_cores = static_cast<uint32_t>(system.cpus().size());
  t.cpu_pct = sample_cpu_usage(system, sources.timings);
  const platform::MemoryFacts mem = system.memory();
  t.mem_total_bytes = mem.total_bytes;
  t.mem_used_bytes = mem.used_bytes;
  const auto volumes = system.volumes();
  const DiskUsage disk = largest_disk_usage(volumes);
  t.disk_total_bytes = disk.total_bytes;
  t.disk_used_bytes = disk.used_bytes;
  t.mem_pct = percent_of(t.mem_used_bytes, t.mem_total_bytes);
  t.disk_pct = percent_of(t.disk_used_bytes, t.disk_total_bytes);
  t.network_interfaces = collect_nics(system);
  t.net_iface_count = static_cast<uint32_t>(t.network_interfaces.size());
  // The first interface in the facility's order that has a usable MAC supplies the primary one; if
  // none has, the field stays unset.
  for (const auto& nic : t.network_interfaces) {
    if (nic.mac_address) {
      t.primary_mac = nic.mac_address;
      break;
    }
  }
  // Stamped after the slow steps, so the time marks the end of the collection.
  t.captured_at = wire::Timestamp::now();
  return t;
}

HardwareSnapshot collect_hardware_snapshot() { return collect_hardware_snapshot(CollectorSources{}); }

HardwareSnapshot collect_hardware_snapshot(const CollectorSources& sources) {
  std::unique_ptr<platform::SystemInfo> owned;
  platform::SystemInfo& system = system_of(sources, owned);
  auto s = snapshot_with_header<HardwareSnapshot>(read_header_values());

  const auto cpus = system.cpus();
  // An empty CPU list is still reported as one logical core.
  const uint32_t logical = std::max<uint32_t>(1, static_cast<uint32_t>(cpus.size()));
  // The brand is a view into cpus, which must therefore live until the model string has been
  // copied from it.
  const std::string_view brand = cpus.empty() ? std::string_view{} : trim_white_space(cpus.front().brand);
  s.cpu.model = brand.empty() ? std::string(kUnknown) : std::string(brand);
  s.cpu.logical_cores = logical;
  const auto physical = system.physical_cpu_count();
  // An unknown physical count falls back to the logical one, and a reported 0 is raised to 1.
  s.cpu.physical_cores = physical ? std::max<uint32_t>(1, *physical) : logical;
  // Takes the first CPU's frequency to stand for them all, converted from MHz: 3200 becomes 3.2.
  s.cpu.base_ghz = cpus.empty() ? 0.0f : static_cast<float>(cpus.front().frequency_mhz) / 1000.0f;
  if (!std::isfinite(s.cpu.base_ghz)) s.cpu.base_ghz = 0.0f;

  const platform::MemoryFacts mem = system.memory();
  s.memory.total_bytes = mem.total_bytes;
  s.memory.available_bytes = mem.available_bytes;
  s.disks = disk_infos_from_disks(system.volumes());
  s.nics = collect_nics(system);

  // The facility has none of these on this platform; they pass through when it has.
  const platform::BiosFacts bios = system.bios();
  s.bios = BiosInfo{bios.vendor, bios.version, bios.release_date};
  if (const auto battery = system.battery()) s.battery = BatteryInfo{battery->percent, battery->is_charging};
  for (const auto& usb : system.usb_devices()) s.usb_devices.push_back(UsbDevice{usb.vendor_id, usb.product_id, usb.name});

  s.captured_at = wire::Timestamp::now();
  return s;
}

SoftwareSnapshot collect_software_snapshot() {
  auto s = snapshot_with_header<SoftwareSnapshot>(read_header_values());
  // Stamped before brew runs, so the time marks the start of the listing, unlike in telemetry and
  // the hardware snapshot.
  s.captured_at = wire::Timestamp::now();
  const std::vector<std::string> args{"list", "--versions"};
  auto out = homebrew::run_brew(args);
  // If brew is missing or exits with an error the list stays empty, which looks the same as having
  // no packages.
  if (out && out->status.success()) s.installed_apps = parse_brew_list_output(out->stdout_text);
  return s;
}

ServiceSnapshot collect_service_snapshot() {
  auto s = snapshot_with_header<ServiceSnapshot>(read_header_values());
  s.captured_at = wire::Timestamp::now();
  return s;
}

ScheduledTaskSnapshot collect_scheduled_task_snapshot() {
  auto s = snapshot_with_header<ScheduledTaskSnapshot>(read_header_values());
  s.captured_at = wire::Timestamp::now();
  return s;
}

// --- software --------------------------------------------------------------------------------------------------

std::optional<InstalledApp> parse_brew_list_line(std::string_view line) {
  // The first word is the name and the rest are versions, joined by single spaces: "foo 1.2 1.3"
  // gives name "foo" and version "1.2 1.3". A name alone leaves the version absent, not empty.
  const auto words = split_white_space(trim_white_space(line));
  if (words.empty()) return std::nullopt;
  InstalledApp app;
  app.name = std::string(words.front());
  if (words.size() > 1) {
    std::string version;
    for (std::size_t i = 1; i < words.size(); ++i) {
      if (i > 1) version += ' ';
      version += words[i];
    }
    app.version = std::move(version);
  }
  app.publisher = std::string(kHomebrewPublisher);
  return app;
}

// A field added to InstalledApp has to be compared here if it should tell two entries apart; the
// hash must not use a field that this comparison leaves out.
bool installed_app_eq(const InstalledApp& a, const InstalledApp& b) {
  return a.name == b.name && a.version == b.version && a.publisher == b.publisher &&
         a.install_date == b.install_date && a.install_location == b.install_location;
}

std::vector<InstalledApp> parse_brew_list_output(std::string_view brew_stdout) {
  const std::string text = wire::utf8_lossy(brew_stdout);
  std::vector<InstalledApp> apps;
  // Tracks whole entries, so the same name with different versions is kept twice.
  std::unordered_set<InstalledApp, InstalledAppHash, InstalledAppEq> kept;
  for (std::string_view line : split_lines(text)) {
    auto app = parse_brew_list_line(line);
    if (!app || kept.contains(*app)) continue;
    // The set takes its copy before the next line moves the app away; the other way round it would
    // store a moved-from entry.
    kept.insert(*app);
    apps.push_back(std::move(*app));
  }
  // Versions compare as text, so "1.10" sorts before "1.9".
  std::stable_sort(apps.begin(), apps.end(), [](const InstalledApp& a, const InstalledApp& b) {
    if (a.name != b.name) return a.name < b.name;
    return a.version < b.version;  // an absent version sorts before any present one
  });
  return apps;
}

}  // namespace jorv::inventory
