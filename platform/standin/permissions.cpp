/*
 * Answers the permission questions from the fixture, consulted again on each call, so a newly set
 * fixture takes effect at once. Raising a request only adds to a counter and grants nothing.
 */
#include "platform/permissions.h"

#include "platform/screen_capture.h"

#include "platform/standin/fixture.h"

namespace jorv::platform {

bool accessibility_trusted() { return standin::current_fixture().accessibility; }

ScreenCapturePreflight preflight_screen_capture_access() {
  // One copy serves both fields, so they come from the same fixture even if another thread
  // replaces it.
  standin::Fixture f = standin::current_fixture();
  if (!f.preflight_available) return {};
  return {.available = true, .granted = f.screen_recording};
}

bool screen_capture_request_available() { return standin::current_fixture().request_available; }

void request_screen_capture_access() {
  if (standin::current_fixture().request_available) standin::note_screen_capture_request();
}

// The screen's own displays, so the probe never counts other displays than capture shows.
Result<uint32_t> shareable_content_display_count() {
  auto content = fetch_shareable_content();
  // A refusal or fetch error is passed on, not counted as zero displays.
  if (!content) return fail(std::move(content.error()));
  return static_cast<uint32_t>(content->size());
}

}  // namespace jorv::platform
