// Any input either decodes to a server command or gives one error with a text; a decoded command
// writes a text that decodes to the same command and writes identically, since the daemon relays
// commands to its remote helpers written again. The direct reader agrees with the buffered one:
// the same command, or the same error.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "shared/server_message.h"
#include "shared/wire/tagged.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto msg = jorv::decode_server_message(text);
  auto buffered = jorv::wire::decode_tagged_buffered<jorv::ServerMessage>(text);
  if (msg.has_value() != buffered.has_value()) std::abort();
  if (!msg && msg.error() != buffered.error()) std::abort();
  if (msg && !(*msg == *buffered)) std::abort();
  if (!msg) {
    if (msg.error().text().empty()) std::abort();
    return 0;
  }
  const std::string written = jorv::server_message_to_json_bytes(*msg);
  auto again = jorv::decode_server_message(written);
  if (!again || !(*again == *msg)) std::abort();
  if (jorv::server_message_to_json_bytes(*again) != written) std::abort();
  (void)jorv::server_message_debug_string(*again);
  return 0;
}
