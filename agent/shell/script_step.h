#pragma once

// Script steps of the server's jobs: the script is written to a fresh file in the temporary
// directory and run by its interpreter; an attached step streams both output streams as
// `script_output` and ends with exactly one `script_result`; a detached step is launched in a
// session of its own, reported at once and left running (the exit watcher reaps it).
//
// Threading: the tasks run on the I/O thread and hold no thread while they wait (the interpreter's
// pipes and exit are watched by the event loop); file writes and removals run on the pool.
// Neither task is registered or awaited by its caller; each holds its own outbound sender.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "agent/async/blocking_pool.h"
#include "agent/async/outbound_sender.h"
#include "shared/error.h"

namespace jorv {

inline constexpr std::size_t kScriptReadBlock = 8192;

struct ScriptStep {
  std::string step_id;
  std::string interpreter;
  std::string script;
  uint32_t timeout_secs = 0;  // 0 counts as 1
  bool run_as_user = false;   // accepted and otherwise unused
};

// What the tests shrink or turn off.
struct ScriptSettings {
  // Once the interpreter's group is gone at the time limit, how long the pipes are still read.
  std::chrono::steady_clock::duration drain_grace = std::chrono::seconds(2);
  // A detached step goes through systemd-run when the service manager runs (Linux, as root).
  std::filesystem::path systemd_dir = "/run/systemd/system";
  std::filesystem::path systemd_run = "/usr/bin/systemd-run";
};

struct PreparedScript {
  std::string program;
  std::vector<std::string> args;
  std::filesystem::path path;
};

enum class ScriptInterpreter { Refused, PowerShell, Bash, Sh };

// By substring of the lower-cased name: "cmd" refused, "powershell", "bash", any other "sh"; else bash.
ScriptInterpreter choose_interpreter(std::string_view name);

// The step id's ASCII letters, digits, "_" and "-", in order.
std::string sanitize_step_id(std::string_view step_id);

// Writes the script to "jorv-script-{id}-{16 random hex}.{ext}" in the temporary directory, created
// exclusively (never through a link, never an existing file) with mode 0700 from the start.
// Blocking.
Result<PreparedScript> build_script_command(std::string_view interpreter, std::string_view step_id,
                                            std::string_view script);

boost::asio::awaitable<void> script_run_task(ScriptStep step, OutboundSender outbound, async::BlockingPool::executor_type pool,
                                             ScriptSettings settings = {});

boost::asio::awaitable<void> detached_script_task(ScriptStep step, OutboundSender outbound,
                                                  async::BlockingPool::executor_type pool, ScriptSettings settings = {});

}  // namespace jorv
