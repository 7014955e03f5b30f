#pragma once

// What the kernel says of a process, read from /proc/PID/stat: whether it still runs (a zombie
// does not) and which session it belongs to.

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

// A killed process takes a moment to die: true once it has, false if it still runs after 10 s.
inline bool ends_soon(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (still_running(pid)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The agent reaps a killed child on its event loop once the child has ended: true once `pid` is
// gone (not even a zombie), giving the loop its turn through `pump` meanwhile; false if it is
// still there after 10 s.
template <class Pump>
bool reaped_soon(pid_t pid, Pump pump) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (proc_state(pid)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    pump();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace jorv::testing
