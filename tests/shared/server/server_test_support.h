#pragma once

// What the server-command tests compare: the outcome of reading one text, as "ok " followed by
// the text written back, or "error " followed by the decode error's text.

#include <gtest/gtest.h>

#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "shared/server_message.h"

namespace jorv::testing {

struct TextCase {
  std::string_view input;
  std::string_view expected;  // the text written back, or the error text
};

inline std::string read_and_write_back(std::string_view text) {
  auto decoded = decode_server_message(text);
  if (!decoded) return "error " + decoded.error().text();
  return "ok " + server_message_to_json_bytes(*decoded);
}

// Each input reads and is written back as exactly `expected`.
inline void expect_round_trips(std::span<const TextCase> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(read_and_write_back(c.input), "ok " + std::string(c.expected));
  }
}

// Each input fails with exactly `expected`.
inline void expect_decode_errors(std::span<const TextCase> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(read_and_write_back(c.input), "error " + std::string(c.expected));
  }
}

inline ServerMessage decode_or_throw(std::string_view text) {
  auto decoded = decode_server_message(text);
  if (!decoded) throw std::runtime_error("decode failed: " + decoded.error().text());
  return std::move(*decoded);
}

}  // namespace jorv::testing
