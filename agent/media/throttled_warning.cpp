// A warning given at most once per interval.

#include "agent/media/throttled_warning.h"

namespace jorv::media {

void ThrottledWarning::log(time_point now, std::chrono::steady_clock::duration interval, std::string_view target,
                           std::string_view text, std::string_view repeat_text,
                           std::initializer_list<log::Field> fields) {
  if (last_ && now - *last_ < interval) {
    log::debug(target, repeat_text, fields);
    return;
  }
  log::warn(target, text, fields);
  last_ = now;
}

}  // namespace jorv::media
