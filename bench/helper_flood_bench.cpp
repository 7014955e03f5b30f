// A hijacked remote helper floods the daemon with lines of 60 MiB (relay frames, as fast as its
// socket takes them) while the server reads 1 MiB a second. The daemon's own pieces run as in a
// session: the helper line reader, the outbound queue, its writer, and a heartbeat queued each
// second (a tick whose heartbeat is still queued is passed over, as the session does). The server
// is a connection whose writes take the time 1 MiB/s gives them. Reported: the process's resident
// memory before the flood, at its peak and after the queue has drained, and the longest gap
// between heartbeats as the server got them.
//
// Two queues: the session's own (two lanes bounded in messages and bytes), and one of 64 messages
// of any size, as the outbound queue was before it counted bytes. The old queue's helper stops
// after 12 lines, so its peak stays within what a shared machine can give.
//
// The helper is a process of its own, as in a session, so its line is not counted as the
// daemon's; the heap is set up as the daemon sets it up.

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent/async/spawn.h"
#include "agent/base/heap.h"
#include "agent/connection/outbound.h"
#include "agent/remote/daemon/helper_relay.h"
#include "agent/remote/link/helper_link.h"

namespace {

namespace asio = boost::asio;
using namespace jorv;
using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

constexpr std::size_t kLineBytes = 60u << 20;
constexpr double kServerBytesPerSecond = 1 << 20;
constexpr auto kFlood = 130s;  // two 60 MiB frames at 1 MiB/s, and then some
constexpr std::string_view kDevice = "dev-flood";
constexpr std::string_view kSession = "rd-flood";

long resident_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// The server's end of the WebSocket: each write takes its size at the server's reading speed
// (none once `fast`), heartbeats are timed as they arrive.
class SlowServer final : public WsConnection {
 public:
  std::atomic<bool> fast{false};
  std::vector<clock_type::time_point> beats;  // the I/O thread's

  asio::awaitable<Result<std::optional<WsFrame>>> read() override {
    asio::steady_timer never(co_await asio::this_coro::executor, clock_type::time_point::max());
    co_await never.async_wait(asio::use_awaitable);
    co_return std::optional<WsFrame>();
  }
  asio::awaitable<Result<Unit>> write_text(std::string_view text) override {
    if (!fast) {
      asio::steady_timer taking(co_await asio::this_coro::executor,
                                std::chrono::duration_cast<clock_type::duration>(
                                    std::chrono::duration<double>(static_cast<double>(text.size()) / kServerBytesPerSecond)));
      co_await taking.async_wait(asio::use_awaitable);
    }
    if (text.find("\"type\":\"heartbeat\"") != std::string_view::npos) beats.push_back(clock_type::now());
    co_return Unit{};
  }
  asio::awaitable<Result<Unit>> close() override { co_return Unit{}; }
  void abort() override {}
};

// Writes up to `lines` copies of one 60 MiB frame line, as fast as the socket takes them; then
// closes its end.
void flood(uint16_t port, int lines) {
  AgentMessage frame = agent_msg::RemoteDesktopFrame{std::string(kDevice), std::string(kSession), 1280, 720, "jpeg",
                                                     std::string(kLineBytes, 'A'), Envelope::now()};
  std::string line = encode_agent_message(frame);
  line += '\n';
  frame = agent_msg::Heartbeat{};
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    for (int i = 0; i < lines; ++i) {
      std::size_t sent = 0;
      while (sent < line.size()) {
        const ssize_t n = ::send(fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
        if (n > 0) sent += static_cast<std::size_t>(n);
        else if (n < 0 && errno != EINTR) break;
      }
    }
  }
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

// The flooding helper as a child process, ended by its pid.
pid_t start_flood(uint16_t port, int lines) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    flood(port, lines);
    ::_exit(0);
  }
  return pid;
}

struct FloodFigures {
  long idle_kib = 0, peak_kib = 0, after_kib = 0;
  double longest_beat_gap_s = 0;
  std::size_t beats = 0;
};

