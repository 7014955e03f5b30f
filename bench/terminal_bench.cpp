// A terminal's costs: output throughput of a program writing 64 MiB of line-wrapped text on a
// pseudo-terminal read directly, next to the same bytes as `terminal_output` through the reader
// thread, the outbound queue, the writer and TLS to the development server (timed from the command
// typed into a started shell); and the echo round trip of one keystroke (median and p99), through
// a whole agent connection to the development server and through a session alone. With
// JORV_BENCH_SSH set to the arguments that reach an sshd (bench/terminal_vs_ssh.sh starts a
// private one and sets it), the same command through `ssh -tt` and `ssh -T`, and a keystroke's
// echo through `ssh -tt`, for comparison. The server-backed cases need the dev-server binary
// beside this one in the build tree.

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent/async/blocking_pool.h"
#include "agent/async/spawn.h"
#include "agent/connection/outbound.h"
#include "agent/net/ws_client.h"
#include "agent/shell/terminal_session.h"
#include "bench/support/agent_session.h"
#include "bench/support/dev_server.h"
#include "shared/wire/base64.h"
#include "third_party/pty/pty.h"

extern char** environ;

namespace {

namespace asio = boost::asio;
using namespace jorv;
using jorv::bench::AgentSession;
using jorv::bench::DevServer;
using namespace std::chrono_literals;

// 48 MiB of zeros in base64: 64 MiB of text on lines of 76, each line a write of its own on a
// terminal, which hands the reader a few lines a read.
constexpr std::size_t kTextBytes = 64u << 20;
const std::string kCommand = "head -c " + std::to_string(kTextBytes / 4 * 3) + " /dev/zero | base64";
// What the terminal passes on: the text and a CR LF for each line.
constexpr std::size_t kOutputBytes = kTextBytes + 2 * ((kTextBytes + 75) / 76);

template <class T>
T run_on(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> out;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(task)); }, asio::detached);
  io.restart();
  while (!out) io.run_one();  // other tasks (a terminal session) may go on running
  return std::move(*out);
}

void report_percentiles(benchmark::State& state, std::vector<double> micros) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  state.counters["median_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

void BM_PtyOutputReadDirectly(benchmark::State& state) {
  for (auto _ : state) {
    pty::UnixPtySystem system;
    auto opened = system.openpty({24, 80, 0, 0});
    pty::CommandBuilder builder({"/bin/sh", "-c", kCommand});
    builder.env("PATH", "/usr/bin:/bin");
    auto child = opened->slave->spawn_command(std::move(builder));
    opened->slave.reset();
    auto reader = opened->master->try_clone_reader();
    std::vector<char> block(kTerminalReadBlock);
    std::size_t total = 0;
    for (;;) {
      auto n = (*reader)->read(block.data(), block.size());
      if (!n || *n == 0) break;
      total += *n;
    }
    (void)(*child)->wait();
    if (total != kOutputBytes) state.SkipWithError("unexpected output size");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kOutputBytes));
}
BENCHMARK(BM_PtyOutputReadDirectly)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The session's output goes through a counting hop into the writer's queue, so the run ends when
// the last byte has been handed to the writer. The clock starts when the command is typed into a
// shell that has finished starting: an interactive shell's start-up (its rc files) is not terminal
// output, and it took seconds here under load.
void BM_TerminalOutputToDevServer(benchmark::State& state) {
  DevServer server;
  if (!server.start()) {
    state.SkipWithError("dev-server not found beside the benchmarks (build it with the tests)");
    return;
  }
  ::setenv("SHELL", "/bin/bash", 1);
  asio::io_context io;
  async::BlockingPool pool;
  WsOptions options;
  options.extra_anchors_pem = {server.pem()};
  auto url = parse_ws_url(server.ws_url());
  auto conn = run_on(io, ws_connect(*url, options));
  if (!conn) {
    state.SkipWithError(conn.error().full().c_str());
    return;
  }
  auto settings = std::make_shared<TerminalSettings>();
  for (auto _ : state) {
    auto [tx, rx] = make_outbound_queue();
    auto [tap_tx, tap_rx] = make_outbound_queue();
    auto writer = async::spawn_abortable(io.get_executor(), "writer",
                                         [rx = std::move(rx), socket = *conn](async::TaskHandle) mutable {
                                           return connection_writer_task(std::move(rx), socket);
                                         });
    std::optional<std::chrono::steady_clock::time_point> typed;
    asio::co_spawn(
        io,
        [](OutboundReceiver tap, OutboundSender out, asio::io_context& io, async::BlockingPool::executor_type pool,
           OutboundSender session_out, std::shared_ptr<const TerminalSettings> settings,
           std::optional<std::chrono::steady_clock::time_point>& typed) -> asio::awaitable<void> {
          TerminalStart start{"bench-device", "bench", std::move(session_out), nullptr, std::nullopt};
          auto session = co_await spawn_terminal_session(io.get_executor(), pool, std::move(start), settings);
          if (!session) co_return;
          // The shell is ready once it has run a first command; "ready 2" is its output, never the
          // echo of the typed line.
          TerminalCommand probe = terminal_cmd::Input{"echo ready $((1+1))\r"};
          (void)co_await send_terminal_command(**session, std::move(probe), 2s);
          std::string start_up;
          while (start_up.find("ready 2") == std::string::npos) {
            auto m = co_await tap.receive();
            if (!m) co_return;
            if (auto* o = std::get_if<agent_msg::TerminalOutput>(&*m))
              if (auto bytes = wire::base64_decode(o->data_base64)) start_up.append(bytes->begin(), bytes->end());
            (void)co_await outbound_send(out, std::move(*m));
          }
          typed = std::chrono::steady_clock::now();
          TerminalCommand command = terminal_cmd::Input{kCommand + "\r"};
          (void)co_await send_terminal_command(**session, std::move(command), 2s);
          std::size_t total = 0;
          while (total < kOutputBytes) {
            auto m = co_await tap.receive();
            if (!m) break;
            if (auto* o = std::get_if<agent_msg::TerminalOutput>(&*m)) {
              const auto& b = o->data_base64;
              total += b.size() / 4 * 3 - (b.ends_with("==") ? 2 : b.ends_with("=") ? 1 : 0);
            }
            (void)co_await outbound_send(out, std::move(*m));
          }
          (*session)->commands.reset();
        }(std::move(tap_rx), std::move(tx), io, pool.get_executor(), std::move(tap_tx), settings, typed),
        asio::detached);
    io.restart();
    io.run();
    if (!typed) {
      state.SkipWithError("the terminal session did not start");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - *typed).count());
  }
  pool.join();
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kOutputBytes));
}
BENCHMARK(BM_TerminalOutputToDevServer)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();

