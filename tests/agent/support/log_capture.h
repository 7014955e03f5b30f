#pragma once

// Every line the agent logs while the object lives, in order, for tests to look through or wait
// for. Lines below the log filter never arrive; lower it for DEBUG lines.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent/logging/log.h"

namespace jorv::testing {

struct LogLine {
  log::Level level;
  std::string text;
};

class LogCapture {
 public:
  LogCapture() {
    log::set_test_sink([this](log::Level level, std::string_view, std::string_view line) {
      std::lock_guard l(m_);
      lines_.push_back({level, std::string(line)});
      changed_.notify_all();
    });
  }
  ~LogCapture() { log::set_test_sink({}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogLine> lines() const {
    std::lock_guard l(m_);
    return lines_;
  }
  // The lines holding `needle`, with their levels.
  std::vector<LogLine> matching_lines(std::string_view needle) const {
    std::lock_guard l(m_);
    std::vector<LogLine> out;
    for (const auto& line : lines_)
      if (line.text.find(needle) != std::string::npos) out.push_back(line);
    return out;
  }
  // The texts of the lines holding `needle`.
  std::vector<std::string> matching(std::string_view needle) const {
    std::vector<std::string> out;
    for (auto& line : matching_lines(needle)) out.push_back(std::move(line.text));
    return out;
  }
  // Whether one line holds both texts.
  bool contains(std::string_view a, std::string_view b = {}) const {
    std::lock_guard l(m_);
    return std::any_of(lines_.begin(), lines_.end(), [&](const LogLine& line) {
      return line.text.find(a) != std::string::npos && line.text.find(b) != std::string::npos;
    });
  }
  // Waits until `n` lines hold `needle`; false when the limit passed first.
  bool wait_for_count(std::string_view needle, std::size_t n,
                      std::chrono::milliseconds limit = std::chrono::seconds(30)) const {
    std::unique_lock l(m_);
    return changed_.wait_for(l, limit, [&] {
      return static_cast<std::size_t>(std::count_if(lines_.begin(), lines_.end(), [&](const LogLine& line) {
               return line.text.find(needle) != std::string::npos;
             })) >= n;
    });
  }
  void clear() {
    std::lock_guard l(m_);
    lines_.clear();
  }

 private:
  mutable std::mutex m_;
  mutable std::condition_variable changed_;
  std::vector<LogLine> lines_;
};

}  // namespace jorv::testing
