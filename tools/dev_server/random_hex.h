#pragma once

// Random lower-case hex text for device ids, tokens and temporary file names. Thread-safe.

#include <cstddef>
#include <string>

namespace jorv::dev_server {

// `bytes` random bytes from OpenSSL's generator as 2 * `bytes` hex digits; throws if it fails.
std::string random_hex(std::size_t bytes);

}  // namespace jorv::dev_server
