#pragma once

// What the stand-in platform answers in place of the operating system's privacy and capture
// services. Tests set it in-process; a child process of a test (a desktop helper started through
// the launcher) reads it once from the file named by JORV_STANDIN_FIXTURE (settings.h), whose
// lines are `key=value`:
//
//   accessibility=1        screen_recording=1      displays=2
//   preflight=missing      request=missing         fetch_error=some text
//
// Booleans are 1/0 or true/false; `preflight` and `request` also take `missing` (the function
// does not exist on this system). Unknown keys are ignored. Safe from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace jorv::platform::standin {

struct Fixture {
  bool accessibility = false;
  bool screen_recording = false;  // the preflight answer; shareable content is refused without it
  bool preflight_available = true;
  bool request_available = true;
  // How many full-HD displays the screen shows when JORV_STANDIN_DISPLAYS lists none; unset: one
  // when a console user is set, none otherwise (settings.h).
  std::optional<uint32_t> displays;
  std::optional<std::string> fetch_error;  // set: fetching shareable content fails with this text
  bool operator==(const Fixture&) const = default;
};

// Parses the file form above; lines it cannot read are skipped.
Fixture parse_fixture(std::string_view text);

Fixture current_fixture();
void set_fixture(const Fixture& fixture);
// Back to what the environment (or the defaults: nothing granted, the screen's own displays) says.
void reset_fixture();

// Bookkeeping of the stand-in's own implementations.
void note_screen_capture_request();
void note_app_nap_activity(int delta);

// How often the permission request was raised in this process.
uint32_t screen_capture_requests();
// App-Nap activities currently held in this process.
uint32_t app_nap_activities();

}  // namespace jorv::platform::standin
