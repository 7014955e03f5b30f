// Console-session diagnostics: one report when the state changes, none while it stays.

#include "agent/desktop/session_state.h"

#include <algorithm>
#include <array>
#include <limits>

namespace jorv {
namespace {

// Turns each observed session state into at most one diagnostic, its texts taken from a table
// indexed by the state's enum value, so the rows must keep the enum's order. An observation is
// first published to the shared holder for the other task, then compared with the last one. A
// change reports at once and restarts the repeat count, while a repeated non-interactive state
// only counts towards the next reminder.
struct StateTexts {
  std::string_view debug;
  std::string_view code;
  std::string_view severity;
  std::string_view change;
  std::string_view reminder;
};

constexpr std::array<StateTexts, 4> kStates{{
    {"Interactive", "session.interactive", "info", "Remote desktop is active", ""},
    {"Locked", "session.locked", "warning", "Remote workstation is locked", "Remote workstation is still locked"},
    {"SecureDesktop", "session.secure_desktop", "warning",
     "Remote workstation is showing a UAC / secure desktop prompt",
     "Remote workstation is still showing a UAC / secure desktop prompt"},
    {"NoUser", "session.no_user", "warning", "No interactive user is signed in on the remote workstation",
     "Still no interactive user is signed in on the remote workstation"},
}};

const StateTexts& texts(ConsoleSessionState s) { return kStates[static_cast<std::size_t>(s)]; }

}  // namespace

std::string_view debug_name(ConsoleSessionState state) { return texts(state).debug; }

// Integer division: polling every 10 s with a 60 s reminder gives 6 repeats, while 60 s with 10 s
// gives 0, raised to 1.
SessionStateTracker::SessionStateTracker(uint32_t poll_interval_secs, uint32_t reminder_interval_secs)
    : reminder_after_(poll_interval_secs == 0 ? 5 : std::max<uint32_t>(1, reminder_interval_secs / poll_interval_secs)) {}

std::optional<SessionDiagnostic> SessionStateTracker::observe(ConsoleSessionState state) {
  shared_->store(state);
  const StateTexts& t = texts(state);
  // The tracker starts out Interactive, so a first observation of Interactive reports nothing.
  if (state != last_state_) {
    last_state_ = state;
    repeat_count_ = 0;
    return SessionDiagnostic{t.code, t.severity, t.change};
  }
  if (state == ConsoleSessionState::Interactive) return std::nullopt;
  if (repeat_count_ < std::numeric_limits<uint32_t>::max()) ++repeat_count_;
  if (repeat_count_ >= reminder_after_) {
    repeat_count_ = 0;
    return SessionDiagnostic{t.code, "warning", t.reminder};
  }
  return std::nullopt;
}

}  // namespace jorv
