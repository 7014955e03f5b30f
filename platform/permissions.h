#pragma once

// The privacy grants of this process as the operating system sees them, and the screen-capture
// facts that depend on them. Each answer is about the calling process in its own login session:
// inside the root daemon they say nothing about the console user's grants, which is why the
// desktop helper asks them on its behalf.
//
// Callable from any thread. Every call asks afresh; nothing is cached here.

#include <cstdint>
#include <string_view>

#include "shared/error.h"

namespace jorv::platform {

// What the agent tells the user when a grant is missing, wherever it finds that out.
inline constexpr std::string_view kScreenRecordingRefusalText =
    "macOS Screen Recording permission is not granted to Jorv Agent. Open System Settings → Privacy & Security → "
    "Screen Recording and enable Jorv Agent, then restart the LaunchDaemon with `sudo launchctl kickstart -k "
    "system/com.jorv.agent`.";
inline constexpr std::string_view kAccessibilityRefusalText =
    "macOS Accessibility permission is not granted to Jorv Agent. Open System Settings → Privacy & Security → "
    "Accessibility (and Input Monitoring) and enable Jorv Agent, then restart the LaunchDaemon with `sudo launchctl "
    "kickstart -k system/com.jorv.agent`.";

// Whether this process is trusted to post input events and read accessibility data.
bool accessibility_trusted();

// The screen-capture preflight check, looked up at run time because older systems lack it.
// `available` false: the function does not exist on this system; `granted` is then false too.
struct ScreenCapturePreflight {
  bool available = false;
  bool granted = false;
};
ScreenCapturePreflight preflight_screen_capture_access();

// Whether the system's one-shot screen-capture permission request exists on this system.
bool screen_capture_request_available();
// Raises the system's permission request (its outcome arrives later, as a grant in settings).
// Does nothing when the request is not available.
void request_screen_capture_access();

// The number of displays in freshly fetched shareable content. The fetch waits at most 5 s for
// the system; an error carries the system's own text, or
// "shareable content completion handler did not respond within 5s".
Result<uint32_t> shareable_content_display_count();

}  // namespace jorv::platform
