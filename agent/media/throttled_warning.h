#pragma once

// A warning that a loop would otherwise repeat every frame (a capture that keeps failing, an
// encoder change that keeps being refused): given at most once per interval, the repeats between
// logged at DEBUG. Used by one thread.

#include <chrono>
#include <initializer_list>
#include <optional>
#include <string_view>

#include "agent/logging/log.h"

namespace jorv::media {

class ThrottledWarning {
 public:
  using time_point = std::chrono::steady_clock::time_point;

  // Logs `text` as a warning, unless the last one was less than `interval` before `now`: then
  // `repeat_text` at DEBUG.
  void log(time_point now, std::chrono::steady_clock::duration interval, std::string_view target,
           std::string_view text, std::string_view repeat_text, std::initializer_list<log::Field> fields);

 private:
  std::optional<time_point> last_;
};

}  // namespace jorv::media
