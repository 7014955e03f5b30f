// A child's exit as a readable descriptor, through the kernel's process descriptor (pidfd).

#include "platform/child_exit.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace jorv::platform {

Result<int> open_child_exit_descriptor(pid_t pid) {
  // Through syscall(): glibc 2.36's <sys/pidfd.h> declares pidfd_open without C linkage.
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));  // always close-on-exec
  if (fd < 0) {
    const int err = errno;
    return fail("{} (os error {})", std::strerror(err), err);
  }
  return fd;
}

}  // namespace jorv::platform
