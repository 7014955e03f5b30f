#include "agent/collect/inventory.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "agent/collect/homebrew.h"
#include "shared/agent_message.h"
#include "tests/agent/support/fake_tools.h"

namespace jorv::inventory {
namespace {

using jorv::testing::FakeTools;
using jorv::testing::read_fixture;
using Strings = std::vector<std::string>;

// The facility as a test describes it; `cpu_ticks` answers `ticks_before` first, then `ticks_after`.
class FakeSystemInfo final : public platform::SystemInfo {
 public:
  std::vector<platform::CpuFacts> cpu_list;
  std::vector<platform::CpuTicks> ticks_before;
  std::vector<platform::CpuTicks> ticks_after;
  std::optional<uint32_t> physical;
  platform::MemoryFacts mem;
  std::vector<platform::VolumeFacts> disks;
  std::vector<std::string> interface_names;
  std::optional<int64_t> boot;
  // Counts the calls to cpu_ticks and is not reset, so one object serves one measurement: a second
  // one would get ticks_after for both samples and see no movement.
  int tick_samples = 0;

  std::vector<platform::CpuFacts> cpus() override { return cpu_list; }
  std::vector<platform::CpuTicks> cpu_ticks() override { return tick_samples++ == 0 ? ticks_before : ticks_after; }
  std::optional<uint32_t> physical_cpu_count() override { return physical; }
  platform::MemoryFacts memory() override { return mem; }
  std::vector<platform::VolumeFacts> volumes() override { return disks; }
  std::vector<platform::InterfaceFacts> network_interfaces() override {
    std::vector<platform::InterfaceFacts> out;
    // Only the name carries information here, so a MAC or address that shows up in the collected
    // telemetry must have come from ifconfig.
    for (const auto& n : interface_names) out.push_back(platform::InterfaceFacts{n, true, false, std::nullopt, {}});
    return out;
  }
  std::optional<int64_t> boot_time_unix_secs() override { return boot; }
  std::optional<std::string> model() override { return std::nullopt; }
  std::optional<std::string> serial_number() override { return std::nullopt; }
  std::optional<platform::BatteryFacts> battery() override { return std::nullopt; }
  platform::BiosFacts bios() override { return {}; }
  std::vector<platform::UsbDeviceFacts> usb_devices() override { return {}; }
};

// The sources receive the address of sys, so the fake must stay alive for as long as they are
// used.
CollectorSources sources_of(FakeSystemInfo& sys) { return CollectorSources{&sys, CollectorTimings{std::chrono::milliseconds(0)}}; }

// --- ifconfig ---------------------------------------------------------------------------------------

struct IfconfigCase {
  const char* name;
  std::string output;
  std::optional<std::string> mac;
  Strings ips;
};

TEST(IfconfigParsing, MacAndAddressesFollowTheirRules) {
  // The first ether line that has a word after it decides the MAC, even when its value is refused:
  // all zeros followed by a good address gives none. A bare "ether" is passed over, so the line
  // after it still counts. A valid MAC has six parts of two hex digits and comes out in lower case
  // with colons.
  const std::vector<IfconfigCase> cases = {
      {"en0 block: upper-case MAC lowered, duplicate inet once, inet6 zone kept, sorted",
       read_fixture("ifconfig_en0.txt"),
       "a4:83:e7:1b:2c:3d",
       {"192.168.1.23", "2a02:8109:b6c0:1a00:14f2:8e1d:3c4b:9a01", "fe80::1c8a:5d2f:9e3b:7a10%en0"}},
      {"loopback: no ether line", read_fixture("ifconfig_lo0.txt"), std::nullopt, {"127.0.0.1", "::1", "fe80::1%lo0"}},
      {"bridge: the all-zero MAC is none", read_fixture("ifconfig_bridge0.txt"), std::nullopt, {}},
      {"tunnel: no MAC, link-local only", read_fixture("ifconfig_utun0.txt"), std::nullopt,
       {"fe80::d3a7:5c2e:1f0b:8d41%utun0"}},
      {"hyphen-separated MAC", "\tether AA-BB-CC-DD-EE-FF\n", "aa:bb:cc:dd:ee:ff", {}},
      {"one-digit part refused", "\tether a:bb:cc:dd:ee:ff\n", std::nullopt, {}},
      {"non-hex digit refused", "\tether aa:bb:cc:dd:ee:fg\n", std::nullopt, {}},
      {"seven parts refused", "\tether aa:bb:cc:dd:ee:ff:00\n", std::nullopt, {}},
      {"only the first ether line counts", "\tether 00:00:00:00:00:00\n\tether aa:bb:cc:dd:ee:ff\n", std::nullopt, {}},
      {"a bare ether word is no ether line", "\tether\n\tether 02:42:AC:11:00:02\n", "02:42:ac:11:00:02", {}},
      {"trailing percent signs dropped, inner zone kept", "\tinet6 fe80::1%%\n\tinet6 fe80::2%en1%\n", std::nullopt,
       {"fe80::1", "fe80::2%en1"}},
      {"prefix without a word gives nothing", "\tinet \n\tinet6  \ninet\n", std::nullopt, {}},
      {"CRLF line ends", "\tether 0a:0b:0c:0d:0e:0f\r\n\tinet 10.1.2.3 netmask 0xff000000\r\n", "0a:0b:0c:0d:0e:0f",
       {"10.1.2.3"}},
      {"Linux net-tools layout reads the same",
       "eth0: flags=4163<UP,BROADCAST,RUNNING,MULTICAST>  mtu 1500\n"
       "        inet 172.17.0.2  netmask 255.255.0.0  broadcast 172.17.255.255\n"
       "        ether 02:42:ac:11:00:02  txqueuelen 0  (Ethernet)\n",
       "02:42:ac:11:00:02",
       {"172.17.0.2"}},
      {"invalid UTF-8 does not stop the scan", "\tdescription: caf\xe9\n\tinet 10.0.0.1\n", std::nullopt, {"10.0.0.1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both parsers get the same whole output, so each case also shows that one is not disturbed by
    // the lines meant for the other.
    EXPECT_EQ(parse_ifconfig_mac_address(c.output), c.mac);
    EXPECT_EQ(parse_ifconfig_ip_addresses(c.output), c.ips);
  }
}

TEST(NicList, RunsIfconfigOncePerInterfaceAndKeepsTheFacilityOrder) {
  FakeTools tools({"ifconfig"});
  FakeSystemInfo sys;
  // The order matters: lo0 and utun0 have no MAC, so the primary MAC must be found by going past
  // them to en0, not by taking the first interface.
  sys.interface_names = {"lo0", "utun0", "en0", "gif0"};  // gif0 has no fixture: ifconfig fails

  const Telemetry t = collect_telemetry(sources_of(sys));

  // The list is compared exactly, so four interfaces mean four runs. Fetching the MAC and the
  // addresses in separate runs would give eight entries and fail.
  EXPECT_EQ(tools.calls(), (Strings{"ifconfig lo0", "ifconfig utun0", "ifconfig en0", "ifconfig gif0"}));
  ASSERT_EQ(t.network_interfaces.size(), 4u);
  EXPECT_EQ(t.net_iface_count, 4u);
  EXPECT_EQ(t.network_interfaces[0].name, "lo0");
  // A failing ifconfig does not drop the interface: it stays with its name, no MAC and no
  // addresses, and still counts as up. That keeps the count equal to what the facility listed.
  EXPECT_EQ(t.network_interfaces[3], (NicInfo{"gif0", std::nullopt, {}, true}));
  for (const auto& nic : t.network_interfaces) EXPECT_TRUE(nic.is_up) << nic.name;
  EXPECT_EQ(t.primary_mac, "a4:83:e7:1b:2c:3d");  // the first interface that has one
}

TEST(NicList, NoMacAnywhereLeavesPrimaryMacNullAndStillCountsEveryInterface) {
  FakeTools tools({"ifconfig"});
  FakeSystemInfo sys;
  // bridge0 does have an ether line, but its all-zero address counts as none and so cannot become
  // the primary MAC.
  sys.interface_names = {"lo0", "bridge0", "utun0"};
  const Telemetry t = collect_telemetry(sources_of(sys));
  EXPECT_EQ(t.primary_mac, std::nullopt);
  EXPECT_EQ(t.net_iface_count, 3u);
}

TEST(NicList, MissingIfconfigGivesEmptyDefaults) {
  FakeTools tools({});
  // A tool that cannot be started gives the same defaults as one that fails, as with gif0 above;
  // the caller sees no error.
  EXPECT_EQ(nic_info_for_interface("en0"), (NicInfo{"en0", std::nullopt, {}, true}));
  EXPECT_EQ(ifconfig_mac_address("en0"), std::nullopt);
  EXPECT_TRUE(ifconfig_ip_addresses("en0").empty());
}

// --- figures ----------------------------------------------------------------------------------------

platform::VolumeFacts volume(const char* name, uint64_t total, uint64_t available) {
  // The last two figures are the size and the free bytes, so volume("b", 400, 100) has 300 bytes
  // in use.
  return platform::VolumeFacts{name, "apfs", std::string("/Volumes/") + name, total, available};
}

TEST(TelemetryFigures, LargestDiskAndPercentagesStayFinite) {
  struct Case {
    const char* name;
    std::vector<platform::VolumeFacts> disks;
    uint64_t total, used;
    float pct;
  };
  // Used is total less available: 400 - 100 = 300, which is 75 percent. In the tie, 400 - 300 =
  // 100 gives 25 percent, while the earlier volume would have given 75, so the figures show which
  // one was chosen. The sizes are unsigned, so 100 - 150 has to stop at 0 instead of wrapping to a
  // huge number.
  const std::vector<Case> cases = {
      {"no disk at all", {}, 0, 0, 0.0f},
      {"largest wins", {volume("a", 100, 10), volume("b", 400, 100), volume("c", 200, 0)}, 400, 300, 75.0f},
      {"the later of two equal largest wins", {volume("a", 400, 100), volume("b", 400, 300), volume("c", 1, 0)}, 400, 100,
       25.0f},
      {"available above total counts as nothing used", {volume("a", 100, 150)}, 100, 0, 0.0f},
      {"an empty disk is 0 percent, not NaN", {volume("a", 0, 0)}, 0, 0, 0.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSystemInfo sys;
    sys.disks = c.disks;
    const Telemetry t = collect_telemetry(sources_of(sys));
    EXPECT_EQ(t.disk_total_bytes, c.total);
    EXPECT_EQ(t.disk_used_bytes, c.used);
    EXPECT_FLOAT_EQ(t.disk_pct, c.pct);
  }
}

TEST(TelemetryFigures, MemoryCpuAndUptime) {
  FakeSystemInfo sys;
  sys.cpu_list = {{"Apple M2", 3504}, {"Apple M2", 3504}};
  // CPU 0: 30 busy ticks of 100 (user + system + nice); CPU 1 did not move and counts as 0.
  sys.ticks_before = {{100, 50, 10, 1000}, {5, 5, 5, 5}};
  // The overall figure is the mean of the per-CPU percentages: (30 + 0) / 2 = 15. Adding up the
  // ticks of both CPUs first would give 30 of 100, so 30 percent, and fail the check below.
  sys.ticks_after = {{120, 55, 15, 1070}, {5, 5, 5, 5}};
  sys.mem = {16'000, 4'000, 12'000};
  // Boot is placed an hour before now. Time passes between this line and the collection, so the
  // uptime is checked as a range, with 600 seconds of room for a slow machine.
  const int64_t boot = static_cast<int64_t>(std::time(nullptr)) - 3600;
  sys.boot = boot;

  const Telemetry t = collect_telemetry(sources_of(sys));
  EXPECT_EQ(t.cpu_cores, 2u);
  EXPECT_FLOAT_EQ(t.cpu_pct, 15.0f);
  EXPECT_EQ(t.mem_total_bytes, 16'000u);
  EXPECT_EQ(t.mem_used_bytes, 4'000u);
  EXPECT_FLOAT_EQ(t.mem_pct, 25.0f);
  EXPECT_GE(t.uptime_secs, 3600u);
  EXPECT_LT(t.uptime_secs, 3600u + 600u);
  EXPECT_EQ(t.os, OsFamily::Macos);
  // This literal, and the same one in the software snapshot test, must change together with the
  // agent's version.
  EXPECT_EQ(t.agent_version, "0.1.0");

  // With nothing set, the CPU count and the memory total are both 0, the divisors of the
  // percentages. NaN equals nothing, so comparing with 0 also proves that no 0 / 0 got through.
  FakeSystemInfo empty;
  const Telemetry z = collect_telemetry(sources_of(empty));
  EXPECT_EQ(z.cpu_cores, 0u);
  EXPECT_EQ(z.cpu_pct, 0.0f);
  EXPECT_EQ(z.mem_pct, 0.0f);
}

TEST(TelemetryFigures, UptimeRules) {
  // The arguments are the current time and the boot time, both in Unix seconds: 1000 - 400 = 600.
  EXPECT_EQ(uptime_seconds(1000, 400), 600u);
  EXPECT_EQ(uptime_seconds(1000, std::nullopt), 1000u);  // boot time unreadable: counted from the epoch
  EXPECT_EQ(uptime_seconds(1000, 2000), 0u);             // a boot time in the future is no negative uptime
}

TEST(TelemetryFigures, CpuUsageIgnoresCountersThatRanBackwards) {
  const std::vector<platform::CpuTicks> before = {{100, 0, 0, 100}};
  // The first counter falls from 100 to 50 while the last rises by 50. The drop must count as no
  // busy time; an unsigned subtraction would wrap and report a huge load.
  const std::vector<platform::CpuTicks> after = {{50, 0, 0, 150}};
  EXPECT_EQ(global_cpu_usage(before, after), 0.0f);
  // No CPUs at all must give 0 as well, since a mean over an empty list would divide by zero.
  EXPECT_EQ(global_cpu_usage({}, {}), 0.0f);
}

// --- hardware ---------------------------------------------------------------------------------------

TEST(HardwareSnapshot, CpuFactsAndTheirFallbacks) {
  struct Case {
    const char* name;
    std::vector<platform::CpuFacts> cpus;
    std::optional<uint32_t> physical;
    CpuInfo expected;
  };
  // The model and the speed come from the first CPU listed, so "x" and 1 MHz in the first case are
  // ignored and 3504 MHz becomes 3.504 GHz. The logical count is the length of the list, but at
  // least 1. An unreadable physical count takes the logical one, as with the three blank entries
  // that give 3 and 3, whereas a reported 0 becomes 1.
  const std::vector<Case> cases = {
      {"brand trimmed, MHz to GHz", {{"  Apple M2 Pro \n", 3504}, {"x", 1}}, 2u, {"Apple M2 Pro", 2, 2, 3.504f}},
      {"blank brand is unknown; physical count unreadable gives logical", {{" \t", 0}, {"", 0}, {"", 0}}, std::nullopt,
       {"unknown", 3, 3, 0.0f}},
      {"no CPU listed: one logical core, 0 GHz", {}, std::nullopt, {"unknown", 1, 1, 0.0f}},
      {"a physical count of 0 is raised to 1", {{"Intel(R) Core(TM) i7", 2600}}, 0u, {"Intel(R) Core(TM) i7", 1, 1, 2.6f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSystemInfo sys;
    sys.cpu_list = c.cpus;
    sys.physical = c.physical;
    const HardwareSnapshot h = collect_hardware_snapshot(sources_of(sys));
    EXPECT_EQ(h.cpu.model, c.expected.model);
    EXPECT_EQ(h.cpu.physical_cores, c.expected.physical_cores);
    EXPECT_EQ(h.cpu.logical_cores, c.expected.logical_cores);
    EXPECT_FLOAT_EQ(h.cpu.base_ghz, c.expected.base_ghz);
  }
}

TEST(HardwareSnapshot, DisksMemoryAndFixedFields) {
  FakeSystemInfo sys;
  sys.mem = {32'000, 20'000, 12'000};
  // The byte 0xff never occurs in valid UTF-8. It must come out as U+FFFD, the bytes EF BF BD, so
  // that the name is valid text.
  sys.disks = {{"Macintosh HD", "apfs", "/", 500, 200}, {"Backup\xff", "", "/Volumes/Backup", 100, 100}};
  const HardwareSnapshot h = collect_hardware_snapshot(sources_of(sys));
  // Of the three memory figures only the total and the last one, 12'000, reach the hardware
  // snapshot; the middle one is left out here.
  EXPECT_EQ(h.memory, (MemoryInfo{32'000, 12'000}));
  const std::vector<DiskInfo> disks = {
      {"Macintosh HD", std::nullopt, DiskKind::Unknown, 500, 200, "apfs", "/"},
      {"Backup\xef\xbf\xbd", std::nullopt, DiskKind::Unknown, 100, 100, "", "/Volumes/Backup"},
  };
  EXPECT_EQ(h.disks, disks);
  EXPECT_TRUE(h.displays.empty());
  EXPECT_EQ(h.bios, BiosInfo{});
  EXPECT_EQ(h.battery, std::nullopt);
  EXPECT_TRUE(h.usb_devices.empty());
  EXPECT_EQ(h.os, OsFamily::Macos);
}

// --- software ---------------------------------------------------------------------------------------

InstalledApp brew_app(const char* name, std::optional<std::string> version) {
  // The last two fields stay absent because a line of brew's list holds nothing beyond a name and
  // versions.
  return InstalledApp{name, std::move(version), "Homebrew", std::nullopt, std::nullopt};
}

TEST(BrewList, LineParsing) {
  struct Case {
    const char* line;
    std::optional<InstalledApp> expected;
  };
  // Everything after the name is kept as one text, so a package with two installed versions stays
  // a single entry, "20.11.0 21.6.1". White space is trimmed at both ends, including the carriage
  // return, and a blank line gives no entry at all.
  const std::vector<Case> cases = {
      {"node 20.11.0 21.6.1", brew_app("node", "20.11.0 21.6.1")},
      {"jq", brew_app("jq", std::nullopt)},
      {"  python@3.12 \t 3.12.2_1  \r", brew_app("python@3.12", "3.12.2_1")},
      {"", std::nullopt},
      {" \t ", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(parse_brew_list_line(c.line), c.expected);
  }
}

TEST(BrewList, OutputIsDeduplicatedAndSortedByNameThenVersion) {
  // Four lines become three entries: the second "b 1" is dropped, and "a" without a version sorts
  // before "a 2" because an empty optional compares less than any value.
  EXPECT_EQ(parse_brew_list_output("b 1\na 2\na\nb 1\n"),
            (std::vector<InstalledApp>{brew_app("a", std::nullopt), brew_app("a", "2"), brew_app("b", "1")}));
  const auto apps = parse_brew_list_output(read_fixture("brew_list_versions.txt"));
  ASSERT_EQ(apps.size(), 7u);
  EXPECT_EQ(apps[0], brew_app("ca-certificates", "2024-03-11"));
  EXPECT_EQ(apps[2], brew_app("jq", std::nullopt));
  EXPECT_EQ(apps[3], brew_app("node", "20.11.0 21.6.1"));
}

TEST(BrewList, InstalledAppEqualityComparesAllFiveFields) {
  const InstalledApp a = brew_app("git", "2.44.0");
  InstalledApp b = a;
  EXPECT_TRUE(installed_app_eq(a, b));
  b.install_location = "/opt/homebrew/Cellar/git";
  EXPECT_FALSE(installed_app_eq(a, b));
  // Starting again from an equal copy makes each check differ from a in one field only, so a
  // failure points to that field.
  b = a;
  b.version.reset();
  EXPECT_FALSE(installed_app_eq(a, b));
  b = a;
  b.publisher = "";  // an empty text is not an absent one
  EXPECT_FALSE(installed_app_eq(a, b));
}

TEST(SoftwareSnapshot, ReadsBrewAndFallsBackToAnEmptyList) {
  struct Case {
    const char* name;
    bool brew_present;
    const char* mode;
    std::size_t apps;
  };
  const std::vector<Case> cases = {
      {"brew lists packages", true, "ok", 7}, {"brew fails", true, "fail", 0}, {"brew missing", false, "ok", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new set of tools for each case keeps the calls of one case out of the next, which the
    // exact comparison below relies on.
    FakeTools tools({});
    if (c.brew_present) tools.add("brew");
    // Must be set before the collection starts, because the fake brew is a child process and reads
    // the mode from the environment it inherits.
    jorv::testing::ScopedEnv mode("JORV_FAKE_BREW", std::string(c.mode));
    const SoftwareSnapshot s = collect_software_snapshot();
    EXPECT_EQ(s.installed_apps.size(), c.apps);
    EXPECT_EQ(s.os, OsFamily::Macos);
    EXPECT_EQ(s.agent_version, "0.1.0");
    if (c.brew_present) {
      // This holds for the failing brew too: one run and no second try.
      EXPECT_EQ(tools.calls(), (Strings{"brew list --versions"}));
    }
  }
}

// --- running brew under root ---------------------------------------------------------------------

TEST(Homebrew, InvocationRunsAsTheAccountThatCanChangeBrew) {
  const Strings args = {"outdated", "--json=v2"};
  auto identity = [](uid_t agent, std::optional<std::string> found, bool fallback, std::optional<std::string> resolved,
                     uid_t owner, std::optional<std::string> name, std::optional<std::string> refusal = {}) {
    return homebrew::BrewIdentity{agent, std::move(found), fallback, std::move(resolved), owner, std::move(name),
                                  std::move(refusal)};
  };
  // Two different paths, the link on the search path and the file it leads to, so that an expected
  // command shows which of them was chosen.
  const std::string intel = "/usr/local/bin/brew";
  const std::string intel_file = "/usr/local/Homebrew/bin/brew";
  // The text is that of a failed start with ENOENT, although under root nothing is started: a
  // later lookup might find a brew that nobody has checked.
  const std::string not_found = "spawning brew: No such file or directory (os error 2)";
  struct Case {
    const char* name;
    homebrew::BrewIdentity who;
    std::optional<homebrew::Invocation> expected;  // none: refused with `error`
    std::string error = {};
  };
  // Sudo accepts a numeric account as "#502", which covers an owner without a name, and "--" ends
  // sudo's own options so that brew's arguments are not read as such. When root alone can change
  // brew, the resolved file is run instead of the link, so what runs is the file that was checked.
  const std::vector<Case> cases = {
      {"not root: brew itself", identity(501, intel, false, intel_file, 0, std::nullopt), homebrew::Invocation{"brew", args}},
      {"not root, brew only where Homebrew installs itself: by its path",
       identity(501, intel, true, intel_file, 0, std::nullopt), homebrew::Invocation{intel, args}},
      {"root, another account can change it: through sudo, by the path Homebrew was found at",
       identity(0, intel, false, intel_file, 501, "ada"),
       homebrew::Invocation{"sudo", {"-u", "ada", "-H", "--", intel, "outdated", "--json=v2"}}},
      {"root, that account has no entry", identity(0, intel, true, intel_file, 502, std::nullopt),
       homebrew::Invocation{"sudo", {"-u", "#502", "-H", "--", intel, "outdated", "--json=v2"}}},
      {"root alone can change it: the checked file itself", identity(0, intel, false, intel_file, 0, "root"),
       homebrew::Invocation{intel_file, args}},
      {"root, no brew anywhere: never looked up again", identity(0, std::nullopt, false, std::nullopt, 0, std::nullopt),
       std::nullopt, not_found},
      {"root, brew gone before it was resolved", identity(0, intel, false, std::nullopt, 0, std::nullopt), std::nullopt,
       not_found},
      {"root, no one account can change it alone",
       identity(0, intel, false, intel_file, 0, "root", "not running x as root: /usr/local is writable by other accounts"),
       std::nullopt, "spawning brew: not running x as root: /usr/local is writable by other accounts"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto inv = homebrew::brew_invocation(c.who, args);
    // Stops the test on a mismatch, because the lines below read either the value or the error,
    // and only one of them exists.
    ASSERT_EQ(inv.has_value(), c.expected.has_value());
    if (c.expected) EXPECT_EQ(*inv, *c.expected);
    else EXPECT_EQ(inv.error().full(), c.error);
  }
}

TEST(Homebrew, UnderRootBrewRunsThroughSudoAsItsOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the fake brew to another user";
  FakeTools tools({"brew", "sudo"});
  // brew runs as nobody: it must reach its own file and the log.
  std::filesystem::permissions(tools.bin().parent_path(), std::filesystem::perms(0755));
  // Opening the stream creates the log, which has to exist before its mode can be changed. Mode
  // 0666 lets the fake brew append to it after sudo has dropped to the other account.
  std::ofstream(tools.log_path()).flush();
  std::filesystem::permissions(tools.log_path(), std::filesystem::perms(0666));
  // The owner has to change before the identity is read and the snapshot is taken, since it is
  // what sends brew through sudo.
  ASSERT_EQ(::chown((tools.bin() / "brew").c_str(), 65534, 65534), 0);  // nobody
  // Whether account 65534 has a name depends on the host. The fallback follows the same "#uid"
  // rule as the invocation, so the expected line fits either way.
  const std::string owner = homebrew::current_brew_identity().owner_name.value_or("#65534");

  const SoftwareSnapshot s = collect_software_snapshot();

  EXPECT_EQ(s.installed_apps.size(), 7u);
  // The order shows the chain: sudo logs first and then starts brew. Brew gets its full path after
  // "--", not the bare name.
  EXPECT_EQ(tools.calls(),
            (Strings{"sudo -u " + owner + " -H -- " + (tools.bin() / "brew").string() + " list --versions",
                     "brew list --versions"}));
}

// --- the real host --------------------------------------------------------------------------------

template <class Kind>
void expect_round_trip(const Kind& kind) {
  const AgentMessage msg(kind);
  const std::string text = encode_agent_message(msg);
  auto back = decode_agent_message(text);
  ASSERT_TRUE(back) << back.error().text() << "\n" << text;
  // The equality is exact, so the percentages and the clock speed must come back from the text as
  // the same float values, not rounded ones. A NaN would fail here, as it never equals itself.
  EXPECT_EQ(*back, msg) << text;
}

TEST(RealHost, TelemetryIsWellFormedAndSurvivesTheWire) {
  // Called without sources, it reads the real machine, so the checks below are ranges and
  // relations that should hold on any host.
  const Telemetry t = collect_telemetry();
  EXPECT_EQ(t.os, OsFamily::Macos);
  EXPECT_FALSE(t.hostname.empty());
  EXPECT_GT(t.cpu_cores, 0u);
  EXPECT_GT(t.mem_total_bytes, 0u);
  EXPECT_LE(t.mem_used_bytes, t.mem_total_bytes);
  EXPECT_GT(t.uptime_secs, 0u);
  // The finite check tells a NaN or an infinity from a figure that is merely out of range.
  for (float pct : {t.cpu_pct, t.mem_pct, t.disk_pct}) {
    EXPECT_TRUE(std::isfinite(pct));
    EXPECT_GE(pct, 0.0f);
    EXPECT_LE(pct, 100.0f);
  }
  EXPECT_EQ(t.net_iface_count, t.network_interfaces.size());
  EXPECT_GE(t.net_iface_count, 1u);  // at least the loopback interface
  expect_round_trip(agent_msg::Telemetry{"device-1", t, Envelope::now()});
}

TEST(RealHost, InventoryIsWellFormedAndSurvivesTheWire) {
  agent_msg::Inventory inv;
  inv.device_id = "device-1";
  inv.hardware = collect_hardware_snapshot();
  inv.software = collect_software_snapshot();
  // Services and scheduled tasks are optional parts of the message, so they must be filled here
  // before the checks below look inside them.
  inv.services = collect_service_snapshot();
  inv.scheduled_tasks = collect_scheduled_task_snapshot();
  inv.envelope = Envelope::now();

  EXPECT_GE(inv.hardware.cpu.logical_cores, 1u);
  EXPECT_GE(inv.hardware.cpu.physical_cores, 1u);
  // Only finite, not positive: 0 GHz is a legal answer when the speed is unknown.
  EXPECT_TRUE(std::isfinite(inv.hardware.cpu.base_ghz));
  EXPECT_GT(inv.hardware.memory.total_bytes, 0u);
  EXPECT_FALSE(inv.hardware.disks.empty());
  EXPECT_FALSE(inv.hardware.nics.empty());
  // Empty is the expected result on a real host too; of these two snapshots only the system family
  // is checked further.
  EXPECT_TRUE(inv.services->services.empty());
  EXPECT_TRUE(inv.scheduled_tasks->tasks.empty());
  for (const auto os : {inv.hardware.os, inv.software.os, inv.services->os, inv.scheduled_tasks->os})
    EXPECT_EQ(os, OsFamily::Macos);
  expect_round_trip(inv);
}

}  // namespace
}  // namespace jorv::inventory
