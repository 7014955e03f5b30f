// File transfer over TLS to the development server, each against the same bytes as plain
// WebSocket payload in the same run: a chunked upload (server to agent, typed as `:upload`) and a
// 50 MiB download (agent to server); the agent's resident memory while 1 GiB passes as eight
// 128 MiB chunked uploads, and its peak during the 50 MiB download. With JORV_BENCH_SSH_CONFIG and
// JORV_BENCH_SSH_HOST (bench/transfers_vs_scp.sh sets them) each round also times `scp` of the same
// file over that loopback host, a fresh connection each time. JORV_BENCH_ROUNDS rounds (default 3)
// take turns, each timing every way once; the figures are the medians. Needs the dev-server binary
// built beside the benchmarks; the files go in a folder under the build tree and are removed.

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "agent/async/blocking_pool.h"
#include "agent/connection/connection.h"
#include "agent/net/server_url.h"
#include "agent/net/ws_client.h"
#include "bench/support/agent_session.h"
#include "bench/support/dev_server.h"
#include "shared/wire/base64.h"
#include "tests/agent/support/quick_services.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace jorv;
using jorv::bench::AgentSession;
using jorv::bench::DevServer;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

long resident_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// The highest resident size seen while it lives, sampled every 2 ms.
class PeakSampler {
 public:
  PeakSampler() : thread_([this] {
      while (!stop_) {
        peak_ = std::max(peak_.load(), resident_kib());
        std::this_thread::sleep_for(2ms);
      }
    }) {}
  ~PeakSampler() { finish(); }
  long finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return peak_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<long> peak_{0};
  std::thread thread_;
};

fs::path bench_folder() {
  char self[4096];
  auto n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  self[n > 0 ? n : 0] = 0;
  return fs::path(self).parent_path() / "file-transfer-bench";
}

// The dev-server typed to on its standard input, its lines kept.
bool start_server(DevServer& server) { return server.start({.commands_from_stdin = true, .keep_lines = true}); }

// A raw WebSocket client: reads frames until one holds `needle`, or writes texts.
struct RawClient {
  asio::io_context io;
  std::shared_ptr<WsConnection> conn;
  bool connect(DevServer& server) {
    WsOptions options;
    options.extra_anchors_pem = {server.pem()};
    auto url = parse_ws_url(server.ws_url());
    std::optional<Result<std::shared_ptr<WsConnection>>> got;
    run_until_done([&]() -> asio::awaitable<void> { got.emplace(co_await ws_connect(*url, options)); });
    if (!got || !*got) return false;
    conn = **got;
    return true;
  }
  // Runs the task alone and returns when it ends: the connection's keep-alive timer stays pending
  // between operations, so waiting for the context to run dry would add its whole period.
  template <class Task>
  void run_until_done(Task task) {
    bool done = false;
    io.restart();
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      co_await task();
      done = true;
    }, asio::detached);
    while (!done && io.run_one() > 0) {
    }
  }
  void read_until(const std::string& needle) {
    run_until_done([&]() -> asio::awaitable<void> {
      for (;;) {
        auto frame = co_await conn->read();
        if (!frame || !*frame || (*frame)->data.find(needle) != std::string::npos) co_return;
      }
    });
  }
  void write_all(const std::vector<std::string>& texts) {
    run_until_done([&]() -> asio::awaitable<void> {
      for (const auto& t : texts) (void)co_await conn->write_text(t);
    });
  }
  ~RawClient() {
    if (!conn) return;
    run_until_done([c = conn]() -> asio::awaitable<void> { (void)co_await c->close(); });
  }
};

void write_pattern_file(const fs::path& path, std::size_t size) {
  std::string block(1 << 20, '\0');
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 2654435761u) >> 13);
  std::ofstream out(path, std::ios::binary);
  for (std::size_t left = size; left > 0;) {
    const std::size_t n = std::min(left, block.size());
    out.write(block.data(), static_cast<std::streamsize>(n));
    left -= n;
  }
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

