#pragma once

// What the kernel says of a process, read from /proc/PID/stat: whether it still runs (a zombie
// does not), which session it belongs to, and whether it is gone altogether.

#include <sys/types.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

namespace jorv::testing {

struct ProcState {
  char state = '?';  // R, S, D, Z, ...
  pid_t session = 0;
};

inline std::optional<ProcState> proc_state(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return std::nullopt;
  // "pid (comm) state ppid pgrp session ...": comm may hold spaces, so read after the last ')'.
  std::istringstream rest(stat.substr(stat.rfind(')') + 1));
  ProcState s;
  pid_t ppid = 0, pgrp = 0;
  rest >> s.state >> ppid >> pgrp >> s.session;
  return s;
}

inline bool still_running(pid_t pid) {
  auto s = proc_state(pid);
  return s && s->state != 'Z';
}

// Waits until `done` holds, 10 s at most; whether it did.
template <class Done>
bool holds_soon(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A killed process takes a moment to die: true once it has, false if it still runs after 10 s.
inline bool ends_soon(pid_t pid) {
  return holds_soon([pid] { return !still_running(pid); });
}

// A child of this process that has ended is reaped by its owner, maybe a moment later: true once
// the process table has no entry for it, false if it still has one after 10 s.
inline bool reaped_soon(pid_t pid) {
  return holds_soon([pid] { return !proc_state(pid); });
}

}  // namespace jorv::testing
