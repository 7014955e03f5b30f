#include "platform/storage.h"

#include <unistd.h>

#include <cerrno>

namespace jorv::platform {

// Linux's fsync already reaches the medium; it is this build's full synchronisation.
int full_sync(int fd) {
  for (;;) {
    if (::fsync(fd) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

}  // namespace jorv::platform