int rounds() {
  const char* text = std::getenv("JORV_BENCH_ROUNDS");
  return text != nullptr && std::atoi(text) > 0 ? std::atoi(text) : 3;
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// `scp` over the loopback host the script set up, as a user types it.
struct Scp {
  const char* config = std::getenv("JORV_BENCH_SSH_CONFIG");
  const char* host = std::getenv("JORV_BENCH_SSH_HOST");
  bool wanted() const { return config != nullptr && host != nullptr; }
  // Seconds for one copy, or a negative number when it failed.
  double copy(const std::string& from, const std::string& to) const {
    const std::string command = "scp -q -F '" + std::string(config) + "' '" + from + "' '" + to + "'";
    const auto start = Clock::now();
    const int status = std::system(command.c_str());
    return status == 0 ? seconds_since(start) : -1;
  }
  std::string remote(const fs::path& path) const { return std::string(host) + ":" + path.string(); }
};

// The one-minute load average, as /proc/loadavg gives it.
std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string first;
  in >> first;
  return first;
}

// The medians of the rounds and the ratios of the agent to the others (above 1: the agent is
// faster).
void report(benchmark::State& state, std::string_view label, double mib, const std::vector<double>& raw, const std::vector<double>& agent,
            const std::vector<double>& scp) {
  if (raw.empty() || agent.empty()) return;
  // Each round's ratios too: the goals hold in every run, not only in the medians.
  for (std::size_t i = 0; i < agent.size() && i < raw.size(); ++i) {
    std::string line = fmt::format("{} round {}: raw {:.3f} s, agent {:.3f} s, agent_vs_raw {:.2f}", label, i + 1,
                                   raw[i], agent[i], raw[i] / agent[i]);
    if (i < scp.size()) line += fmt::format(", scp {:.3f} s, agent_vs_scp {:.2f}", scp[i], scp[i] / agent[i]);
    std::fprintf(stderr, "%s, load %s\n", line.c_str(), load_average().c_str());
  }
  state.counters["raw_MiB_per_s"] = mib / median(raw);
  state.counters["agent_MiB_per_s"] = mib / median(agent);
  state.counters["agent_vs_raw"] = median(raw) / median(agent);
  state.counters["agent_vs_raw_worst"] =
      *std::min_element(raw.begin(), raw.end()) / *std::max_element(agent.begin(), agent.end());
  if (!scp.empty()) {
    state.counters["scp_MiB_per_s"] = mib / median(scp);
    state.counters["agent_vs_scp"] = median(scp) / median(agent);
  }
  state.counters["rounds"] = static_cast<double>(agent.size());
}

struct Folder {
  fs::path path = bench_folder();
  Folder() {
    fs::remove_all(path);
    fs::create_directories(path / "in");
  }
  ~Folder() { fs::remove_all(path); }
};

void BM_ChunkedUploadOverTls(benchmark::State& state) {
  Folder folder;
  DevServer server;
  if (!start_server(server)) {
    state.SkipWithError("dev-server not found beside the benchmarks (build it with the tests)");
    return;
  }
  // Argument: MiB per transfer (128, the cap, for the memory figure).
  const std::size_t kSize = static_cast<std::size_t>(state.range(0)) << 20;
  const fs::path source = folder.path / "source.bin";
  write_pattern_file(source, kSize);
  const std::string upload = ":upload s1 " + source.string() + " " + (folder.path / "in").string();
  const Scp scp;
  std::vector<double> raw_seconds, agent_seconds, scp_seconds;
  long idle_kib = 0, peak_kib = 0;
  for (auto _ : state) {
    for (int round = 0; round < rounds(); ++round) {
      {
        RawClient raw;
        const std::size_t before = server.count();
        if (!raw.connect(server)) {
          state.SkipWithError("raw client could not connect");
          return;
        }
        server.wait_for(" connected", before);  // typed lines reach only registered connections
        const auto start = Clock::now();
        server.type(upload);
        raw.read_until("\"file_transfer_end\"");
        raw_seconds.push_back(seconds_since(start));
      }
      AgentSession agent;
      agent.start(server);
      // The first round passes 1 GiB as eight transfers at the cap, for the memory figures.
      const int transfers = round == 0 ? 8 : 1;
      if (round == 0) idle_kib = resident_kib();
      PeakSampler peak;
      const auto start = Clock::now();
      std::size_t from = server.count();
      for (int i = 0; i < transfers; ++i) {
        server.type(upload);
        long at = server.wait_for("\"file_transfer_result\"", from);
        if (at < 0 || server.line(at).find("\"success\":true") == std::string::npos) {
          state.SkipWithError("an upload did not succeed");
          break;
        }
        from = static_cast<std::size_t>(at) + 1;
        if (i == 0) agent_seconds.push_back(seconds_since(start));
      }
      if (round == 0) peak_kib = peak.finish();
      agent.stop(server);
      if (scp.wanted()) {
        const double took = scp.copy(source.string(), scp.remote(folder.path / "in" / "scp-copy.bin"));
        if (took < 0) {
          state.SkipWithError("scp failed");
          return;
        }
        scp_seconds.push_back(took);
      }
    }
  }
  report(state, "upload", static_cast<double>(kSize) / 1048576.0, raw_seconds, agent_seconds, scp_seconds);
  state.counters["rss_idle_kib"] = static_cast<double>(idle_kib);
  state.counters["rss_peak_during_eight_kib"] = static_cast<double>(peak_kib);
}
BENCHMARK(BM_ChunkedUploadOverTls)->Arg(8)->Arg(128)->Unit(benchmark::kSecond)->Iterations(1);

