#pragma once

// agent/remote/link/ is the connection between the daemon and a remote helper, the one part both
// processes share: the helper's one-shot token, the line reader and writer (one JSON message a
// line, over loopback TCP), the longest line either end accepts and the text of an I/O error
// (both ends log to `kRemoteHelperTarget`, logging/log_targets.h). It uses only the building
// blocks; remote/daemon/ and remote/helper/ use it, never each other.
//
// Constants and a pure function; any thread.

#include <cstddef>
#include <string>
#include <string_view>

#include <boost/system/error_code.hpp>

namespace jorv {

// A helper line, either way, is at most this long: a 50 MiB file in base64 and its message fit.
inline constexpr std::size_t kMaxHelperLineBytes = 72 * 1024 * 1024;

// An I/O error as the agent writes system errors: "Connection refused (os error 111)".
std::string io_error_text(const boost::system::error_code& ec);

}  // namespace jorv