// One keystroke typed into a session until its echo comes back on the outbound queue.
void BM_KeystrokeEchoRoundTrip(benchmark::State& state) {
  ::setenv("SHELL", "/bin/bash", 1);
  asio::io_context io;
  async::BlockingPool pool;
  auto settings = std::make_shared<TerminalSettings>();
  std::vector<double> micros;
  auto [tx, rx] = make_outbound_queue();
  auto session = run_on(io, spawn_terminal_session(io.get_executor(), pool.get_executor(),
                                                   TerminalStart{"bench-device", "echo", tx, nullptr, std::nullopt},
                                                   settings));
  tx.reset();
  // Let the shell print its prompt, then drain it.
  std::this_thread::sleep_for(500ms);
  while (rx.try_receive()) {
  }
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    run_on(io, [](TerminalSession& s, OutboundReceiver& rx) -> asio::awaitable<int> {
      TerminalCommand key = terminal_cmd::Input{"x"};
      (void)co_await send_terminal_command(s, std::move(key), 2s);
      (void)co_await rx.receive();
      co_return 0;
    }(**session, rx));
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  report_percentiles(state, std::move(micros));
  (*session)->commands.reset();
  io.restart();
  io.run_for(3s);
  pool.join();
}
BENCHMARK(BM_KeystrokeEchoRoundTrip)->Unit(benchmark::kMicrosecond)->Iterations(500)->UseRealTime();

// A keystroke typed at the dev-server until the server prints its echo: the whole path, the
// server's command reading and printing included. The printed line is read by the thread that
// typed, as `ssh`'s echo is read from its terminal below.
void BM_KeystrokeEchoThroughDevServer(benchmark::State& state) {
  DevServer server;
  if (!server.start({.commands_from_stdin = true, .keep_lines = true, .read_by_waiter = true})) {
    state.SkipWithError("dev-server not found beside the benchmarks (build it with the tests)");
    return;
  }
  ::setenv("SHELL", "/bin/bash", 1);
  AgentSession agent;
  agent.start(server);
  server.type(R"({"type":"terminal_request","session_id":"e"})");
  server.type(":type e echo ready $((1+1))");
  // Not at the start of a message: the command's echo and its output may arrive as one.
  if (server.wait_for("ready 2", 0) < 0) {
    state.SkipWithError("the terminal session did not start");
    agent.stop(server);
    return;
  }
  const std::string key = R"({"type":"terminal_input","session_id":"e","data_base64":")" + wire::base64_encode("x") + "\"}";
  const std::string rubout = R"({"type":"terminal_input","session_id":"e","data_base64":")" + wire::base64_encode("\x7f") + "\"}";
  std::vector<double> micros;
  for (auto _ : state) {
    const std::size_t from = server.count();
    const auto start = std::chrono::steady_clock::now();
    server.type(key);
    if (server.wait_for("terminal e | x", from) < 0) {
      state.SkipWithError("no echo");
      break;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    // Rubbed out again, so the line never wraps; its echo is waited for, not timed. It starts with
    // a backspace; then comes a blank and a backspace, or clear-to-end-of-line when the terminal
    // type has one (readline's choice).
    const std::size_t typed = server.count();
    server.type(rubout);
    if (server.wait_for("terminal e | \\x08", typed) < 0) {
      state.SkipWithError("no echo of the rubout");
      break;
    }
  }
  report_percentiles(state, std::move(micros));
  agent.stop(server);
}
BENCHMARK(BM_KeystrokeEchoThroughDevServer)->Unit(benchmark::kMicrosecond)->Iterations(500)->UseRealTime();

