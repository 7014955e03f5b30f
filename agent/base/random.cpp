// getrandom-backed bytes and UUID v4.

#include "agent/base/random.h"

#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

namespace jorv {

void os_random_fill(std::span<uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // May return fewer bytes than asked for, so each round requests only the part still unfilled.
    const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      static constexpr char kMessage[] = "jorv-agent: the operating system gave no randomness\n";
      // A plain write needs no allocation or stream state just before the abort; the size leaves
      // out the terminating zero.
      [[maybe_unused]] const ssize_t ignored = ::write(2, kMessage, sizeof kMessage - 1);
      std::abort();
    }
    done += static_cast<std::size_t>(n);
  }
}

Uuid Uuid::v4() {
  Uuid u;
  os_random_fill(u.bytes);
  // The high half becomes the version, 4: 0xab turns into 0x4b.
  u.bytes[6] = static_cast<uint8_t>((u.bytes[6] & 0x0f) | 0x40);
  // The top two bits become 10, the variant: 0xff turns into 0xbf, so the fourth group starts with
  // 8, 9, a or b.
  u.bytes[8] = static_cast<uint8_t>((u.bytes[8] & 0x3f) | 0x80);
  return u;
}

std::string Uuid::simple() const {
  std::string out;
  out.reserve(32);
  for (uint8_t b : bytes) fmt::format_to(std::back_inserter(out), "{:02x}", b);
  return out;
}

std::string Uuid::hyphenated() const {
  const std::string s = simple();
  return fmt::format("{}-{}-{}-{}-{}", s.substr(0, 8), s.substr(8, 4), s.substr(12, 4), s.substr(16, 4),
                     s.substr(20));
}

}  // namespace jorv
