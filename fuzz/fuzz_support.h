#pragma once

// What the fuzz targets share: how a broken property is reported, the check that a report built
// from outside input reaches the server as built, and the splitting of an input into parts.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "shared/agent_message.h"
#include "shared/wire/utf8.h"

namespace jorv::fuzz {

inline std::string_view as_text(const uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

[[noreturn]] inline void violated(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "property violated: %s\n  %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  __builtin_trap();
}

inline void require(bool holds, const char* what, std::string_view detail = {}) {
  if (!holds) violated(what, detail);
}

// The server reads what it is sent: the written report must be valid UTF-8 (so every text put in
// it was) and must read back equal to what was built.
inline void require_survives_wire(const AgentMessage& message) {
  const std::string text = encode_agent_message(message);
  require(wire::is_valid_utf8(text), "report is not valid UTF-8", text);
  auto back = decode_agent_message(text);
  if (!back) violated("report does not decode", back.error().text());
  require(*back == message, "report reads back different", text);
}

// The parts between NUL bytes, an empty part where two are adjacent.
inline std::vector<std::string> split_at_nul(std::string_view text) {
  std::vector<std::string> parts;
  for (;;) {
    const auto nul = text.find('\0');
    parts.emplace_back(text.substr(0, nul));
    if (nul == std::string_view::npos) return parts;
    text.remove_prefix(nul + 1);
  }
}

}  // namespace jorv::fuzz
