#pragma once

// How the agent learns that one of its children has ended without a thread parked in waitpid: a
// descriptor that becomes readable once the child has exited, for an event loop to wait on. Linux
// gives a pidfd; macOS a kqueue holding an EVFILT_PROC/NOTE_EXIT filter for the pid.
//
// Callable from any thread. The caller owns the returned descriptor (close-on-exec) and closes it.
// Nothing is reaped here: the exit status stays with the child until its owner waits by pid.

#include <sys/types.h>

#include "shared/error.h"

namespace jorv::platform {

// `pid` must be a child of this process that has not been reaped yet; the descriptor is readable
// at once when it has already exited. The error is the system's text.
Result<int> open_child_exit_descriptor(pid_t pid);

}  // namespace jorv::platform
