// The subcommands' bodies: each sets up what it needs and runs its operation, on the runtime when
// it is asynchronous.

#include "agent/app/subcommands.h"

#include <cstdio>
#include <future>

#include <fmt/format.h>

#include "agent/app/diag.h"
#include "agent/app/enrollment.h"
#include "agent/async/spawn.h"
#include "agent/base/heap.h"
#include "agent/base/version.h"
#include "agent/connection/run.h"
#include "agent/desktop/macos_helper_server.h"
#include "agent/device/bundle.h"
#include "agent/device/install.h"
#include "agent/device/power_actions.h"
#include "agent/net/tls_context.h"
#include "agent/remote/helper/remote_helper.h"

namespace jorv {
namespace {

constexpr std::string_view kSasRefusal = "Ctrl+Alt+Del has no macOS equivalent";
constexpr std::string_view kJigglerRefusal = "jiggler-helper is only supported on Windows";

// Continuation lines of a multi-line cause line up under its first line.
void append_indented(std::string& out, std::string_view text, std::size_t indent) {
  bool first = true;
  while (true) {
    const auto nl = text.find('\n');
    // The first line is not indented because the caller has already written its prefix. For "a\nb"
    // with indent 4 the result is "a\n    b\n".
    if (!first) out.append(indent, ' ');
    out += text.substr(0, nl);
    // Added even when the text has no newline of its own, so empty text still yields one line and
    // error_report can start its next entry straight away.
    out += '\n';
    first = false;
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

}  // namespace

// The chain is read from the outermost message inwards: element 0 follows "Error: " and the rest
// are causes. Every path returns text that ends in a newline, also for an empty chain.
std::string error_report(const Error& error) {
  std::string out = "Error: ";
  const auto& chain = error.chain();
  if (chain.empty()) return out + "\n";
  append_indented(out, chain.front(), 0);
  if (chain.size() == 1) return out;
  // The message above already ended its line, so this leading newline is what makes the blank
  // line.
  out += "\nCaused by:\n";
  if (chain.size() == 2) {
    out += "    ";
    append_indented(out, chain[1], 4);
    return out;
  }
  for (std::size_t i = 1; i < chain.size(); ++i) {
    // The number is the cause's depth from 0, right-aligned in five columns. With ": " the prefix
    // is seven wide, as in "    0: ", which is why continuation lines are indented by 7.
    out += fmt::format("{:>5}: ", i - 1);
    append_indented(out, chain[i], 7);
  }
  return out;
}

// Runs `task` on the I/O thread to its end while the main thread waits for its outcome.
Result<Unit> run_on_runtime(Runtime& runtime, std::string_view name, boost::asio::awaitable<Result<Unit>> task) {
  // The promise stays in this frame and the spawned coroutine holds only a reference to it. That
  // works because get() below does not return before the outcome is set.
  std::promise<Result<Unit>> outcome;
  auto finished = outcome.get_future();
  // The lambda captures nothing and takes all it needs as parameters, which the coroutine frame
  // keeps. Captures would live in the closure, which is gone once this statement ends while the
  // coroutine may still be running. The name is copied into a string for the same reason.
  async::spawn_logged(runtime.io().get_executor(), std::string(name),
                      [](boost::asio::awaitable<Result<Unit>> t, std::promise<Result<Unit>>& out,
                         std::string what) -> boost::asio::awaitable<void> {
                        try {
                          out.set_value(co_await std::move(t));
                        } catch (const std::exception& e) {
                          // An exception leaving the task becomes an ordinary failure, so the
                          // waiting thread gets an outcome either way.
                          out.set_value(fail("{} failed: {}", what, e.what()));
                        }
                      }(std::move(task), outcome, std::string(name)));
  // Blocks the calling thread, so this must not be called on the I/O thread: the task could then
  // never run to set the outcome.
  return finished.get();
}

Result<Unit> run_enroll(const cli::EnrollArgs& args, Runtime& runtime) {
  EnrollInputs inputs{args.server, SecretString(args.code), args.config, args.support_mode};
  return run_on_runtime(runtime, "the enrollment",
                        enroll_device(std::move(inputs), EnrollSettings{}, runtime.pool().get_executor()));
}

Result<Unit> run_run(const cli::RunArgs& args, Runtime& runtime) {
  heap::tune_heap_for_long_idle(heap::Arenas::one);
  AgentLoopOptions options;
  options.config_path = args.config;
  options.pool = &runtime.pool();
  auto anchors = extra_trust_anchors_from_environment();
  // Anchors that cannot be loaded end the command here, before the agent loop is started.
  if (!anchors) return fail(std::move(anchors).error());
  options.services.ws.extra_anchors_pem = std::move(*anchors);
  return run_on_runtime(runtime, "the agent loop", run_agent_loop(std::move(options)));
}

Result<Unit> run_install(const cli::InstallArgs& args) { return install::install_launchdaemon(args.binary, args.config); }

Result<Unit> run_uninstall(const cli::UninstallArgs&) { return install::uninstall_launchdaemon(); }

Result<Unit> run_print_launchdaemon_plist(const cli::PrintLaunchdaemonPlistArgs&) {
  const std::string plist = install::launchdaemon_plist(bundle::kBinary, std::nullopt);
  // fwrite may only fill the stdio buffer, so the flush is checked too: a full disk or closed pipe
  // may show up only there.
  if (std::fwrite(plist.data(), 1, plist.size(), stdout) != plist.size() || std::fflush(stdout) != 0) {
    return fail("writing the LaunchDaemon plist to standard output");
  }
  return Unit{};
}

Result<Unit> run_remote_helper(const cli::RemoteHelperArgs& args, Runtime& runtime) {
  heap::tune_heap_for_long_idle(heap::Arenas::few);
  auto token = take_helper_token();
  if (!token) return fail(std::move(token).error());
  // The pool is borrowed by pointer. run_on_runtime returns only after the helper has ended, so
  // the caller's runtime outlives that use.
  RemoteHelperOptions options{args.connect, args.device_id, std::move(*token), &runtime.pool()};
  return run_on_runtime(runtime, "the remote helper", run_remote_helper(std::move(options)));
}

Result<Unit> run_power_helper(const cli::PowerHelperArgs& args) {
  // Handled apart from unknown actions so that the user gets the specific reason instead of
  // "unsupported power-helper action: sas".
  if (args.action == "sas") return fail(Error(std::string(kSasRefusal)));
  if (args.action != "lock") return fail("unsupported power-helper action: {}", args.action);
  return power::perform_power_action(PowerActionKind::Lock);
}

Result<Unit> run_jiggler_helper(const cli::JigglerHelperArgs&) { return fail(Error(std::string(kJigglerRefusal))); }

// The server is called directly on the calling thread, not through run_on_runtime, and the runtime
// parameter goes unused.
Result<Unit> run_macos_desktop_helper(const cli::MacosDesktopHelperArgs&, Runtime&) {
  return serve_macos_desktop_helper(DesktopHelperSettings::defaults());
}

Result<Unit> run_version(const cli::VersionArgs&) {
  const std::string line = fmt::format("jorv-agent {}\n", kAgentVersion);
  if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() || std::fflush(stdout) != 0) {
    return fail("writing the version to standard output");
  }
  return Unit{};
}

Result<Unit> run_diag(const cli::DiagArgs&) { return print_diag(); }

Result<Unit> run_command(const cli::Commands& command, Runtime& runtime) {
  return std::visit(
      [&](const auto& args) -> Result<Unit> {
        using T = std::decay_t<decltype(args)>;
        // The chain must be `if constexpr`: the body is instantiated once per alternative, and a
        // plain `if` would have to compile each call with the wrong argument type. The last branch
        // takes whatever is left, so a new command type needs its own branch above it.
        if constexpr (std::is_same_v<T, cli::EnrollArgs>) return run_enroll(args, runtime);
        else if constexpr (std::is_same_v<T, cli::RunArgs>) return run_run(args, runtime);
        else if constexpr (std::is_same_v<T, cli::InstallArgs>) return run_install(args);
        else if constexpr (std::is_same_v<T, cli::UninstallArgs>) return run_uninstall(args);
        else if constexpr (std::is_same_v<T, cli::PrintLaunchdaemonPlistArgs>) return run_print_launchdaemon_plist(args);
        else if constexpr (std::is_same_v<T, cli::RemoteHelperArgs>) return run_remote_helper(args, runtime);
        else if constexpr (std::is_same_v<T, cli::PowerHelperArgs>) return run_power_helper(args);
        else if constexpr (std::is_same_v<T, cli::JigglerHelperArgs>) return run_jiggler_helper(args);
        else if constexpr (std::is_same_v<T, cli::MacosDesktopHelperArgs>) return run_macos_desktop_helper(args, runtime);
        else if constexpr (std::is_same_v<T, cli::VersionArgs>) return run_version(args);
        else return run_diag(args);
      },
      command);
}

}  // namespace jorv
