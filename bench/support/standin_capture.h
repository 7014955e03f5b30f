#pragma once

// The capture side of a screen stream for benchmarks: the stand-in screen's pictures at 1920x1080,
// a capture source whose pictures arrive in the newest-frame slot as the capture stream delivers
// them, a feeder thread that stays one picture ahead of the stream, and a clock that never paces.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/media/capture_backend.h"
#include "agent/media/frame_slot.h"
#include "agent/media/relay_stream.h"
#include "platform/standin/frame_strip.h"

namespace jorv::bench {

inline constexpr uint32_t kWidth = 1920;
inline constexpr uint32_t kHeight = 1080;
inline constexpr int kPictures = 8;  // distinct pictures in turn, so no duplicate is skipped

// The stand-in screen's pictures of consecutive ticks, as the stream delivers them (BGRA).
inline const std::vector<std::vector<uint8_t>>& bgra_pictures() {
  static const auto pictures = [] {
    std::vector<std::vector<uint8_t>> out(kPictures, std::vector<uint8_t>(std::size_t{kWidth} * kHeight * 4));
    for (int i = 0; i < kPictures; ++i) platform::standin::draw_standin_picture(out[i].data(), kWidth, kHeight, 1000 + i);
    return out;
  }();
  return pictures;
}

class SlotSource final : public media::CaptureSource {
 public:
  const std::vector<DisplayInfo>& displays() const override { return displays_; }
  const std::optional<std::string>& open_error() const override { return error_; }
  Result<std::optional<media::CapturedFrame>> next_frame() override {
    auto frame = slot.take(std::chrono::seconds(1));
    {
      std::lock_guard lock(mutex);
      ++taken;
    }
    taken_changed.notify_one();
    return frame;
  }
  Result<bool> select_display(uint32_t) override { return false; }
  void recycle(media::CapturedFrame frame) override { slot.recycle(std::move(frame.data)); }

  // Picture `index` (in turn) into the slot, converted as the capture delivery does.
  void deliver(int index) {
    const auto& picture = bgra_pictures()[index % kPictures];
    media::deliver_pixel_buffer(slot, {picture.data(), kWidth, kHeight, std::size_t{kWidth} * 4});
  }

  media::LatestFrameSlot slot;
  std::mutex mutex;
  std::condition_variable taken_changed;
  uint64_t taken = 0;

 private:
  std::vector<DisplayInfo> displays_{{1, "Display 1", kWidth, kHeight, 0, 0, true}};
  std::optional<std::string> error_;
};

// Delivers pictures on a thread of its own, one ahead of the stream, as the capture stream does in
// the agent; stops and joins when destroyed.
class PictureFeeder {
 public:
  explicit PictureFeeder(SlotSource& source) : source_(source), thread_([this] { run(); }) {}
  ~PictureFeeder() {
    stop_.store(true);
    source_.taken_changed.notify_all();
    thread_.join();
  }

 private:
  void run() {
    for (int i = 0; !stop_.load(); ++i) {
      // Counted before the delivery: a take that lands between the two would otherwise go unseen
      // and leave the stream waiting out its one-second take for the next picture.
      uint64_t seen = 0;
      {
        std::lock_guard lock(source_.mutex);
        seen = source_.taken;
      }
      source_.deliver(i);
      std::unique_lock lock(source_.mutex);
      source_.taken_changed.wait(lock, [&] { return source_.taken > seen || stop_.load(); });
    }
  }

  SlotSource& source_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class NoPacing final : public media::RelayClock {
 public:
  time_point now() override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::steady_clock::duration) override {}
};

}  // namespace jorv::bench
