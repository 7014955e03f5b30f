// Any line either decodes to a desktop-helper request (and reply) or gives one error with a text;
// a decoded message writes a line that decodes to the same message and writes identically.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "agent/desktop/macos_helper_messages.h"

namespace {

template <class Decode, class Encode, class Debug>
void check(std::string_view line, Decode decode, Encode encode, Debug debug) {
  auto msg = decode(line);
  if (!msg) {
    if (msg.error().text().empty()) std::abort();
    return;
  }
  std::string written;
  encode(written, *msg);
  auto again = decode(written);
  if (!again || !(*again == *msg)) std::abort();
  std::string rewritten;
  encode(rewritten, *again);
  if (rewritten != written) std::abort();
  (void)debug(*again);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  check(line, jorv::decode_helper_request, jorv::encode_helper_request, jorv::helper_request_debug_string);
  check(line, jorv::decode_helper_response, jorv::encode_helper_response, jorv::helper_response_debug_string);
  return 0;
}
