/*
 * Asks the kernel, through SO_PEERCRED, for the effective user id recorded when the Unix socket
 * was connected; failure returns the errno text.
 */
#include "platform/peer_credentials.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace jorv::platform {

Result<uid_t> peer_uid(int socket_fd) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (::getsockopt(socket_fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    int err = errno;
    return fail("{} (os error {})", std::strerror(err), err);
  }
  return cred.uid;
}

}  // namespace jorv::platform
