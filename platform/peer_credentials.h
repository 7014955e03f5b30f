#pragma once

// Who is at the other end of a connected Unix stream socket. The kernel records the peer's
// credentials when it connects, so the answer cannot be forged by the peer.

#include <sys/types.h>

#include "shared/error.h"

namespace jorv::platform {

// The effective uid of the process that connected or accepted `socket_fd`; the error is the
// system's text.
Result<uid_t> peer_uid(int socket_fd);

}  // namespace jorv::platform
