// Script steps: the script file, the interpreter, its streamed output and its one result.

#include "agent/shell/script_step.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "agent/async/blocking.h"
#include "agent/base/io.h"
#include "agent/base/random.h"
#include "agent/base/temp_directory.h"
#include "agent/logging/log.h"
#include "agent/logging/log_targets.h"
#include "agent/process/async_child.h"
#include "agent/process/child.h"
#include "shared/wire/utf8.h"

namespace jorv {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;
using asio::posix::stream_descriptor;
using clock = std::chrono::steady_clock;

// The codes follow shell custom: `timeout` exits with 124 when time runs out, and shells return
// 127 for a command they cannot find.
constexpr int kTimedOutCode = 124;
constexpr int kNotFoundCode = 127;
constexpr int kNameAttempts = 16;

// Eight random bytes at two digits each, zero-padded so the length is always 16: the byte 10
// becomes "0a".
std::string random_hex16() {
  std::array<uint8_t, 8> bytes{};
  os_random_fill(bytes);
  std::string out;
  for (uint8_t b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// Whole milliseconds, rounded down, so 1999 µs gives 1. A negative difference becomes 0 because
// the cast to unsigned would turn it into a huge number.
uint64_t elapsed_ms(clock::time_point start) {
  const auto d = clock::now() - start;
  return d.count() < 0 ? 0 : static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Waits for `work` at most `limit`; true when it finished in time. By reference (the co_await
// rule of async/runtime.h).
asio::awaitable<bool> within(asio::awaitable<void>& work, clock::duration limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto expiry = timer.async_wait(asio::use_awaitable);
  // `||` cancels the slower side and waits for it to unwind, so after a timeout `work` no longer
  // touches what it refers to. `work` is moved from and cannot be awaited again; index 0 is the
  // work, 1 the timer.
  auto first = co_await (std::move(work) || std::move(expiry));
  co_return first.index() == 0;
}

// One output stream of the interpreter: each read becomes one `script_output`, in `seq` order.
struct StreamReader {
  stream_descriptor pipe;
  std::string stream;
  // References, so the step and the sender must outlive the reader; `supervise` gets both from the
  // task that awaits it.
  const std::string& step_id;
  OutboundSender& outbound;
  std::vector<char> block = std::vector<char>(kScriptReadBlock);
  // Each stream counts from 0 on its own, so an output is identified by stream and number
  // together.
  uint32_t seq = 0;
  bool done = false;

  // Continues where a cancelled run left off.
  asio::awaitable<void> run() {
    while (!done) {
      auto [ec, n] = co_await pipe.async_read_some(asio::buffer(block), asio::as_tuple(asio::use_awaitable));
      if (ec || n == 0) {
        done = true;
        break;
      }
      AgentMessage output =
          agent_msg::ScriptOutput{step_id, stream, wire::utf8_lossy(std::string_view(block.data(), n)), seq};
      // The next read starts only after this send has finished, which keeps the blocks of one
      // stream in order.
      if (!co_await outbound.send(std::move(output))) {
        done = true;  // the connection is gone: nobody reads further output
        break;
      }
      ++seq;
    }
  }
};

// Both pipes are read at the same time. Reading one to its end first could hang the step: the
// interpreter would block on the other pipe once that was full.
asio::awaitable<void> read_both(StreamReader& out, StreamReader& err) {
  auto reading_out = out.run();
  auto reading_err = err.run();
  co_await (std::move(reading_out) && std::move(reading_err));
}

// `ended` tells the caller, after a timeout, whether the interpreter itself had finished or only
// the reading was still going on.
asio::awaitable<void> note_end(process::ExitWatch& exit, bool& ended) {
  co_await exit.ended();
  ended = true;
}

asio::awaitable<void> send_result(OutboundSender& outbound, agent_msg::ScriptResult result) {
  AgentMessage message = std::move(result);
  (void)co_await outbound.send(std::move(message));  // a closed queue drops it
}

// The lambda may refer to `path` because this coroutine keeps its own copy and waits for the pool.
// A failed removal is ignored, for instance when the script has deleted its own file.
asio::awaitable<void> remove_file(async::BlockingPool::executor_type pool, fs::path path) {
  co_await async::run_blocking(pool, [&] {
    std::error_code ec;
    fs::remove(path, ec);
  });
}

// Runs the started interpreter to its end or its time limit, streaming its output.
asio::awaitable<agent_msg::ScriptResult> supervise(process::Child& child, const ScriptStep& step,
                                                   OutboundSender& outbound, const ScriptSettings& settings) {
  // No exit code yet, and the duration stays 0 until `script_run_task` fills it in. The code also
  // stays empty when a signal ends the interpreter before the limit.
  agent_msg::ScriptResult result{step.step_id, std::nullopt, false, std::nullopt, 0};
  const auto ex = co_await asio::this_coro::executor;
  auto exit = process::ExitWatch::open(ex, child);
  // Without a watch the end could not be awaited, so the group is killed and the child reaped here
  // rather than left as a zombie.
  if (!exit) {
    (void)child.kill_group(SIGKILL);
    (void)co_await process::async_reap(child);
    result.exit_code = 1;
    result.error = "waiting for script process: " + exit.error().full();
    co_return result;
  }
  StreamReader out{process::take_pipe(ex, child.stdout_pipe()), "stdout", step.step_id, outbound};
  StreamReader err{process::take_pipe(ex, child.stderr_pipe()), "stderr", step.step_id, outbound};
  bool exited = false;
  auto reading = read_both(out, err);
  auto ending = note_end(*exit, exited);
  // Nothing runs until `within` awaits it. It completes only when both pipes have closed and the
  // interpreter has ended, so a background process that inherited a pipe keeps the step open until
  // the limit.
  auto running = std::move(reading) && std::move(ending);
  const auto limit = std::chrono::seconds(std::max<uint32_t>(step.timeout_secs, 1));
  if (!co_await within(running, limit)) {
    // The whole group goes, also when only its background processes hold the pipes.
    result.timed_out = !exited;
    (void)child.kill_group(SIGKILL);
    co_await exit->ended();
    auto draining = read_both(out, err);
    co_await within(draining, settings.drain_grace);
  }
  // It has ended, but a process tracing it may hold its end: reaped without blocking the loop.
  auto status = co_await process::async_reap(child);
  // The timeout is checked first because the child was killed then, and its status would only show
  // that signal.
  if (result.timed_out) {
    result.exit_code = kTimedOutCode;
    result.error = "script timed out";
  } else if (!status) {
    result.exit_code = 1;
    result.error = "waiting for script process: " + status.error().full();
  } else if (status->exited) {
    result.exit_code = status->code;
  }
  co_return result;
}

Result<process::Child> launch_detached(const PreparedScript& prepared, const ScriptSettings& settings) {
  process::SpawnOptions options;
  options.stdin_mode = options.stdout_mode = options.stderr_mode = process::Stdio::Null;
  std::error_code ec;
  // systemd-run starts the script as a transient unit of its own, outside the agent's control
  // group, so stopping the agent's service does not take the script along. The child returned is
  // then systemd-run, not the interpreter.
  if (fs::is_directory(settings.systemd_dir, ec) && fs::exists(settings.systemd_run, ec) && ::geteuid() == 0) {
    std::vector<std::string> args{"--collect", "--quiet", prepared.program};
    args.insert(args.end(), prepared.args.begin(), prepared.args.end());
    auto child = process::spawn(settings.systemd_run.string(), args, options);
    if (!child) return fail(std::move(child).error().context("spawning detached script process"));
    return child;
  }
  // A session of its own detaches the script from the agent's process group and controlling
  // terminal.
  options.new_session = true;
  auto child = process::spawn(prepared.program, prepared.args, options);
  if (!child) return fail(std::move(child).error().context("spawning detached script process"));
  return child;
}

}  // namespace

ScriptInterpreter choose_interpreter(std::string_view name) {
  std::string lower(name);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // The order matters: "powershell" and "bash" both contain "sh", so they are tested before it.
  // "/bin/bash" gives Bash, "dash" gives Sh, and an empty or unknown name falls through to Bash.
  if (lower.find("cmd") != std::string::npos) return ScriptInterpreter::Refused;
  if (lower.find("powershell") != std::string::npos) return ScriptInterpreter::PowerShell;
  if (lower.find("bash") != std::string::npos) return ScriptInterpreter::Bash;
  if (lower.find("sh") != std::string::npos) return ScriptInterpreter::Sh;
  return ScriptInterpreter::Bash;
}

// Dropping "/" and "." keeps the id from leading out of the temporary directory: "../job 7_a"
// becomes "job7_a". The result may be empty or the same for two ids; the random part of the file
// name tells them apart.
std::string sanitize_step_id(std::string_view step_id) {
  std::string out;
  for (char c : step_id) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-') out += c;
  }
  return out;
}

Result<PreparedScript> build_script_command(std::string_view interpreter, std::string_view step_id,
                                            std::string_view script) {
  const auto kind = choose_interpreter(interpreter);
  if (kind == ScriptInterpreter::Refused) return fail("interpreter not found: cmd is Windows-only");
  const bool powershell = kind == ScriptInterpreter::PowerShell;
  const char* ext = powershell ? "ps1" : "sh";
  // Only the agent's account ever reads the file; the shell scripts are run by path.
  const mode_t mode = powershell ? 0600 : 0700;
  const fs::path dir = temporary_directory();
  const std::string id = sanitize_step_id(step_id);
  fs::path path;
  int fd = -1;
  // Only a name that is already taken leads to another try; any other error ends the call at once.
  // O_EXCL makes an existing file or link a failure instead of opening it, and O_CLOEXEC keeps the
  // descriptor out of processes started meanwhile.
  for (int attempt = 0; attempt < kNameAttempts && fd < 0; ++attempt) {
    path = dir / fmt::format("jorv-script-{}-{}.{}", id, random_hex16(), ext);
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST) return fail("writing script to {}: {}", path.string(), os_error_text(errno));
  }
  if (fd < 0) return fail("writing script to {}: {}", path.string(), os_error_text(EEXIST));
  Fd file(fd);
  // The umask may have removed bits from the mode given to `open`; this sets it exactly. `errno`
  // is saved before the unlink, which may overwrite it.
  if (::fchmod(fd, mode) != 0) {
    const int err = errno;
    ::unlink(path.c_str());
    return fail("chmod {}: {}", path.string(), os_error_text(err));
  }
  // A partly written script must not stay behind, so the file is removed on failure. From a
  // successful return on, the file is the caller's to remove.
  if (auto written = write_all(fd, script); !written) {
    ::unlink(path.c_str());
    return fail("writing script to {}: {}", path.string(), written.error().full());
  }
  if (powershell) return PreparedScript{"pwsh", {"-NoProfile", "-NonInteractive", "-File", path.string()}, path};
  // The shell is named here and gets the path as an argument, so a "#!" line in the script does
  // not choose the interpreter.
  return PreparedScript{kind == ScriptInterpreter::Sh ? "sh" : "bash", {path.string()}, path};
}

// The parameters are taken by value because no caller waits for the task: the lambda, the readers
// and `supervise` refer to these copies. Each way out below sends one result.
asio::awaitable<void> script_run_task(ScriptStep step, OutboundSender outbound, async::BlockingPool::executor_type pool,
                                      ScriptSettings settings) {
  const auto start = clock::now();
  auto prepared = co_await async::run_blocking(
      pool, [&] { return build_script_command(step.interpreter, step.step_id, step.script); });
  if (!prepared) {
    agent_msg::ScriptResult failed{step.step_id, 1, false, "preparing script: " + prepared.error().full(),
                                   elapsed_ms(start)};
    co_await send_result(outbound, std::move(failed));
    co_return;
  }
  process::SpawnOptions options;
  options.stdin_mode = process::Stdio::Null;
  options.stdout_mode = options.stderr_mode = process::Stdio::Pipe;
  // The group lets the kill at the time limit reach the processes the script started without
  // hitting the agent's own.
  options.new_process_group = true;
  auto child = process::spawn(prepared->program, prepared->args, options);
  if (!child) {
    // The missing interpreter is recognised by the error's text, so this depends on `spawn`
    // reporting exactly the system's wording for ENOENT; with any other text the code becomes 1.
    const int code = child.error().message() == os_error_text(ENOENT) ? kNotFoundCode : 1;
    agent_msg::ScriptResult failed{step.step_id, code, false, "spawning interpreter: " + child.error().full(),
                                   elapsed_ms(start)};
    co_await send_result(outbound, std::move(failed));
    co_await remove_file(pool, prepared->path);
    co_return;
  }
  // The readers have stopped when this returns, so the result is queued after all of the step's
  // output. The duration covers preparing, running and removing the file.
  auto result = co_await supervise(*child, step, outbound, settings);
  co_await remove_file(pool, prepared->path);
  result.duration_ms = elapsed_ms(start);
  co_await send_result(outbound, std::move(result));
}

asio::awaitable<void> detached_script_task(ScriptStep step, OutboundSender outbound, async::BlockingPool::executor_type pool,
                                           ScriptSettings settings) {
  const auto start = clock::now();
  auto launched = co_await async::run_blocking(pool, [&]() -> Result<process::Child> {
    auto prepared = build_script_command(step.interpreter, step.step_id, step.script);
    if (!prepared) return fail(std::move(prepared).error());
    return launch_detached(*prepared, settings);
  });
  // Code 0 means that the launch worked; how the script itself ends is not reported.
  agent_msg::ScriptResult result{step.step_id, 0, false, std::nullopt, 0};
  const auto io = co_await asio::this_coro::executor;
  if (!launched) {
    result.exit_code = 1;
    result.error = "spawning detached script: " + launched.error().full();
  } else if (auto watched = process::reap_when_ended(io, std::move(*launched)); !watched) {
    // Only logged: the script is already running, so the result still reports a successful launch.
    log::warn(kScriptTarget, "detached script cannot be watched; it will not be reaped",
              {log::kv("step_id", step.step_id), log::kv("error", watched.error().full())});
  }
  result.duration_ms = elapsed_ms(start);
  co_await send_result(outbound, std::move(result));
}

}  // namespace jorv