FloodFigures run_flood(bool byte_bounded) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread io_thread([&] { io.run(); });
  FloodFigures figures;
  malloc_trim(0);
  figures.idle_kib = resident_kib();

  std::atomic<long> peak{figures.idle_kib};
  std::atomic<bool> sampling{true};
  std::thread sampler([&] {
    while (sampling) {
      peak = std::max(peak.load(), resident_kib());
      std::this_thread::sleep_for(20ms);
    }
  });

  auto [sender, receiver] = byte_bounded ? make_outbound_queue() : async::make_bounded_queue<AgentMessage>(64);
  auto server = std::make_shared<SlowServer>();
  auto writer = async::spawn_abortable(io.get_executor(), "writer",
                                       [rx = std::move(receiver), server](async::TaskHandle) mutable {
                                         return connection_writer_task(std::move(rx), server);
                                       });

  asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  const uint16_t port = acceptor.local_endpoint().port();
  // The helper's connection, read as the daemon reads it, until the helper's stream ends.
  auto reader = async::spawn_abortable(io.get_executor(), "helper reader", [&acceptor, sender](async::TaskHandle) mutable
                                       -> asio::awaitable<void> {
    auto socket = std::make_shared<asio::ip::tcp::socket>(co_await acceptor.async_accept(asio::use_awaitable));
    HelperReaderInputs in;
    in.transport = HelperTransport::Relay;
    in.session_id = kSession;
    in.device_id = kDevice;
    in.outbound = std::move(sender);
    co_await helper_reader(LineReader(socket, kMaxHelperLineBytes), std::move(in));
  });

  std::atomic<bool> beating{true};
  auto heartbeats = async::spawn_abortable(io.get_executor(), "heartbeats", [&beating, sender](async::TaskHandle) mutable
                                           -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer tick(ex);
    async::TaskHandle queued;
    for (uint64_t n = 0; beating; ++n) {
      if (queued.finished()) {
        AgentMessage beat = agent_msg::Heartbeat{std::string(kDevice), "0.600", n, Envelope::now()};
        queued = async::spawn_abortable(ex, "heartbeat", [sender, beat = std::move(beat)](async::TaskHandle) mutable
                                        -> asio::awaitable<void> { (void)co_await outbound_send(sender, std::move(beat)); });
      }
      tick.expires_after(1s);
      co_await tick.async_wait(asio::use_awaitable);
    }
  });
  sender.reset();

  const pid_t helper = start_flood(port, byte_bounded ? 1000 : 12);
  std::this_thread::sleep_for(kFlood);

  // The flood ends; the server reads at full speed until the queue has drained.
  if (helper > 0) {
    ::kill(helper, SIGTERM);
    ::waitpid(helper, nullptr, 0);
  }
  beating = false;
  server->fast = true;
  asio::post(io, [&] { heartbeats.abort(); });
  const auto deadline = clock_type::now() + 120s;
  while ((!writer.finished() || !reader.finished()) && clock_type::now() < deadline) std::this_thread::sleep_for(50ms);
  sampling = false;
  sampler.join();
  figures.peak_kib = peak;
  figures.after_kib = resident_kib();

  asio::post(io, [&] {
    writer.abort();
    acceptor.close();
  });
  work.reset();
  io.stop();
  io_thread.join();

  const auto& beats = server->beats;
  figures.beats = beats.size();
  for (std::size_t i = 1; i < beats.size(); ++i)
    figures.longest_beat_gap_s =
        std::max(figures.longest_beat_gap_s, std::chrono::duration<double>(beats[i] - beats[i - 1]).count());
  return figures;
}

void BM_HelperFlood(benchmark::State& state) {
  heap::tune_heap_for_long_idle(heap::Arenas::one);  // as the daemon, which relays the lines
  const bool byte_bounded = state.range(0) == 1;
  FloodFigures f;
  for (auto _ : state) f = run_flood(byte_bounded);
  state.SetLabel(byte_bounded ? "queue in messages and bytes, two lanes" : "64 messages of any size");
  state.counters["idle_MiB"] = static_cast<double>(f.idle_kib) / 1024;
  state.counters["peak_over_idle_MiB"] = static_cast<double>(f.peak_kib - f.idle_kib) / 1024;
  state.counters["after_over_idle_MiB"] = static_cast<double>(f.after_kib - f.idle_kib) / 1024;
  state.counters["heartbeats"] = static_cast<double>(f.beats);
  state.counters["longest_heartbeat_gap_s"] = f.longest_beat_gap_s;
}
BENCHMARK(BM_HelperFlood)->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
