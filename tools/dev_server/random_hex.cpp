// Random hex text from OpenSSL's generator.

#include "tools/dev_server/random_hex.h"

#include <openssl/rand.h>

#include <stdexcept>
#include <vector>

namespace jorv::dev_server {

// Draws the bytes from RAND_bytes and writes each as two digits, high half first: 0x3f becomes
// "3f", and 16 bytes give 32 digits. A failed draw throws.
std::string random_hex(std::size_t bytes) {
  std::vector<unsigned char> buf(bytes);
  if (RAND_bytes(buf.data(), static_cast<int>(buf.size())) != 1) throw std::runtime_error("RAND_bytes failed");
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * bytes);
  for (unsigned char c : buf) {
    out += kDigits[c >> 4];
    out += kDigits[c & 0xf];
  }
  return out;
}

}  // namespace jorv::dev_server
