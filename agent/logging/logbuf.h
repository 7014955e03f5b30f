#pragma once

// The in-memory ring of the last formatted log lines, so an operator can fetch a daemon's recent
// log remotely. One per process (`log_buffer()`); any thread may write or snapshot it. Its lock is
// held only for one eviction and append, or for the copy of a snapshot.

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/wire/timestamp.h"

namespace jorv {

class LogBuffer {
 public:
  static constexpr std::size_t kCapacity = 4000;
  using Clock = std::function<wire::Timestamp()>;

  // The clock is read once per stored line; tests pass a fixed one.
  explicit LogBuffer(std::size_t capacity = kCapacity, Clock clock = &wire::Timestamp::now);

  // Stores one formatted event: decoded lossily as UTF-8, split into lines at "\n" (a "\r\n" ending
  // loses both), empty lines skipped, the oldest line evicted once the ring is full.
  void write(std::string_view bytes);

  // "<stored time> <line>" for every line stored strictly after `since` (all when absent), oldest
  // first; the time is RFC 3339 with "+00:00" and 0, 3, 6 or 9 fraction digits.
  std::vector<std::string> snapshot(std::optional<wire::Timestamp> since = std::nullopt) const;

  std::size_t size() const;

 private:
  struct Entry {
    std::string line;
    wire::Timestamp time;
  };
  void push_locked(std::string line, wire::Timestamp time);

  mutable std::mutex mu_;
  std::vector<Entry> slots_;  // a fixed ring: reserved once, never reallocated
  std::size_t head_ = 0;      // index of the oldest entry
  std::size_t count_ = 0;
  Clock clock_;
};

// The process-wide ring, created on first use.
LogBuffer& log_buffer();

// The ring output of the logging pipeline; it keeps no state of its own.
struct LogBufWriter {
  void write(std::string_view bytes) const { log_buffer().write(bytes); }
};

// Snapshot of the process-wide ring.
std::vector<std::string> snapshot_log_lines(std::optional<wire::Timestamp> since = std::nullopt);

// RFC 3339 with a numeric zero offset and the shortest of 0, 3, 6 or 9 fraction digits.
std::string format_snapshot_time(wire::Timestamp t);

}  // namespace jorv
