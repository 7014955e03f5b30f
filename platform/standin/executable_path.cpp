/*
 * Asks the kernel for the running program's path through the /proc/self/exe link, enlarging the
 * buffer until the whole target fits.
 */
#include "platform/executable_path.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace jorv::platform {

Result<std::string> current_executable_path() {
  std::vector<char> buf(4096);
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) {
      int err = errno;
      return fail("{} (os error {})", std::strerror(err), err);
    }
    // readlink cuts long targets silently, so a completely filled buffer counts as possibly
    // truncated.
    if (static_cast<std::size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<std::size_t>(n));
    buf.resize(buf.size() * 2);
  }
}

}  // namespace jorv::platform
