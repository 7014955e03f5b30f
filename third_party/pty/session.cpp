// Listing the processes of a session: the terminal's shell leads one, and its jobs stay in it.

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#if defined(__APPLE__)
#include <sys/sysctl.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "third_party/pty/pty.h"

namespace jorv::pty {

#if defined(__APPLE__)

std::vector<pid_t> session_processes(pid_t session) {
  int mib[4] = {CTL_KERN, KERN_PROC, KERN_PROC_SESSION, session};
  std::vector<kinfo_proc> procs;
  // The table may grow between sizing and reading; a few tries, each with room to spare.
  for (int attempt = 0; attempt < 4; ++attempt) {
    size_t size = 0;
    if (::sysctl(mib, 4, nullptr, &size, nullptr, 0) != 0) return {};
    procs.resize(size / sizeof(kinfo_proc) + 16);
    size = procs.size() * sizeof(kinfo_proc);
    if (::sysctl(mib, 4, procs.data(), &size, nullptr, 0) == 0) {
      procs.resize(size / sizeof(kinfo_proc));
      std::vector<pid_t> pids;
      for (const auto& p : procs)
        if (p.kp_proc.p_stat != SZOMB) pids.push_back(p.kp_proc.p_pid);
      return pids;
    }
    if (errno != ENOMEM) return {};
  }
  return {};
}

#else

namespace {

// The session and state of `pid` from its /proc entry; false when it has ended meanwhile. Read
// with plain calls: a terminal's close lists its session every few tens of milliseconds.
bool read_stat(const char* pid, long& sid, char& state) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%s/stat", pid);
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char stat[512];
  const ssize_t n = ::read(fd, stat, sizeof stat - 1);
  ::close(fd);
  if (n <= 0) return false;
  stat[n] = '\0';
  // "pid (comm) state ppid pgrp session ...": comm may hold anything, so read after the last ')'.
  const char* close = std::strrchr(stat, ')');
  long ppid = 0, pgrp = 0;
  return close && std::sscanf(close + 1, " %c %ld %ld %ld", &state, &ppid, &pgrp, &sid) == 4;
}

}  // namespace

std::vector<pid_t> session_processes(pid_t session) {
  std::vector<pid_t> pids;
  DIR* proc = ::opendir("/proc");
  if (!proc) return pids;
  while (const dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    long sid = 0;
    char state = '?';
    if (read_stat(entry->d_name, sid, state) && sid == session && state != 'Z' && state != 'X')
      pids.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(proc);
  return pids;
}

#endif

}  // namespace jorv::pty
