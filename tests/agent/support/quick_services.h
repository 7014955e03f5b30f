#pragma once

// Collectors that answer at once with empty reports, for sessions whose subject is the
// connection, not what it reports. No configuration can be loaded; saving succeeds.

#include <optional>
#include <string>
#include <vector>

#include "agent/connection/agent_services.h"

namespace jorv::testing {

inline AgentServices quick_services() {
  AgentServices s;
  s.probe_capabilities = [](std::stop_token) { return RemoteDesktopCapabilities{}; };
  s.collect_inventory = [](const std::string& id) {
    agent_msg::Inventory inv;
    inv.device_id = id;
    return inv;
  };
  s.list_os_users = [] { return std::vector<OsUser>{}; };
  s.collect_patch_scan = [] { return PatchScanSnapshot{}; };
  s.collect_telemetry = [] { return Telemetry{}; };
  s.boot_time_unix_secs = [] { return std::optional<int64_t>(0); };
  s.load_config = [](std::string_view) -> Result<AgentConfig> { return fail("no config in this test"); };
  s.save_config = [](const AgentConfig&, std::string_view) -> Result<Unit> { return Unit{}; };
  return s;
}

}  // namespace jorv::testing
