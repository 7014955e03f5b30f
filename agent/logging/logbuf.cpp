// The log ring: the last lines with their times, and the snapshot an operator asks for.

#include "agent/logging/logbuf.h"

#include <algorithm>

#include "agent/base/text.h"
#include "shared/wire/utf8.h"

namespace jorv {

// Keeps a bounded queue of log lines with a running byte total beside it, so making room never
// rescans the queue. Text given to write is decoded, split and cut before the lock is taken;
// push_locked then evicts and appends under it, and snapshot copies out under the same lock. The
// lock is taken per line, so lines of one multi-line write may interleave with another thread's.
LogBuffer::LogBuffer(std::size_t capacity, Clock clock, std::size_t max_bytes)
    : capacity_(capacity == 0 ? 1 : capacity),
      max_bytes_(std::max<std::size_t>(max_bytes, 64)),
      // Half the total leaves room for the cut note, so one line alone always fits.
      max_line_bytes_(std::min(kMaxLineBytes, max_bytes_ / 2)),
      clock_(std::move(clock)) {}

// The caller holds mu_. With a capacity of 2 and two lines stored, a third evicts one first, so
// the count never passes the capacity.
void LogBuffer::push_locked(std::string line, wire::Timestamp time) {
  while (!entries_.empty() && (entries_.size() >= capacity_ || bytes_ + line.size() > max_bytes_)) {
    bytes_ -= entries_.front().line.size();
    entries_.pop_front();
  }
  // Counted before the move below, which leaves the string's size unspecified.
  bytes_ += line.size();
  entries_.push_back(Entry{std::move(line), time});
}

void LogBuffer::write(std::string_view bytes) {
  if (bytes.empty()) return;
  const std::string decoded = wire::utf8_lossy(bytes);
  std::string_view rest = decoded;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    // Without a newline the rest is taken whole and keeps a trailing "\r": "a\r\nb\r" gives "a"
    // and "b\r".
    std::string_view line = rest.substr(0, nl);
    if (nl == std::string_view::npos) {
      rest = {};
    } else {
      rest.remove_prefix(nl + 1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    }
    if (line.empty()) continue;
    std::string kept = text::bounded_text(line, max_line_bytes_);
    std::lock_guard lock(mu_);
    push_locked(std::move(kept), clock_());
  }
}

std::vector<std::string> LogBuffer::snapshot(std::optional<wire::Timestamp> since) const {
  std::vector<std::string> out;
  std::lock_guard lock(mu_);
  out.reserve(entries_.size());
  for (const Entry& e : entries_) {
    if (since && !(e.time > *since)) continue;
    std::string s = format_snapshot_time(e.time);
    s += ' ';
    s += e.line;
    out.push_back(std::move(s));
  }
  return out;
}

std::size_t LogBuffer::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

std::size_t LogBuffer::bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

LogBuffer& log_buffer() {
  static LogBuffer* buffer = new LogBuffer();  // never destroyed: threads may log during exit
  return *buffer;
}

std::vector<std::string> snapshot_log_lines(std::optional<wire::Timestamp> since) {
  return log_buffer().snapshot(since);
}

std::string format_snapshot_time(wire::Timestamp t) {
  std::string s = wire::format_timestamp(t);
  if (!s.empty() && s.back() == 'Z') {
    s.pop_back();
    s += "+00:00";
  }
  return s;
}

}  // namespace jorv
