// The power actions: one program each, found where the platform says.

#include "agent/device/power_actions.h"

#include <string>
#include <vector>

#include "agent/process/command_runner.h"
#include "platform/system_paths.h"

namespace jorv::power {
namespace {

// Looks the program up first: when the platform refuses the name, its error goes back as it is and
// nothing starts. Otherwise the looked-up path is what runs, so callers may pass a bare name such
// as "shutdown" or a full path such as kLockProgram.
Result<Unit> run_machine_program(std::string_view name, std::vector<std::string> args) {
  auto program = platform::machine_program(name);
  if (!program) return fail(std::move(program.error()));
  return run_checked(*program, args);
}

}  // namespace

Result<Unit> perform_power_action(PowerActionKind kind) {
  switch (kind) {
    case PowerActionKind::Lock:
      return run_machine_program(kLockProgram, {"-suspend"});
    case PowerActionKind::Logoff:
      return run_machine_program("osascript", {"-e", "tell application \"System Events\" to log out"});
    case PowerActionKind::Reboot:
      return run_machine_program("shutdown", {"-r", "now"});
    case PowerActionKind::Shutdown:
      return run_machine_program("shutdown", {"-h", "now"});
    case PowerActionKind::Sas:
      return fail("Ctrl+Alt+Del has no macOS equivalent");
    case PowerActionKind::RestartService:
      return fail("service self-restart is not yet implemented on macOS");
  }
  // Reached only by a value outside the listed kinds. The switch has no default, so a compiler can
  // warn when a new kind is left out.
  return fail("unknown power action");
}

}  // namespace jorv::power
