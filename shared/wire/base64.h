#pragma once

// Standard base64 with '=' padding: the form of every data_base64 field. The decoder is strict:
// canonical padding, zero trailing bits, nothing outside the alphabet.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shared/expected.h"

namespace jorv::wire {

void append_base64(std::string& out, std::span<const uint8_t> bytes);
std::string base64_encode(std::span<const uint8_t> bytes);
inline std::string base64_encode(std::string_view bytes) {
  return base64_encode(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

// Errors: "Invalid symbol <byte>, offset <index>.", "Invalid input length: <n>",
// "Invalid last symbol <byte>, offset <index>.", "Invalid padding".
Expected<std::vector<uint8_t>, std::string> base64_decode(std::string_view text);

}  // namespace jorv::wire
