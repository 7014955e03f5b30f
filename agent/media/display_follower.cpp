// The display a stream captures: chosen at the start, then followed with retries.

#include "agent/media/display_follower.h"

#include <fmt/format.h>

#include "agent/logging/log.h"
#include "agent/media/media_timings.h"

namespace jorv::media {

using log::kv;

// Picks a stream's first display, then carries out later switch requests without sleeping between
// retries. The start keeps the first display unless the source reports a move to the requested
// one. After that, `follow` takes the newest request into `pending_` and makes at most one
// `select_display` attempt a call, so the loop must keep calling it for retries to happen.
// `displays` must not be empty, because its front is read unconditionally.
DisplayInfo select_start_display(CaptureSource& source, const std::vector<DisplayInfo>& displays,
                                 std::optional<uint32_t> requested, const DisplayFollowTexts& texts,
                                 std::string_view session_id) {
  DisplayInfo current = displays.front();
  if (!requested || *requested == current.id) return current;
  auto selected = source.select_display(*requested);
  if (!selected) {
    log::warn(texts.target, texts.start_select_failed,
              {kv("session_id", session_id), kv("requested_display_id", *requested),
               kv("error", selected.error().full())});
  } else if (!*selected) {
    log::warn(texts.target, texts.start_not_found,
              {kv("session_id", session_id), kv("requested_display_id", *requested)});
  } else {
    for (const DisplayInfo& d : displays) {
      if (d.id == *requested) current = d;
    }
  }
  return current;
}

DisplayFollower::Step DisplayFollower::follow(CaptureSource& source, RelayClock& clock, std::string_view session_id) {
  // Closing the cell only ends new requests; a switch already pending is still tried below.
  if (!requests_.closed()) {
    const auto latest = requests_.get_versioned();
    if (latest.version > seen_) {
      seen_ = latest.version;
      const auto now = clock.now();
      // The first attempt is due at once, so this same call makes it.
      pending_ = Pending{latest.value, now, now + media_timings().display_switch_window};
    }
  }
  const auto now = clock.now();
  if (!pending_ || now < pending_->next_attempt) return {};
  const uint32_t id = pending_->display_id;
  auto switched = source.select_display(id);
  if (switched) {
    pending_.reset();
    // False means nothing changed, so the request ends here, neither retried nor reported.
    if (!*switched) return {};
    return {id, std::nullopt};
  }
  const std::string error = switched.error().full();
  // Checked only after a failure: an attempt made past the deadline can still succeed.
  if (now >= pending_->deadline) {
    log::warn(texts_.target, texts_.giving_up, {kv("session_id", session_id), kv("error", error), kv("display_id", id)});
    pending_.reset();
    return {std::nullopt, fmt::format("Could not switch to the selected monitor: {}", error)};
  }
  pending_->next_attempt = now + media_timings().display_switch_retry;
  log::debug(texts_.target, texts_.will_retry, {kv("session_id", session_id), kv("error", error), kv("display_id", id)});
  return {};
}

}  // namespace jorv::media
