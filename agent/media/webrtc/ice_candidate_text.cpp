// Checking a remote ICE candidate against the candidate-attribute grammar.

#include "agent/media/webrtc/ice_candidate_text.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <optional>
#include <vector>

namespace jorv::media {
namespace {

constexpr std::string_view kPrefix = "candidate:";

// An empty text fails whatever the predicate is, so the field checks need no length test of their
// own. The cast matters because the cctype functions are undefined for negative char values, which
// bytes above 0x7f can be.
bool all_of(std::string_view text, auto predicate) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [&](char c) { return predicate(static_cast<unsigned char>(c)); });
}

bool is_ice_char(unsigned char c) { return std::isalnum(c) || c == '+' || c == '/'; }
bool is_token_char(unsigned char c) { return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`{|}~").find(c) != std::string_view::npos; }
// IPv4, IPv6 (with a zone), or a host name such as an mDNS "<uuid>.local".
bool is_address_char(unsigned char c) { return std::isalnum(c) || c == '.' || c == ':' || c == '-' || c == '%' || c == '_'; }
bool is_visible(unsigned char c) { return c > 0x20 && c < 0x7f; }

// Takes digits only, so a sign or blank fails while leading zeros pass. The digit limit (at most
// 10 among the callers) keeps the value far inside 64 bits, so the from_chars result needs no
// check. Callers then compare with the real range: "4294967296" parses here and is refused as a
// priority.
std::optional<uint64_t> decimal(std::string_view text, std::size_t max_digits) {
  if (text.empty() || text.size() > max_digits || !all_of(text, [](unsigned char c) { return std::isdigit(c); })) {
    return std::nullopt;
  }
  uint64_t value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

std::vector<std::string_view> fields_of(std::string_view text) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  // Also runs when start equals the size, so a trailing space yields a last empty field: "a b "
  // gives "a", "b" and "". check_grammar depends on this to refuse stray spaces.
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find(' ', start), text.size());
    fields.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return fields;
}

Result<> check_grammar(std::string_view body) {
  const auto f = fields_of(body);
  // Has to come before f[0] to f[7] are indexed below.
  if (f.size() < 8) return fail("candidate has {} fields, needs at least 8", f.size());
  for (std::string_view field : f) {
    if (field.empty()) return fail("candidate has an empty field (two spaces in a row, or one at an end)");
  }
  if (f[0].size() > 32 || !all_of(f[0], is_ice_char)) return fail("bad foundation {:?}", f[0]);
  if (auto component = decimal(f[1], 3); !component || *component < 1 || *component > 256) {
    return fail("bad component id {:?}", f[1]);
  }
  if (!all_of(f[2], is_token_char)) return fail("bad transport {:?}", f[2]);
  if (auto priority = decimal(f[3], 10); !priority || *priority > UINT32_MAX) return fail("bad priority {:?}", f[3]);
  if (!all_of(f[4], is_address_char)) return fail("bad connection address {:?}", f[4]);
  if (auto port = decimal(f[5], 5); !port || *port > 65535) return fail("bad port {:?}", f[5]);
  if (f[6] != "typ") return fail("expected \"typ\" after the port, found {:?}", f[6]);
  if (!all_of(f[7], is_token_char)) return fail("bad candidate type {:?}", f[7]);
  // Past the eight fixed fields the rest must pair up, which keeps f[i + 1] in range in the loop.
  // Ten fields leave one pair; nine leave a lone name and fail.
  if ((f.size() - 8) % 2 != 0) return fail("extension {:?} has no value", f.back());
  for (std::size_t i = 8; i < f.size(); i += 2) {
    const std::string_view name = f[i], value = f[i + 1];
    if (!all_of(name, is_token_char)) return fail("bad extension name {:?}", name);
    if (!all_of(value, is_visible)) return fail("bad value of {}", name);
    if (name == "raddr" && !all_of(value, is_address_char)) return fail("bad related address {:?}", value);
    if (name == "rport") {
      if (auto port = decimal(value, 5); !port || *port > 65535) return fail("bad related port {:?}", value);
    }
  }
  return Unit{};
}

}  // namespace

Result<std::string> normalise_remote_candidate(std::string_view candidate) {
  // Answered before the prefix is removed, so a bare "candidate:" is not taken for the end marker:
  // its body becomes one empty field and fails the field count.
  if (candidate.empty()) return std::string();
  std::string_view body = candidate;
  if (body.starts_with(kPrefix)) body.remove_prefix(kPrefix.size());
  if (auto checked = check_grammar(body); !checked) return fail(std::move(checked.error()));
  return std::string(kPrefix) + std::string(body);
}

}  // namespace jorv::media
