#include "platform/storage.h"

#include <fcntl.h>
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

void start_write_back(int fd, long long start, long long length) {
  (void)::sync_file_range(fd, start, length, SYNC_FILE_RANGE_WRITE);
}

void finish_write_back(int fd, long long start, long long length) {
  (void)::sync_file_range(fd, start, length,
                          SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
  (void)::posix_fadvise(fd, start, length, POSIX_FADV_DONTNEED);
}

void reserve_space(int fd, long long length) {
  if (length > 0) (void)::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, length);
}

}  // namespace jorv::platform