void BM_DownloadOverTls(benchmark::State& state) {
  Folder folder;
  DevServer server;
  if (!start_server(server)) {
    state.SkipWithError("dev-server not found beside the benchmarks (build it with the tests)");
    return;
  }
  constexpr std::size_t kSize = 50u << 20;
  const fs::path source = folder.path / "download.bin";
  write_pattern_file(source, kSize);
  // The same chunk messages the agent sends, built beforehand, then a marker.
  std::vector<std::string> texts;
  {
    std::ifstream in(source, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), {}};
    for (std::size_t at = 0, seq = 0; at < bytes.size(); at += 49'152, ++seq) {
      AgentMessage chunk = agent_msg::FileDownloadChunk{"bench-device", "s1", "raw", static_cast<uint32_t>(seq),
                                                        wire::base64_encode(std::string_view(bytes).substr(at, 49'152)),
                                                        Envelope::now()};
      texts.push_back(encode_agent_message(chunk));
    }
    AgentMessage marker = agent_msg::FileDownloadEnd{"bench-device", "s1", "raw", true, "raw done", Envelope::now()};
    texts.push_back(encode_agent_message(marker));
  }
  const Scp scp;
  std::vector<double> raw_seconds, agent_seconds, scp_seconds;
  long idle_kib = 0, peak_kib = 0;
  for (auto _ : state) {
    for (int round = 0; round < rounds(); ++round) {
      {
        RawClient raw;
        if (!raw.connect(server)) {
          state.SkipWithError("raw client could not connect");
          return;
        }
        const std::size_t from = server.count();
        const auto start = Clock::now();
        raw.write_all(texts);
        server.wait_for("raw done", from);
        raw_seconds.push_back(seconds_since(start));
      }
      // The plain run's buffers go back to the system first, so the idle figure is the agent's own.
      ::malloc_trim(0);
      AgentSession agent;
      agent.start(server);
      if (round == 0) idle_kib = resident_kib();
      PeakSampler peak;
      const std::size_t from = server.count();
      const auto start = Clock::now();
      server.type(R"({"type":"file_download_request","session_id":"s1","remote_path":")" + source.string() + R"("})");
      server.wait_for("\"file_download_result\"", from);
      agent_seconds.push_back(seconds_since(start));
      if (round == 0) peak_kib = peak.finish();
      agent.stop(server);
      if (scp.wanted()) {
        const fs::path copy = folder.path / "scp-copy.bin";
        const double took = scp.copy(scp.remote(source), copy.string());
        fs::remove(copy);
        if (took < 0) {
          state.SkipWithError("scp failed");
          return;
        }
        scp_seconds.push_back(took);
      }
    }
  }
  report(state, "download", static_cast<double>(kSize) / 1048576.0, raw_seconds, agent_seconds, scp_seconds);
  state.counters["rss_idle_kib"] = static_cast<double>(idle_kib);
  state.counters["rss_peak_kib"] = static_cast<double>(peak_kib);
}
BENCHMARK(BM_DownloadOverTls)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
