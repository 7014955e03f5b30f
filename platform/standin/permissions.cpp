#include "platform/permissions.h"

#include "platform/standin/fixture.h"

namespace jorv::platform {

bool accessibility_trusted() { return standin::current_fixture().accessibility; }

ScreenCapturePreflight preflight_screen_capture_access() {
  standin::Fixture f = standin::current_fixture();
  if (!f.preflight_available) return {};
  return {.available = true, .granted = f.screen_recording};
}

bool screen_capture_request_available() { return standin::current_fixture().request_available; }

void request_screen_capture_access() {
  if (standin::current_fixture().request_available) standin::note_screen_capture_request();
}

Result<uint32_t> shareable_content_display_count() {
  standin::Fixture f = standin::current_fixture();
  if (f.fetch_error) return fail(Error(*f.fetch_error));
  // The system refuses shareable content to a process without the Screen Recording grant.
  if (!f.screen_recording) return fail("The user declined TCCs for application, window, display capture");
  return f.displays;
}

}  // namespace jorv::platform
