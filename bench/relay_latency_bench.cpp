// Latency of the relay through real processes: from the moment the stand-in screen draws a picture
// (the start of the 1/30 s tick written into its frame-number strip) to its `remote_desktop_frame`
// leaving the daemon's line relay for the server's outbound queue. The daemon's session task runs
// here; the helper is the real `remote-helper` started as the console user (`nobody` under root)
// against a 1920x1080 stand-in screen, unscaled, at the relay's 30 frames a second.
//
//   build/rel/bench/relay_latency_bench build/rel/agent/jorv-agent [frames]
//
// Prints p50, p95 and the largest latency in milliseconds.

#include <turbojpeg.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "agent/remote/daemon/helper_session.h"
#include "platform/turbojpeg_library.h"
#include "platform/standin/frame_strip.h"
#include "shared/wire/base64.h"

namespace {

using namespace jorv;
namespace asio = boost::asio;

#define JORV_JPEG_DECODER_FUNCTIONS(X) X(tjInitDecompress) X(tjDecompress2)
struct TurboJpegDecoder {
  JORV_JPEG_DECODER_FUNCTIONS(JORV_RUNTIME_MEMBER)
};
constexpr auto kDecoderSymbols = JORV_RUNTIME_SYMBOLS(TurboJpegDecoder, JORV_JPEG_DECODER_FUNCTIONS);

double now_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PATH-TO-jorv-agent [frames]\n", argv[0]);
    return 2;
  }
  const int wanted = argc > 2 ? std::atoi(argv[2]) : 300;
  auto decoder = platform::runtime::load_library(platform::media::kTurboJpegLabel, platform::media::kTurboJpegSoname,
                                               kDecoderSymbols);
  if (!decoder) {
    std::fprintf(stderr, "%s\n", decoder.error().full().c_str());
    return 1;
  }
  tjhandle tj = decoder->tjInitDecompress();

  char dir_template[] = "/tmp/jorv-latency-XXXXXX";
  const std::string dir = ::mkdtemp(dir_template);
  ::chmod(dir.c_str(), 0755);
  const std::string fixture = dir + "/fixture";
  if (FILE* f = std::fopen(fixture.c_str(), "w")) {
    std::fputs("screen_recording=1\naccessibility=1\n", f);
    std::fclose(f);
  }
  ::setenv("JORV_STANDIN_FIXTURE", fixture.c_str(), 1);
  ::setenv("JORV_STANDIN_DISPLAYS", "1920x1080", 1);
  if (::geteuid() == 0) ::setenv("JORV_STANDIN_CONSOLE_USER", "nobody", 1);
  else if (const char* user = std::getenv("USER")) ::setenv("JORV_STANDIN_CONSOLE_USER", user, 1);

  asio::io_context io;
  asio::thread_pool pool(2);
  auto [tx, rx] = async::make_bounded_queue<AgentMessage>(64);
  HelperSessionRegistry registry{std::make_shared<std::atomic<bool>>(false), std::make_shared<HelperMap>(),
                                 std::make_shared<PendingCloseMap>(), std::make_shared<PendingIceMap>()};
  RemoteHelperContext ctx;
  ctx.launch.executable = argv[1];
  ctx.launch.log_path = dir + "/no-log";
  ctx.pool = pool.get_executor();
  ctx.timings.state_poll = std::chrono::hours(1);

  std::vector<double> latencies;
  std::vector<uint8_t> rgb;
  std::string failure;
  asio::co_spawn(
      io,
      [&, out = std::move(tx), in = std::move(rx)]() mutable -> asio::awaitable<void> {
        HelperSessionInputs inputs{"bench-device", std::move(out), registry, ctx};
        co_await run_relay_session_via_helper(std::move(inputs), "bench", 1920, 1080, 30, std::nullopt,
                                              std::nullopt);
        int seen = 0;
        while (static_cast<int>(latencies.size()) < wanted) {
          auto m = co_await in.receive();
          if (!m) break;
          const double arrived = now_ms();
          if (auto* closed = std::get_if<agent_msg::RemoteDesktopClosed>(&*m)) {
            failure = closed->detail.value_or("closed");
            break;
          }
          auto* frame = std::get_if<agent_msg::RemoteDesktopFrame>(&*m);
          if (frame == nullptr || ++seen <= 5) continue;  // the first pictures carry the start-up
          auto jpeg = wire::base64_decode(frame->data_base64);
          if (!jpeg) continue;
          rgb.resize(std::size_t{frame->width} * frame->height * 3);
          if (decoder->tjDecompress2(tj, jpeg->data(), jpeg->size(), rgb.data(), static_cast<int>(frame->width), 0,
                                     static_cast<int>(frame->height), TJPF_RGB, 0) != 0) {
            continue;
          }
          auto tick = platform::standin::read_frame_strip(
              {rgb.data(), frame->width, frame->height, std::size_t{frame->width} * 3, 3});
          if (!tick) continue;
          const double drawn = static_cast<double>(*tick) * 1000.0 / platform::standin::kTicksPerSecond;
          // The strip's tick wraps at 2^32 ticks; the clock here reads the same count.
          const double period = 4294967296.0 * 1000.0 / platform::standin::kTicksPerSecond;
          latencies.push_back(std::fmod(arrived - drawn + period, period));
        }
        // Ending the registry's share kills the helper's group.
        auto map = co_await registry.helpers->lock();
        map->clear();
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  io.run_for(std::chrono::seconds(120));
  std::filesystem::remove_all(dir);
  if (latencies.empty()) {
    std::fprintf(stderr, "no frames measured%s%s\n", failure.empty() ? "" : ": ", failure.c_str());
    return 1;
  }
  std::sort(latencies.begin(), latencies.end());
  auto at = [&](double q) { return latencies[static_cast<std::size_t>(q * static_cast<double>(latencies.size() - 1))]; };
  std::printf("relay latency, synthetic 1920x1080 picture drawn -> remote_desktop_frame leaving the daemon's relay\n");
  std::printf("frames %zu  p50 %.1f ms  p95 %.1f ms  max %.1f ms\n", latencies.size(), at(0.5), at(0.95),
              latencies.back());
  return 0;
}
