// Wake-on-LAN: parsing the MAC address, building the magic packet and broadcasting it.

#include "agent/connection/wake_on_lan.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "agent/process/child.h"

namespace jorv {

namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Expects a character that passed `is_hex`; anything else would fall through to the upper-case sum
// and give a meaningless value.
uint8_t hex_value(char c) {
  if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
  return static_cast<uint8_t>(c - 'A' + 10);
}

// Reads `errno`, so it must come straight after the failed call, before another one can overwrite
// it.
Error os_error(std::string context) { return Error(os_error_text(errno)).context(std::move(context)); }

// Closes the socket on every path.
struct SocketFd {
  // -1 means no socket was opened, and the destructor then closes nothing.
  int fd = -1;
  ~SocketFd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

// Drops every other character and keeps the case, so "00:1A-2b" becomes "001A2b".
std::string keep_hex_digits(std::string_view mac) {
  std::string out;
  for (char c : mac)
    if (is_hex(c)) out.push_back(c);
  return out;
}

std::optional<std::array<uint8_t, 6>> parse_mac(std::string_view mac) {
  auto digits = keep_hex_digits(mac);
  // Six bytes need exactly twelve digits. Separators are gone by now, so colons, dashes or none at
  // all are equally accepted.
  if (digits.size() != 12) return std::nullopt;
  std::array<uint8_t, 6> out{};
  for (std::size_t i = 0; i < 6; ++i)
    out[i] = static_cast<uint8_t>(hex_value(digits[2 * i]) << 4 | hex_value(digits[2 * i + 1]));
  return out;
}

// Six 0xFF bytes, then the address sixteen times: 6 + 16 * 6 = 102 bytes. The last write lands at
// 6 + 15 * 6 + 5 = 101, so `kMagicPacketSize` must not be smaller.
std::array<uint8_t, kMagicPacketSize> magic_packet(const std::array<uint8_t, 6>& mac) {
  std::array<uint8_t, kMagicPacketSize> packet{};
  for (std::size_t i = 0; i < 6; ++i) packet[i] = 0xFF;
  for (std::size_t rep = 0; rep < 16; ++rep)
    for (std::size_t i = 0; i < 6; ++i) packet[6 + rep * 6 + i] = mac[i];
  return packet;
}

// The address is parsed before a socket is opened, so a bad one costs no system call. Success
// means only that the system took the datagram: nothing answers it, and whether the target woke is
// not known here.
Result<Unit> send_wake_on_lan(std::string_view target_device_id, std::string_view mac, const WakeOnLanTarget& target) {
  auto bytes = parse_mac(mac);
  if (!bytes) return fail("invalid MAC address: {}", mac);
  auto packet = magic_packet(*bytes);

  SocketFd sock;
  sock.fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock.fd < 0) return fail(os_error("binding UDP socket for WoL"));
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  // Port 0 lets the system pick a free local port.
  any.sin_port = 0;
  if (::bind(sock.fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) return fail(os_error("binding UDP socket for WoL"));
  int on = 1;
  // Without this option the system refuses to send to a broadcast address.
  if (::setsockopt(sock.fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0)
    return fail(os_error("enabling SO_BROADCAST for WoL"));

  sockaddr_in dest{};
  dest.sin_family = AF_INET;
  dest.sin_port = htons(target.port);
  std::string send_context = fmt::format("sending magic packet for {}", target_device_id);
  // Accepts only a dotted IPv4 address, not a host name. Malformed text returns 0 without setting
  // `errno`, hence the fixed message instead of `os_error`.
  if (::inet_pton(AF_INET, target.host.c_str(), &dest.sin_addr) != 1)
    return fail(Error("invalid destination address").context(send_context));
  auto sent = ::sendto(sock.fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&dest), sizeof dest);
  if (sent != static_cast<ssize_t>(packet.size())) return fail(os_error(send_context));
  return Unit{};
}

// Gives one line of text for either outcome, quoting the address as it was received, not as
// parsed.
std::string wake_on_lan_message(std::string_view target_device_id, std::string_view mac, const Result<Unit>& outcome) {
  if (outcome) return fmt::format("Magic packet sent to {} (MAC {})", target_device_id, mac);
  return fmt::format("WoL failed for {} (MAC {}): {}", target_device_id, mac, outcome.error().message());
}

}  // namespace jorv
