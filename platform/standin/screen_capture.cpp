// The stand-in screen: synthetic displays and a stream thread that draws a moving picture at 30
// frames per second into the caller's delivery function, as ScreenCaptureKit would deliver them.
// The displays and the picture follow the variables of platform/standin/settings.h; the shareable
// content follows the fixture (platform/standin/fixture.h): refused without `screen_recording=1`,
// failing with `fetch_error` when set.

#include "platform/screen_capture.h"

#include <pwd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "platform/standin/fixture.h"
#include "platform/standin/frame_strip.h"
#include "platform/standin/settings.h"

namespace jorv::platform {
namespace {

using standin::kBlackEnv;
using standin::kConsoleUserEnv;
using standin::kDisplaysEnv;
using standin::kStillEnv;
constexpr ScreenDisplay kDefaultDisplay{1, 1920, 1080};
// What the system answers a process that lacks the Screen Recording grant.
constexpr std::string_view kContentRefused = "The user declined TCCs for application, window, display capture";

std::string env(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v == nullptr ? std::string() : std::string(v);
}

// The stand-in console user exists: an interactive account is named.
bool console_user_present() {
  const std::string name = env(kConsoleUserEnv);
  if (name.empty() || name.front() == '_') return false;
  passwd entry{};
  passwd* found = nullptr;
  std::string buf(16384, '\0');
  if (::getpwnam_r(name.c_str(), &entry, buf.data(), buf.size(), &found) != 0 || found == nullptr) return false;
  return found->pw_uid >= 500;
}

// "WxH[,WxH...]"; entries that do not read as two positive numbers are skipped.
std::vector<ScreenDisplay> parse_displays(std::string_view text) {
  std::vector<ScreenDisplay> out;
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    const std::string item(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    unsigned long w = 0, h = 0;
    char x = 0, rest = 0;
    if (std::sscanf(item.c_str(), "%lu%c%lu%c", &w, &x, &h, &rest) == 3 && x == 'x' && w > 0 && h > 0 &&
        w <= 16384 && h <= 16384) {
      out.push_back({static_cast<uint32_t>(out.size() + 1), static_cast<uint32_t>(w), static_cast<uint32_t>(h)});
    }
  }
  return out;
}

// The one list of displays, for capture and for the capability probe alike.
std::vector<ScreenDisplay> synthetic_displays() {
  const std::string listed = env(kDisplaysEnv);
  if (!listed.empty()) return parse_displays(listed);
  if (const auto counted = standin::current_fixture().displays) {
    std::vector<ScreenDisplay> out;
    for (uint32_t id = 1; id <= *counted; ++id) out.push_back({id, kDefaultDisplay.width, kDefaultDisplay.height});
    return out;
  }
  if (console_user_present()) return {kDefaultDisplay};
  return {};
}

class SyntheticStream final : public ScreenStream {
 public:
  SyntheticStream(ScreenDisplay display, FrameDelivery deliver) : display_(display), deliver_(std::move(deliver)) {
    black_ = env(kBlackEnv) == "1";
    still_ = env(kStillEnv) == "1";
    thread_ = std::thread([this] { run(); });
  }
  ~SyntheticStream() override { stop(); }

  void stop() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }

 private:
  void run() {
    using clock = std::chrono::steady_clock;  // CLOCK_MONOTONIC, the strip's clock
    constexpr auto kTick = std::chrono::nanoseconds(1'000'000'000 / standin::kTicksPerSecond);
    std::vector<uint8_t> pixels(std::size_t{display_.width} * display_.height * 4);
    uint32_t last_tick = standin::monotonic_tick() - 1;
    for (;;) {
      uint32_t tick = standin::monotonic_tick();
      if (tick == last_tick) {
        const auto next = clock::time_point(kTick * (clock::now().time_since_epoch() / kTick + 1));
        std::unique_lock lock(mutex_);
        if (wake_.wait_until(lock, next, [this] { return stopping_; })) return;
        continue;
      }
      {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
      }
      last_tick = tick;
      standin::draw_standin_picture(pixels.data(), display_.width, display_.height, tick, black_);
      deliver_(PixelBuffer{pixels.data(), display_.width, display_.height, std::size_t{display_.width} * 4});
      if (still_) {
        // Nothing changes on the screen, so nothing more is delivered.
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return stopping_; });
        return;
      }
    }
  }

  ScreenDisplay display_;
  FrameDelivery deliver_;
  bool black_ = false;
  bool still_ = false;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace

Result<std::vector<ScreenDisplay>> fetch_shareable_content() {
  standin::Fixture f = standin::current_fixture();
  if (f.fetch_error) return fail(Error(*f.fetch_error));
  if (!f.screen_recording) return fail(Error(std::string(kContentRefused)));
  return synthetic_displays();
}

DisplayBounds display_bounds(uint32_t display_id) {
  double x = 0;
  for (const ScreenDisplay& d : synthetic_displays()) {
    if (d.id == display_id) return {x, 0, static_cast<double>(d.width), static_cast<double>(d.height)};
    x += d.width;
  }
  return {};
}

uint32_t main_display_id() { return 1; }

Result<std::unique_ptr<ScreenStream>> start_screen_stream(const ScreenDisplay& display, FrameDelivery deliver) {
  if (display.width == 0 || display.height == 0) return fail("startCapture failed: the display has no size");
  return std::unique_ptr<ScreenStream>(std::make_unique<SyntheticStream>(display, std::move(deliver)));
}

}  // namespace jorv::platform