// The arguments that reach the comparison sshd, or none when the benchmark runs without one.
std::optional<std::vector<std::string>> ssh_arguments() {
  const char* set = std::getenv("JORV_BENCH_SSH");
  if (!set || !*set) return std::nullopt;
  std::vector<std::string> args;
  std::istringstream words(set);
  for (std::string w; words >> w;) args.push_back(w);
  return args;
}

constexpr const char* kNoSsh = "no sshd to compare with: run bench/terminal_vs_ssh.sh";

// The command through `ssh` (a terminal on the far side with -tt, a plain pipe with -T), its
// output written to /dev/null.
void BM_SshOutput(benchmark::State& state, bool tty) {
  auto ssh = ssh_arguments();
  if (!ssh) {
    state.SkipWithError(kNoSsh);
    return;
  }
  std::vector<std::string> args{"ssh", tty ? "-tt" : "-T"};
  args.insert(args.end(), ssh->begin(), ssh->end());
  args.push_back(kCommand);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto _ : state) {
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int spawned = ::posix_spawnp(&pid, "ssh", &files, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&files);
    int status = 0;
    if (spawned != 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("ssh failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kOutputBytes));
}
BENCHMARK_CAPTURE(BM_SshOutput, tty, true)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK_CAPTURE(BM_SshOutput, notty, false)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Reads the terminal until `needle` has come, or 10 s passed.
bool read_until(int fd, std::string_view needle) {
  std::string seen;
  char block[kTerminalReadBlock];
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (seen.find(needle) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::read(fd, block, sizeof block);
    if (n <= 0) return false;
    seen.append(block, static_cast<std::size_t>(n));
  }
  return true;
}

// One keystroke into `ssh -tt` on a terminal of its own until its echo comes back there.
void BM_SshKeystrokeEcho(benchmark::State& state) {
  auto ssh = ssh_arguments();
  if (!ssh) {
    state.SkipWithError(kNoSsh);
    return;
  }
  std::vector<std::string> args{"ssh", "-tt"};
  args.insert(args.end(), ssh->begin(), ssh->end());
  // The remote shell to type into, when the script names one (else the account's login shell).
  if (const char* shell = std::getenv("JORV_BENCH_SSH_SHELL"); shell && *shell) args.push_back(shell);
  pty::UnixPtySystem system;
  auto opened = system.openpty({24, 80, 0, 0});
  pty::CommandBuilder builder(std::move(args));
  builder.set_base_env(pty::get_base_env());
  auto child = opened->slave->spawn_command(std::move(builder));
  opened->slave.reset();
  auto writer = opened->master->take_writer();
  auto reader = opened->master->try_clone_reader();
  if (!child || !writer || !reader) {
    state.SkipWithError("cannot start ssh");
    return;
  }
  const int in = (*reader)->raw_fd();
  const std::string probe = "echo ready $((1+1))\r";
  (void)(*writer)->write_all(probe.data(), probe.size());
  if (!read_until(in, "ready 2")) {
    state.SkipWithError("the ssh session did not start");
    (void)(*child)->kill();
    return;
  }
  std::this_thread::sleep_for(200ms);
  char drain[kTerminalReadBlock];
  while (::poll(std::array<pollfd, 1>{pollfd{in, POLLIN, 0}}.data(), 1, 0) > 0 && ::read(in, drain, sizeof drain) > 0) {
  }
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    (void)(*writer)->write_all("x", 1);
    if (!read_until(in, "x")) {
      state.SkipWithError("no echo");
      break;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    (void)(*writer)->write_all("\x7f", 1);
    if (!read_until(in, "\b")) {  // the rubout's echo starts with a backspace, whatever follows
      state.SkipWithError("no echo of the rubout");
      break;
    }
  }
  report_percentiles(state, std::move(micros));
  (void)(*child)->kill();
}
BENCHMARK(BM_SshKeystrokeEcho)->Unit(benchmark::kMicrosecond)->Iterations(500)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
