// The stand-in answers from the Linux host's own facts: procfs for CPUs, memory and boot time,
// the mount table and statvfs for volumes, getifaddrs for interfaces. Battery, USB and firmware
// facts have no counterpart here and come back absent or empty.

#include "platform/system_info.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string_view>
#include <utility>

namespace jorv::platform {
namespace {

// Each query rereads its source and parses the text into plain fact structs. The path is the same
// for the procfs readers: a whole file is read into one string, cut into lines and fields that are
// views into that string, and only the values worth keeping are copied out. Volumes and interfaces
// add system calls, since the mount table holds no sizes and an interface's flags and addresses
// come from a second listing. A source that cannot be read gives an empty list, an absent value or
// zeros rather than an error.
constexpr const char* kProcStat = "/proc/stat";
constexpr const char* kProcMeminfo = "/proc/meminfo";
constexpr const char* kProcCpuinfo = "/proc/cpuinfo";
constexpr const char* kProcMounts = "/proc/self/mounts";
constexpr const char* kDmiProductName = "/sys/class/dmi/id/product_name";

// Kernel and runtime file systems that hold no user data.
constexpr std::array<std::string_view, 27> kPseudoFileSystems = {
    "proc",    "sysfs",     "devtmpfs", "devpts",   "tmpfs",      "ramfs",      "cgroup",
    "cgroup2", "pstore",    "bpf",      "debugfs",  "tracefs",    "securityfs", "configfs",
    "fusectl", "mqueue",    "hugetlbfs", "autofs",  "binfmt_misc", "nsfs",      "rpc_pipefs",
    "efivarfs", "squashfs", "selinuxfs", "rootfs",  "fuse.portal", "nfsd"};
constexpr std::array<std::string_view, 4> kRuntimeMountRoots = {"/proc", "/sys", "/dev", "/run"};

// Reads until the stream ends instead of asking for the size first, because procfs files report a
// size of zero. A file that cannot be opened gives the same empty string as an empty one, so
// callers treat both as having no facts.
std::string read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The lines are views into the caller's text, which must outlive them. Blank lines inside the text
// are kept, and cpuinfo_blocks relies on them to end a block; a final line feed adds no empty
// line, so "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    lines.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// Runs of blanks count as one separator and leading blanks produce no empty field, so the two
// spaces after "cpu" in the tick table do not shift the columns.
std::vector<std::string_view> split_fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

template <class I>
std::optional<I> parse_number(std::string_view s) {
  I v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole field must be a number: "12" passes, while "12kB", an empty field or a value too
  // large for the type gives nullopt.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// "key : value" lines of /proc/cpuinfo, one block per logical CPU.
std::vector<std::vector<std::pair<std::string_view, std::string_view>>> cpuinfo_blocks(std::string_view text) {
  // The views in the blocks point into the text passed in, so each caller keeps that string in a
  // local for as long as it uses them.
  std::vector<std::vector<std::pair<std::string_view, std::string_view>>> blocks;
  bool open = false;
  for (std::string_view line : split_lines(text)) {
    const auto colon = line.find(':');
    // A line without a colon, normally the blank one between CPUs, closes the block, so keys that
    // follow are dropped until the next "processor" line.
    if (colon == std::string_view::npos) {
      open = false;
      continue;
    }
    const std::string_view key = trim(line.substr(0, colon));
    const std::string_view value = trim(line.substr(colon + 1));
    if (key == "processor" || !open) {
      if (key == "processor") {
        blocks.emplace_back();
        open = true;
      } else {
        continue;  // a trailer block (some architectures) names no CPU
      }
    }
    // A block exists here: open becomes true only right after one is added, and lines outside a
    // block were skipped above.
    blocks.back().emplace_back(key, value);
  }
  return blocks;
}

// The first match wins, and a missing key looks the same as an empty value.
std::string_view block_value(const std::vector<std::pair<std::string_view, std::string_view>>& block,
                             std::string_view key) {
  for (const auto& [k, v] : block)
    if (k == key) return v;
  return {};
}

// Octal escapes (\040 for a space) as the mount table writes them.
std::string unescape_mount_field(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // All three digits must be present, otherwise the backslash is copied as it stands. For \040
    // the sum is 0*64 + 4*8 + 0 = 32, a space. Decoded characters are not scanned again, so \134,
    // a backslash, cannot begin a new escape.
    if (s[i] == '\\' && i + 3 < s.size()) {
      const std::string_view oct = s.substr(i + 1, 3);
      if (std::all_of(oct.begin(), oct.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        out += static_cast<char>((oct[0] - '0') * 64 + (oct[1] - '0') * 8 + (oct[2] - '0'));
        i += 3;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

bool under_runtime_root(std::string_view mount_point) {
  for (std::string_view root : kRuntimeMountRoots) {
    if (mount_point == root) return true;
    // The slash after the prefix keeps the match to whole path components: "/run/lock" lies under
    // "/run", "/runner" does not.
    if (mount_point.size() > root.size() && mount_point.substr(0, root.size()) == root &&
        mount_point[root.size()] == '/')
      return true;
  }
  return false;
}

std::string format_mac(const unsigned char* bytes, std::size_t len) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < len; ++i) {
    if (i) out += ':';
    // High half of the byte first, so 0x0a becomes "0a" and each byte takes two digits.
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0xf];
  }
  return out;
}

// Holds no fields and caches nothing, so two calls may see different states of the machine, as a
// caller comparing tick counts over time needs.
class LinuxSystemInfo final : public SystemInfo {
 public:
  std::vector<CpuFacts> cpus() override {
    std::vector<CpuFacts> out;
    const std::string text = read_file(kProcCpuinfo);
    for (const auto& block : cpuinfo_blocks(text)) {
      CpuFacts cpu;
      cpu.brand = std::string(block_value(block, "model name"));
      const std::string_view mhz = block_value(block, "cpu MHz");
      if (!mhz.empty()) {
        double v = 0;
        // Unlike parse_number this accepts trailing text, and the cast drops the fraction:
        // "2400.123" becomes 2400. Zero or an unreadable value leaves the frequency unset.
        auto [p, ec] = std::from_chars(mhz.data(), mhz.data() + mhz.size(), v);
        if (ec == std::errc() && v > 0) cpu.frequency_mhz = static_cast<uint64_t>(v);
      }
      out.push_back(std::move(cpu));
    }
    // Some architectures list no per-CPU blocks; the tick table still counts the CPUs.
    if (out.empty()) out.resize(cpu_ticks().size());
    return out;
  }

  std::vector<CpuTicks> cpu_ticks() override {
    std::vector<CpuTicks> out;
    const std::string text = read_file(kProcStat);
    for (std::string_view line : split_lines(text)) {
      const auto f = split_fields(line);
      // "cpuN user nice system idle ..."; the aggregate line "cpu" is skipped.
      if (f.size() < 5 || f[0].size() <= 3 || f[0].substr(0, 3) != "cpu") continue;
      CpuTicks t;
      // A column that does not parse counts as 0 instead of dropping the line, so the number of
      // entries still matches the number of CPUs.
      t.user = parse_number<uint64_t>(f[1]).value_or(0);
      t.nice = parse_number<uint64_t>(f[2]).value_or(0);
      t.system = parse_number<uint64_t>(f[3]).value_or(0);
      t.idle = parse_number<uint64_t>(f[4]).value_or(0);
      out.push_back(t);
    }
    return out;
  }

  std::optional<uint32_t> physical_cpu_count() override {
    // Hardware threads of one core share a package and core id, so the set folds them together: 16
    // logical CPUs on two packages of four cores leave 8 pairs. The package is part of the key
    // because core ids repeat between packages.
    std::set<std::pair<std::string, std::string>> cores;
    const std::string text = read_file(kProcCpuinfo);
    for (const auto& block : cpuinfo_blocks(text)) {
      const std::string_view package = block_value(block, "physical id");
      const std::string_view core = block_value(block, "core id");
      // One CPU without a core id makes the whole count unknown, since a partial count would be
      // too low.
      if (core.empty()) return std::nullopt;
      cores.emplace(std::string(package), std::string(core));
    }
    if (cores.empty()) return std::nullopt;
    return static_cast<uint32_t>(cores.size());
  }

  MemoryFacts memory() override {
    std::optional<uint64_t> total_kib, available_kib, free_kib;
    const std::string text = read_file(kProcMeminfo);
    for (std::string_view line : split_lines(text)) {
      const auto f = split_fields(line);
      if (f.size() < 2) continue;
      if (f[0] == "MemTotal:") total_kib = parse_number<uint64_t>(f[1]);
      else if (f[0] == "MemAvailable:") available_kib = parse_number<uint64_t>(f[1]);
      else if (f[0] == "MemFree:") free_kib = parse_number<uint64_t>(f[1]);
    }
    MemoryFacts m;
    m.total_bytes = total_kib.value_or(0) * 1024;
    // The table is in KiB. Free memory serves when there is no available figure, and the cap at
    // the total keeps the unsigned subtraction below from wrapping. With 1000 KiB in total and 400
    // available, used is 1024000 - 409600 = 614400 bytes.
    m.available_bytes = std::min(available_kib.value_or(free_kib.value_or(0)) * 1024, m.total_bytes);
    m.used_bytes = m.total_bytes - m.available_bytes;
    return m;
  }

  std::vector<VolumeFacts> volumes() override {
    std::vector<VolumeFacts> out;
    std::set<std::string> seen_mount_points;
    const std::string text = read_file(kProcMounts);
    for (std::string_view line : split_lines(text)) {
      const auto f = split_fields(line);
      if (f.size() < 3) continue;
      const std::string_view type = f[2];
      if (std::find(kPseudoFileSystems.begin(), kPseudoFileSystems.end(), type) != kPseudoFileSystems.end())
        continue;
      // Decoded before any use as a path, because stat on a name still holding \040 would not find
      // the directory.
      std::string mount_point = unescape_mount_field(f[1]);
      if (under_runtime_root(mount_point)) continue;
      // Single files bound into a container (/etc/hosts) are not volumes.
      struct stat st {};
      if (::stat(mount_point.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
      struct statvfs vfs {};
      // File systems with no blocks have no capacity to report and are left out along with those
      // that cannot be queried.
      if (::statvfs(mount_point.c_str(), &vfs) != 0 || vfs.f_blocks == 0) continue;
      // A later mount over the same point hides the earlier one; report the visible file system.
      if (!seen_mount_points.insert(mount_point).second) {
        std::erase_if(out, [&](const VolumeFacts& v) { return v.mount_point == mount_point; });
      }
      VolumeFacts v;
      v.name = unescape_mount_field(f[0]);
      v.file_system = std::string(type);
      v.mount_point = std::move(mount_point);
      // Block counts are in units of f_frsize, not f_bsize. The cast widens before multiplying.
      // f_bavail below is what unprivileged users may fill, so total minus available includes
      // blocks reserved for root.
      v.total_bytes = static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize;
      v.available_bytes = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
      out.push_back(std::move(v));
    }
    return out;
  }

  std::vector<InterfaceFacts> network_interfaces() override {
    std::vector<InterfaceFacts> out;
    // Names come first so that an interface without any address is still listed. The array ends
    // with an entry of index 0 and a null name.
    struct if_nameindex* names = ::if_nameindex();
    if (names == nullptr) return out;
    for (struct if_nameindex* p = names; p->if_index != 0 && p->if_name != nullptr; ++p) {
      InterfaceFacts f;
      f.name = p->if_name;
      out.push_back(std::move(f));
    }
    ::if_freenameindex(names);

    struct ifaddrs* list = nullptr;
    // On failure the names gathered so far are returned without flags or addresses.
    if (::getifaddrs(&list) != 0) return out;
    // An interface appears once per address, so its link-layer and IP entries are merged by name;
    // one that appeared after the names were read is skipped.
    for (struct ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
      if (a->ifa_name == nullptr) continue;
      auto it = std::find_if(out.begin(), out.end(), [&](const InterfaceFacts& f) { return f.name == a->ifa_name; });
      if (it == out.end()) continue;
      it->is_up = (a->ifa_flags & IFF_UP) != 0;
      it->is_loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
      // An entry may carry no address; its flags have already been taken.
      if (a->ifa_addr == nullptr) continue;
      const int family = a->ifa_addr->sa_family;
      if (family == AF_PACKET) {
        const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
        if (ll->sll_halen == 6) {
          std::string mac = format_mac(ll->sll_addr, ll->sll_halen);
          // Loopback reports six zero bytes, which is no hardware address.
          if (mac != "00:00:00:00:00:00") it->mac_address = std::move(mac);
        }
      } else if (family == AF_INET || family == AF_INET6) {
        std::array<char, NI_MAXHOST> host{};
        const socklen_t len = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
        // NI_NUMERICHOST formats the address without a name lookup, so this does not wait on DNS.
        if (::getnameinfo(a->ifa_addr, len, host.data(), host.size(), nullptr, 0, NI_NUMERICHOST) == 0)
          it->addresses.emplace_back(host.data());
      }
    }
    ::freeifaddrs(list);
    return out;
  }

  std::optional<int64_t> boot_time_unix_secs() override {
    const std::string text = read_file(kProcStat);
    for (std::string_view line : split_lines(text)) {
      const auto f = split_fields(line);
      if (f.size() == 2 && f[0] == "btime") return parse_number<int64_t>(f[1]);
    }
    return std::nullopt;
  }

  std::optional<std::string> model() override {
    // trim returns a view into the temporary string, which lives until the end of this statement;
    // the copy into name must happen here.
    std::string name(trim(read_file(kDmiProductName)));
    if (name.empty()) return std::nullopt;
    return name;
  }

  // The serial number needs privileges and identifies the machine; the stand-in does not read it.
  std::optional<std::string> serial_number() override { return std::nullopt; }
  std::optional<BatteryFacts> battery() override { return std::nullopt; }
  BiosFacts bios() override { return {}; }
  std::vector<UsbDeviceFacts> usb_devices() override { return {}; }
};

}  // namespace

std::unique_ptr<SystemInfo> make_system_info() { return std::make_unique<LinuxSystemInfo>(); }

}  // namespace jorv::platform
