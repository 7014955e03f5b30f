#pragma once

// Keep-awake (the "mouse jiggler" of the wire): while it is on, one long-lived
// `caffeinate -i -m -d -u` keeps the Mac and its display from idling to sleep, and a background
// thread declares user activity (`caffeinate -u -t 1`) every pulse interval. The state lives in
// memory only: a restarted agent starts with keep-awake off.
//
// Threading: `set_mouse_jiggler_enabled` blocks its caller while the programs it starts run; call
// it from the blocking pool. The process-wide state (the flag, the slot holding the caffeinate
// child under a std::mutex, the once-started detached thread "jorv-mouse-jiggler") is created on
// first use and never destroyed, so the thread never touches a destroyed object while the process
// exits. The programs come from platform/system_paths.h (under the stand-in root on this build).

#include <chrono>
#include <optional>
#include <string_view>

#include "shared/error.h"

namespace jorv::jiggler {

inline constexpr std::string_view kCaffeinateProgram = "/usr/bin/caffeinate";

// The jiggler thread's period; tests shorten it through `set_keep_awake_timings`.
struct KeepAwakeTimings {
  std::chrono::steady_clock::duration pulse_interval = std::chrono::seconds(30);
};
// A sleeping thread starts its sleep over with the new interval.
void set_keep_awake_timings(KeepAwakeTimings timings);

// Stores the flag, switches the caffeinate child, pulses at once when enabling and starts the
// thread once. Failures are logged; a thread that cannot start is logged at ERROR and the caller
// goes on.
void set_mouse_jiggler_enabled(bool enabled);

// On: a running child stays; one that has exited is replaced ("start caffeinate: {cause}").
// Off: the child is killed with SIGKILL and reaped ("stop caffeinate: {cause}" when the kill fails).
Result<Unit> set_keep_awake_inhibitor(bool enable);

// `caffeinate -u -t 1`, waited for: "pulse caffeinate: {cause}" or "caffeinate activity pulse
// failed: {status}".
Result<Unit> caffeinate_pulse();

// The pid of the keep-awake child while the slot holds one (for tests and diagnostics).
std::optional<int> keep_awake_child_pid();

}  // namespace jorv::jiggler
