#pragma once

// The in-memory ring of the last formatted log lines, so an operator can fetch a daemon's recent
// log remotely. One per process (`log_buffer()`); any thread may write or snapshot it. Its lock is
// held only for one eviction and append, or for the copy of a snapshot.

#include <cstddef>
#include <deque>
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
  // The lines together never hold more bytes than this, so a snapshot always fits in one message
  // to the server (64 MiB) even if every byte needed a six-byte JSON escape.
  static constexpr std::size_t kMaxBytes = 4 * 1024 * 1024;
  // A longer line is cut, with "… (N bytes)" appended. Fields are cut before they are formatted,
  // so only a line of many long fields, or one written here directly, reaches this.
  static constexpr std::size_t kMaxLineBytes = 64 * 1024;
  using Clock = std::function<wire::Timestamp()>;

  // The clock is read once per stored line; tests pass a fixed one. `max_bytes` (64 at least)
  // bounds the lines' total size; each line keeps at most kMaxLineBytes, or half of `max_bytes`
  // when that is less.
  explicit LogBuffer(std::size_t capacity = kCapacity, Clock clock = &wire::Timestamp::now,
                     std::size_t max_bytes = kMaxBytes);

  // Stores one formatted event: decoded lossily as UTF-8, split into lines at "\n" (a "\r\n" ending
  // loses both), empty lines skipped, over-long lines cut, the oldest lines evicted while the ring
  // is full by count or by bytes.
  void write(std::string_view bytes);

  // "<stored time> <line>" for every line stored strictly after `since` (all when absent), oldest
  // first; the time is RFC 3339 with "+00:00" and 0, 3, 6 or 9 fraction digits.
  std::vector<std::string> snapshot(std::optional<wire::Timestamp> since = std::nullopt) const;

  std::size_t size() const;
  // The bytes of the stored lines.
  std::size_t bytes() const;

 private:
  struct Entry {
    std::string line;
    wire::Timestamp time;
  };
  void push_locked(std::string line, wire::Timestamp time);

  const std::size_t capacity_;
  const std::size_t max_bytes_;
  const std::size_t max_line_bytes_;
  Clock clock_;
  mutable std::mutex mu_;
  // Oldest first. Grows as lines arrive, so a process that logs little pays little.
  std::deque<Entry> entries_;
  std::size_t bytes_ = 0;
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
