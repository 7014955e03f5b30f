#pragma once

// Flushing to stable storage. On macOS fsync leaves data in the drive's cache; a full
// synchronisation (F_FULLFSYNC) pushes it to the medium. Callable from any thread; blocks.

namespace jorv::platform {

// The strongest flush the system offers for an open file or directory, repeated while
// interrupted. Returns 0 or an errno value.
int full_sync(int fd);

}  // namespace jorv::platform
