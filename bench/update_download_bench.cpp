// A 256 MiB update streamed from a loopback server through the download, the hashing and the
// staging into a private file, against SHA-256 of the same bytes in memory in the same run; and how
// much the resident memory grows while it runs (the body is never held whole). Goal: at least 0.8
// times the in-memory hashing speed in every run, with the machine loaded up to 8; resident growth
// under 16 MiB.

#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "agent/async/blocking_pool.h"
#include "agent/device/download.h"

namespace {

constexpr std::size_t kBodySize = std::size_t{256} << 20;

// The body lives in a memory file the server sends from without copying (as a server on another
// machine costs this one nothing); its mapping is what the in-memory hashing reads.
struct Body {
  int fd = -1;
  std::string_view bytes;
};

const Body& body() {
  static const Body b = [] {
    const int fd = ::memfd_create("update-body", MFD_CLOEXEC);
    if (fd < 0 || ::ftruncate(fd, kBodySize) != 0) std::abort();
    void* mapped = ::mmap(nullptr, kBodySize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (mapped == MAP_FAILED) std::abort();
    auto* p = static_cast<char*>(mapped);
    uint64_t x = 0x9e3779b97f4a7c15ull;
    for (std::size_t i = 0; i < kBodySize; ++i) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      p[i] = static_cast<char>(x);
    }
    return Body{fd, std::string_view(p, kBodySize)};
  }();
  return b;
}

long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
  return -1;
}

// Serves the body once per connection, plain HTTP on loopback, on a thread of its own.
class BodyServer {
 public:
  BodyServer() {
    ::signal(SIGPIPE, SIG_IGN);  // sendfile to a client that went away
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 4);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~BodyServer() {
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/agent"; }

 private:
  void serve() {
    ::pthread_setname_np(::pthread_self(), "body-server");  // apart from the client in profiles
    while (!stop_) {
      const int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      const std::string reply =
          "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kBodySize) + "\r\nConnection: close\r\n\r\n";
      ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      off_t sent = 0;
      while (static_cast<std::size_t>(sent) < kBodySize) {
        if (::sendfile(c, body().fd, &sent, kBodySize - static_cast<std::size_t>(sent)) <= 0) break;
      }
      ::close(c);
    }
  }
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// One download, hashed and staged as the update does it; an empty text when it succeeded.
std::string download_once(const BodyServer& server, const std::string& expected, const std::filesystem::path& dir,
                          jorv::async::BlockingPool& pool) {
  boost::asio::io_context io;
  jorv::device::DownloadRequest request{server.url(), expected, (dir / "jorv-agent.new").string(), 0600, "update",
                                        "writing staged update"};
  std::string failure = "the download did not finish";
  auto run = [](jorv::device::DownloadRequest r, boost::asio::any_io_executor blocking,
                std::string& failure) -> boost::asio::awaitable<void> {
    auto got = co_await jorv::device::download_verified(std::move(r), {}, std::move(blocking));
    failure = got ? "" : got.error().full();
  };
  boost::asio::co_spawn(io, run(std::move(request), pool.priority_executor(), failure), boost::asio::detached);
  io.run();
  return failure;
}

// Rounds of the download and of SHA-256 of the same bytes in memory, taking turns so a change of
// the machine's load touches both alike. Figures: the medians, their ratio, and the worst round's;
// each round's own ratio is printed on standard error as it ends.
void BM_DownloadAgainstSha256InMemory(benchmark::State& state) {
  const std::string expected = jorv::device::sha256_hex(body().bytes);
  BodyServer server;
  const auto dir = std::filesystem::temp_directory_path() / ("jorv-update-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  long growth_kib = 0;
  std::vector<double> download_seconds, hash_seconds;
  jorv::async::BlockingPool pool;
  for (auto _ : state) {
    for (int round = 0; round < state.range(0); ++round) {
      auto start = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(jorv::device::sha256_hex(body().bytes));
      hash_seconds.push_back(seconds_since(start));

      std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts from now
      const long before = status_kib("VmRSS:");
      start = std::chrono::steady_clock::now();
      const std::string failure = download_once(server, expected, dir, pool);
      download_seconds.push_back(seconds_since(start));
      // Not timed: dropping the stored file is the benchmark's tidying, not the download's work.
      std::filesystem::remove(dir / "jorv-agent.new");
      if (!failure.empty()) {
        state.SkipWithError(failure.c_str());
        break;
      }
      growth_kib = std::max(growth_kib, status_kib("VmHWM:") - before);
      std::fprintf(stderr, "round %d: download %.3f s, sha256 in memory %.3f s, ratio %.2f\n", round + 1,
                   download_seconds.back(), hash_seconds.back(), hash_seconds.back() / download_seconds.back());
    }
  }
  std::filesystem::remove_all(dir);
  if (download_seconds.empty()) return;
  const double mib = static_cast<double>(kBodySize) / 1048576.0;
  state.counters["download_MiB_per_s"] = mib / median(download_seconds);
  state.counters["sha256_MiB_per_s"] = mib / median(hash_seconds);
  state.counters["download_vs_sha256"] = median(hash_seconds) / median(download_seconds);
  state.counters["worst_round_vs_sha256"] =
      median(hash_seconds) / *std::max_element(download_seconds.begin(), download_seconds.end());
  state.counters["rss_growth_kib"] = static_cast<double>(growth_kib);
}
// Argument: the rounds.
BENCHMARK(BM_DownloadAgainstSha256InMemory)->Arg(9)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
