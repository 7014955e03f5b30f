// The log ring: the last lines with their times, and the snapshot an operator asks for.

#include "agent/logging/logbuf.h"

#include "shared/wire/utf8.h"

namespace jorv {

LogBuffer::LogBuffer(std::size_t capacity, Clock clock) : clock_(std::move(clock)) {
  slots_.resize(capacity == 0 ? 1 : capacity);
}

void LogBuffer::push_locked(std::string line, wire::Timestamp time) {
  const std::size_t cap = slots_.size();
  if (count_ == cap) {
    slots_[head_] = Entry{std::move(line), time};
    head_ = (head_ + 1) % cap;
    return;
  }
  slots_[(head_ + count_) % cap] = Entry{std::move(line), time};
  ++count_;
}

void LogBuffer::write(std::string_view bytes) {
  if (bytes.empty()) return;
  const std::string text = wire::utf8_lossy(bytes);
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (nl == std::string_view::npos) {
      rest = {};
    } else {
      rest.remove_prefix(nl + 1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    }
    if (line.empty()) continue;
    std::lock_guard lock(mu_);
    push_locked(std::string(line), clock_());
  }
}

std::vector<std::string> LogBuffer::snapshot(std::optional<wire::Timestamp> since) const {
  std::vector<std::string> out;
  std::lock_guard lock(mu_);
  out.reserve(count_);
  for (std::size_t i = 0; i < count_; ++i) {
    const Entry& e = slots_[(head_ + i) % slots_.size()];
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
  return count_;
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
