#pragma once

// The display a stream captures: the one the request named, at the start, and then whichever the
// viewer asks for while the stream runs. A switch that fails is tried again every
// MediaTimings::display_switch_retry until MediaTimings::display_switch_window has passed since it
// was asked for, then given up once with a warning the operator sees; a newer request replaces a
// pending one and restarts the window. Used by the stream loop's own thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/async/watch.h"
#include "agent/media/capture_backend.h"
#include "agent/media/stream_clock.h"

namespace jorv::media {

// The `remote_desktop_diagnostic` of a switch given up: its message is the follower's text.
inline constexpr std::string_view kDisplaySwitchFailedCode = "display_switch_failed";
inline constexpr std::string_view kDisplaySwitchFailedSeverity = "warning";

// One stream's log texts.
struct DisplayFollowTexts {
  std::string_view target;
  std::string_view start_select_failed;  // WARN: selecting the requested display failed at the start
  std::string_view start_not_found;      // WARN: the requested display is not there at the start
  std::string_view will_retry;           // DEBUG: a switch failed inside its window
  std::string_view giving_up;            // WARN: a switch failed once its window had passed
};

// The display a session starts on: the first of `displays`, or the requested one when `source`
// could select it.
DisplayInfo select_start_display(CaptureSource& source, const std::vector<DisplayInfo>& displays,
                                 std::optional<uint32_t> requested, const DisplayFollowTexts& texts,
                                 std::string_view session_id);

class DisplayFollower {
 public:
  // The first value of `requests` (version 0) counts as seen: the start has chosen for it.
  DisplayFollower(async::WatchCell<uint32_t> requests, DisplayFollowTexts texts)
      : requests_(std::move(requests)), texts_(texts) {}

  struct Step {
    std::optional<uint32_t> switched_to;  // `source` now captures this display
    std::optional<std::string> gave_up;   // "Could not switch to the selected monitor: {error}"
  };
  // Takes a new request, then tries the pending switch when its time has come.
  Step follow(CaptureSource& source, RelayClock& clock, std::string_view session_id);

 private:
  struct Pending {
    uint32_t display_id;
    RelayClock::time_point next_attempt;
    RelayClock::time_point deadline;
  };
  async::WatchCell<uint32_t> requests_;
  DisplayFollowTexts texts_;
  uint64_t seen_ = 0;
  std::optional<Pending> pending_;
};

}  // namespace jorv::media
