#pragma once

// Flushing to stable storage, and the hints and buffers of a long streaming write. On macOS fsync
// leaves data in the drive's cache; a full synchronisation (F_FULLFSYNC) pushes it to the medium.
// Callable from any thread; blocks.

#include <cstddef>

namespace jorv::platform {

// The strongest flush the system offers for an open file or directory, repeated while
// interrupted. Returns 0 or an errno value.
int full_sync(int fd);

// Hints for a writer that streams a large file once and reads none of it back: start writing
// [start, start + length) to the disk without waiting; wait until such a range is written, then
// let the system drop it from its cache. They change nothing of what the file holds, so failures
// are ignored, and a system without such calls does nothing.
void start_write_back(int fd, long long start, long long length);
void finish_write_back(int fd, long long start, long long length);

// For a file about to be written with `length` bytes from its start: has the file system set the
// blocks aside at once, leaving the file's size as it is, so the writes find them allocated. A
// hint like the two above: a failure leaves the writes to allocate as they go.
void reserve_space(int fd, long long length);

// Memory for a streaming writer's buffers, `bytes` long (a multiple of 2 MiB), in pages as large
// as the system gives to whoever asks, so filling it for the first time costs a few page faults
// rather than one per 4 KiB; nullptr when none could be had. Returned with
// `release_stream_buffers`.
void* map_stream_buffers(std::size_t bytes);
void release_stream_buffers(void* buffers, std::size_t bytes);

}  // namespace jorv::platform
