#include "platform/storage.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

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

// Transparent huge pages where the system enables them on request: the block is aligned to 2 MiB
// (the unaligned ends of a larger mapping given back) and marked for them. Without them it is
// ordinary memory.
void* map_stream_buffers(std::size_t bytes) {
  constexpr std::size_t kHugePage = std::size_t{2} << 20;
  void* mapped = ::mmap(nullptr, bytes + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<std::uintptr_t>(mapped);
  const auto aligned = (start + kHugePage - 1) & ~std::uintptr_t{kHugePage - 1};
  if (aligned > start) ::munmap(mapped, aligned - start);
  if (const std::size_t tail = start + kHugePage - aligned; tail > 0)
    ::munmap(reinterpret_cast<void*>(aligned + bytes), tail);
  (void)::madvise(reinterpret_cast<void*>(aligned), bytes, MADV_HUGEPAGE);
  return reinterpret_cast<void*>(aligned);
}

void release_stream_buffers(void* buffers, std::size_t bytes) { ::munmap(buffers, bytes); }

}  // namespace jorv::platform
