// Listing the processes of a session: the terminal's shell leads one, and its jobs stay in it.

#include <dirent.h>
#include <errno.h>
#include <sys/types.h>

#if defined(__APPLE__)
#include <sys/sysctl.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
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

std::vector<pid_t> session_processes(pid_t session) {
  std::vector<pid_t> pids;
  DIR* proc = ::opendir("/proc");
  if (!proc) return pids;
  while (const dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    std::ifstream in(std::string("/proc/") + entry->d_name + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;  // ended meanwhile
    // "pid (comm) state ppid pgrp session ...": comm may hold anything, so read after the last ')'.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    char state = '?';
    long ppid = 0, pgrp = 0, sid = 0;
    if (!(rest >> state >> ppid >> pgrp >> sid)) continue;
    if (sid == session && state != 'Z' && state != 'X') pids.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(proc);
  return pids;
}

#endif

}  // namespace jorv::pty
