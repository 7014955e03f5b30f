#pragma once

// The verified downloads of self-update and package deployment: the body streams into a private
// file beside its destination while it is hashed, and only a body whose SHA-256 matches the digest
// the server sent over the verified connection is renamed to the destination. Nothing is stored
// under the destination's name, and nothing is run, before the compare.
//
// Threading: awaited on the caller's executor (the I/O thread), which only receives; the filled
// buffers are hashed and written by jobs on the blocking executor the caller names (the hashing
// and the writing each in order, both at once) while the next buffers fill. A download cancelled
// meanwhile ends at once; its jobs finish on their own and free what they used.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "shared/error.h"

namespace jorv::device {

// Limits of a download; tests shrink them.
struct DownloadSettings {
  std::chrono::steady_clock::duration timeout = std::chrono::seconds(120);  // the whole request
  uint64_t max_bytes = uint64_t{512} << 20;
  std::vector<std::string> extra_anchors_pem;  // trusted besides the built-in roots
};

struct DownloadRequest {
  std::string url;
  std::string sha256;       // as the server sent it
  std::string destination;  // the verified file's final path
  unsigned mode = 0600;     // of the stored file
  std::string_view what;    // "update" or "package", in the error texts
  std::string write_context;  // the context of a failure to store the body
};

// SHA-256 of `bytes` as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// Equal length and equal bytes once ASCII upper case is mapped to lower case.
bool digest_matches(std::string_view expected, std::string_view computed);

// Downloads, verifies and stores. Errors: "downloading {what} from {url}", "{what} download
// returned an error status for {url}", "reading {what} body" (each around its cause), "{what}
// sha256 mismatch: expected {}, got {}", and the write context around a storage failure.
boost::asio::awaitable<Result<Unit>> download_verified(DownloadRequest request, DownloadSettings settings,
                                                       boost::asio::any_io_executor blocking);

}  // namespace jorv::device
