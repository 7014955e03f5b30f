// The MAC text of a Wake-on-LAN command: any text gives the six bytes of its twelve hexadecimal
// digits or the error that names it, never a crash and never a packet for a text that is not a
// MAC; the magic packet repeats the bytes, and the result report reaches the server as built.

#include <string>

#include "agent/connection/wake_on_lan.h"
#include "fuzz/fuzz_support.h"

using namespace jorv;

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The text arrives inside a decoded server message, so it is always valid UTF-8.
  const std::string mac = wire::utf8_lossy(fuzz::as_text(data, size));
  std::string digits;
  for (char c : mac)
    if (hex_value(c) >= 0) digits += c;
  fuzz::require(keep_hex_digits(mac) == digits, "hexadecimal digits differ", mac);

  const auto bytes = parse_mac(mac);
  fuzz::require(bytes.has_value() == (digits.size() == 12), "accepted what is not a MAC, or refused one", mac);
  Result<Unit> outcome = Unit{};
  if (bytes) {
    for (std::size_t i = 0; i < 6; ++i)
      fuzz::require((*bytes)[i] == hex_value(digits[2 * i]) * 16 + hex_value(digits[2 * i + 1]), "wrong byte", mac);
    const auto packet = magic_packet(*bytes);
    for (std::size_t i = 0; i < kMagicPacketSize; ++i)
      fuzz::require(packet[i] == (i < 6 ? 0xFF : (*bytes)[(i - 6) % 6]), "wrong magic packet", mac);
  } else {
    // Refused before any socket is opened.
    outcome = send_wake_on_lan("pc-7", mac);
    fuzz::require(!outcome && outcome.error().message() == "invalid MAC address: " + mac, "wrong refusal", mac);
  }
  const std::string message = wake_on_lan_message("pc-7", mac, outcome);
  fuzz::require_survives_wire(agent_msg::WakeOnLanResult{"device", "pc-7", mac, outcome.has_value(), message,
                                                          Envelope::now()});
  return 0;
}
