#pragma once

// agent/base/ holds what every other folder may use and that uses nothing of the agent: randomness
// and UUIDs, secrets that wipe themselves, descriptors and whole-buffer I/O on them (io.h), Unicode
// white space, the temporary directory and the agent's version.
//
// Randomness from the operating system (getrandom), for tokens, ids and nonces. Thread-safe.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace jorv {

// Fills `out` from the OS generator; aborts the process if the OS cannot give randomness, since
// no caller could continue safely without it.
void os_random_fill(std::span<uint8_t> out);

// A random version-4 UUID.
struct Uuid {
  std::array<uint8_t, 16> bytes{};
  static Uuid v4();
  std::string hyphenated() const;  // 8-4-4-4-12 lower-case hex
  std::string simple() const;      // 32 lower-case hex digits
  bool operator==(const Uuid&) const = default;
};

}  // namespace jorv
