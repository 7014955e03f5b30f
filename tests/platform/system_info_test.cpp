#include "platform/system_info.h"

#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <ctime>

namespace jorv::platform {
namespace {

TEST(StandinSystemInfo, AnswersFromTheHostsOwnFacts) {
  auto sys = make_system_info();

  const auto cpus = sys->cpus();
  ASSERT_FALSE(cpus.empty());
  EXPECT_EQ(sys->cpu_ticks().size(), cpus.size());  // one tick row per listed CPU
  if (const auto physical = sys->physical_cpu_count()) {
    EXPECT_LE(*physical, cpus.size());
  }

  const MemoryFacts mem = sys->memory();
  EXPECT_GT(mem.total_bytes, 0u);
  EXPECT_EQ(mem.used_bytes + mem.available_bytes, mem.total_bytes);

  const auto boot = sys->boot_time_unix_secs();
  ASSERT_TRUE(boot);
  EXPECT_GT(*boot, 0);
  EXPECT_LE(*boot, static_cast<int64_t>(std::time(nullptr)));

  // No facility for these on this host: absent, never invented.
  EXPECT_FALSE(sys->battery());
  EXPECT_FALSE(sys->serial_number());
  EXPECT_TRUE(sys->usb_devices().empty());
  EXPECT_FALSE(sys->bios().vendor);
}

TEST(StandinSystemInfo, VolumesAreRealFileSystemsWithStatvfsFigures) {
  auto sys = make_system_info();
  const auto volumes = sys->volumes();
  ASSERT_FALSE(volumes.empty());
  for (const auto& v : volumes) {
    SCOPED_TRACE(v.mount_point);
    for (const char* pseudo : {"proc", "sysfs", "tmpfs", "devtmpfs", "cgroup2", "devpts", "mqueue"})
      EXPECT_NE(v.file_system, pseudo);
    EXPECT_FALSE(v.mount_point.starts_with("/proc"));
    EXPECT_GT(v.total_bytes, 0u);
    struct statvfs st {};
    ASSERT_EQ(::statvfs(v.mount_point.c_str(), &st), 0);
    EXPECT_EQ(v.total_bytes, static_cast<uint64_t>(st.f_blocks) * st.f_frsize);
  }
  // A mount point appears once: the file system mounted last over it is the one visible there.
  for (std::size_t i = 0; i < volumes.size(); ++i)
    for (std::size_t j = i + 1; j < volumes.size(); ++j) EXPECT_NE(volumes[i].mount_point, volumes[j].mount_point);
}

TEST(StandinSystemInfo, InterfacesIncludeLoopbackWithItsAddress) {
  auto sys = make_system_info();
  const auto ifaces = sys->network_interfaces();
  const auto lo = std::find_if(ifaces.begin(), ifaces.end(), [](const InterfaceFacts& f) { return f.is_loopback; });
  ASSERT_NE(lo, ifaces.end());
  EXPECT_TRUE(lo->is_up);
  EXPECT_FALSE(lo->mac_address);  // the loopback's all-zero link address is no MAC
  EXPECT_NE(std::find(lo->addresses.begin(), lo->addresses.end(), "127.0.0.1"), lo->addresses.end());
}

}  // namespace
}  // namespace jorv::platform
