#pragma once

// Wake-on-LAN: a magic packet for a MAC address, broadcast on UDP port 9. Blocking but brief (one
// datagram, no waiting on the network); callable from any thread.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "shared/error.h"

namespace jorv {

inline constexpr std::string_view kWakeOnLanBroadcastHost = "255.255.255.255";
inline constexpr uint16_t kWakeOnLanPort = 9;
inline constexpr std::size_t kMagicPacketSize = 102;

// The hexadecimal digits of `mac` in order, everything else dropped.
std::string keep_hex_digits(std::string_view mac);

// The six bytes of a MAC written with exactly 12 hexadecimal digits among any separators.
std::optional<std::array<uint8_t, 6>> parse_mac(std::string_view mac);

// Six 0xFF bytes, then the MAC sixteen times.
std::array<uint8_t, kMagicPacketSize> magic_packet(const std::array<uint8_t, 6>& mac);

struct WakeOnLanTarget {
  std::string host{kWakeOnLanBroadcastHost};
  uint16_t port = kWakeOnLanPort;
};

// Sends one magic packet. Errors (outermost message): "invalid MAC address: {mac}", "binding UDP
// socket for WoL", "enabling SO_BROADCAST for WoL", "sending magic packet for {target_device_id}".
Result<Unit> send_wake_on_lan(std::string_view target_device_id, std::string_view mac,
                              const WakeOnLanTarget& target = {});

// The report text: "Magic packet sent to {} (MAC {})" or "WoL failed for {} (MAC {}): {}".
std::string wake_on_lan_message(std::string_view target_device_id, std::string_view mac, const Result<Unit>& outcome);

}  // namespace jorv
