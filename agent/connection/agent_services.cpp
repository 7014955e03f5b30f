/*
 * Fills a session's table of callbacks with the agent's real collectors, capability probe,
 * configuration access and process control. Each callback forwards to one facility and does its
 * work only when called, so building the table collects nothing. The lambdas capture nothing and
 * may outlive the call that made them.
 */
#include "agent/connection/agent_services.h"

#include "agent/collect/inventory.h"
#include "agent/collect/patch_scan.h"
#include "agent/desktop/capabilities.h"
#include "agent/desktop/console_user.h"
#include "agent/desktop/macos_helper_client.h"
#include "agent/logging/crashlog.h"
#include "platform/executable_path.h"
#include "platform/system_info.h"

namespace jorv {

// Members not assigned here, such as `terminal` and `ws`, keep their defaults.
AgentServices AgentServices::real() {
  AgentServices s;
  s.probe_capabilities = [](std::stop_token stop) {
    return probe_macos_helper_capabilities(desktop_helper_client(), std::move(stop));
  };
  s.collect_inventory = [](const std::string& device_id) {
    // Braced initialisers are evaluated left to right, so the snapshots run one after another and
    // the envelope is made after the last of them.
    return agent_msg::Inventory{device_id,
                                inventory::collect_hardware_snapshot(),
                                inventory::collect_software_snapshot(),
                                inventory::collect_service_snapshot(),
                                inventory::collect_scheduled_task_snapshot(),
                                Envelope::now()};
  };
  s.list_os_users = [] { return list_local_user_uids(); };
  s.collect_patch_scan = [] { return patch_scan::collect_patch_scan(); };
  s.collect_telemetry = [] { return inventory::collect_telemetry(); };
  s.boot_time_unix_secs = [] { return platform::make_system_info()->boot_time_unix_secs(); };
  s.load_config = [](std::string_view path) { return load_agent_config(path); };
  s.save_config = [](const AgentConfig& c, std::string_view path) { return save_agent_config(c, path); };
  s.executable_path = [] { return platform::current_executable_path(); };
  s.exit_process = [](int status) { jorv::exit_process(status); };
  return s;
}

}  // namespace jorv
