#pragma once

// Turns periodic observations of the console session's state into operator diagnostics: one when
// the state changes, and a reminder at a fixed rate while a non-interactive state persists.
//
// The tracker belongs to one diagnostics forwarder (one task); only `shared_state()` is handed to
// another task, which reads it.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

namespace jorv {

enum class ConsoleSessionState : uint8_t { Interactive, Locked, SecureDesktop, NoUser };

// "Interactive", "Locked", "SecureDesktop", "NoUser".
std::string_view debug_name(ConsoleSessionState state);

struct SessionDiagnostic {
  std::string_view code;
  std::string_view severity;
  std::string_view message;
  bool operator==(const SessionDiagnostic&) const = default;
};

// The last observed state, readable by another task.
class SharedSessionState {
 public:
  ConsoleSessionState load() const {
    std::lock_guard lock(mu_);
    return state_;
  }
  void store(ConsoleSessionState state) {
    std::lock_guard lock(mu_);
    state_ = state;
  }

 private:
  mutable std::mutex mu_;
  ConsoleSessionState state_ = ConsoleSessionState::Interactive;
};

class SessionStateTracker {
 public:
  // A reminder every `reminder_interval_secs / poll_interval_secs` repeated observations (at
  // least 1); 5 when the poll interval is 0.
  SessionStateTracker(uint32_t poll_interval_secs, uint32_t reminder_interval_secs);

  // Records the observation; at most one diagnostic comes back.
  std::optional<SessionDiagnostic> observe(ConsoleSessionState state);

  std::shared_ptr<SharedSessionState> shared_state() const { return shared_; }
  uint32_t reminder_after() const { return reminder_after_; }

 private:
  std::shared_ptr<SharedSessionState> shared_ = std::make_shared<SharedSessionState>();
  uint32_t repeat_count_ = 0;
  uint32_t reminder_after_;
  ConsoleSessionState last_state_ = ConsoleSessionState::Interactive;
};

}  // namespace jorv
