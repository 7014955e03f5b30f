// libFuzzer target for the JSON reader and everything that reads wire text: arbitrary bytes go
// through the byte-level parser, the tagged-message decoders (test kinds and the real message
// types), the one-pass record reader, the timestamp grammar and the base64 decoder. Beyond not
// crashing, leaking or reading out of bounds, whatever reads must write back stably: a decoded
// message re-encodes to a text that decodes to the same encoding, the direct reader reads what
// the buffered reader reads, a decoded base64 text is the canonical encoding of its bytes, and a
// parsed timestamp reads back from its written form.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "agent/config/enrollment_messages.h"
#include "shared/agent_message.h"
#include "shared/server_message.h"
#include "shared/wire/base64.h"
#include "shared/wire/one_pass.h"
#include "shared/wire/timestamp.h"
#include "tests/shared/wire/test_kinds.h"

namespace {

using namespace jorv;

[[noreturn]] void violated(const char* what, std::string_view a, std::string_view b) {
  std::fprintf(stderr, "property violated: %s\n  first:  %.*s\n  second: %.*s\n", what, int(a.size()), a.data(),
               int(b.size()), b.data());
  __builtin_trap();
}

// A written message must decode to something that writes the same text again. The one
// exception is a 32-bit float beyond its range, written as null, which a required float field
// then refuses.
template <class Decode, class Encode>
void check_stable(std::string_view input, Decode decode, Encode encode) {
  auto first = decode(input);
  if (!first) return;
  std::string text;
  encode(text, *first);
  auto second = decode(text);
  if (!second) {
    if (second.error().message.find("expected f32") != std::string::npos) return;
    violated("re-encoded text does not decode", text, second.error().text());
  }
  std::string again;
  encode(again, *second);
  if (again != text) violated("re-encoding differs", text, again);
}

// The direct reader takes a text only as the buffered reader reads it: the same message (by its
// written text), or, where it hands the text over, the buffered reader's error.
template <class V>
void check_direct_agrees(std::string_view input) {
  auto direct = wire::decode_tagged<V>(input);
  auto buffered = wire::decode_tagged_buffered<V>(input);
  if (direct.has_value() != buffered.has_value()) {
    violated("direct and buffered readers differ", input, direct ? "direct read it" : direct.error().text());
  }
  if (!direct) {
    if (direct.error() != buffered.error()) violated("errors differ", direct.error().text(), buffered.error().text());
    return;
  }
  std::string a, b;
  wire::encode_tagged(a, *direct);
  wire::encode_tagged(b, *buffered);
  if (a != b) violated("direct and buffered readers read different messages", a, b);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  try {
    wire::Parser p(input);
    wire::Value v = p.parse_value();
    p.expect_end();
    std::string out;
    wire::write_json_value(out, wire::JsonValue::from(std::move(v)).value);
  } catch (wire::DecodeFailure&) {
  }

  check_direct_agrees<wire::testing::TestMessage>(input);
  check_stable(input, &wire::decode_tagged<wire::testing::TestMessage>,
               [](std::string& out, const wire::testing::TestMessage& m) { wire::encode_tagged(out, m); });
  check_stable(input, &decode_server_message, &serialize_server_message);
  check_stable(input, &decode_agent_message, &serialize_agent_message);
  check_stable(input, &parse_redeem_response, &write_redeem_response);
  check_stable(input, &wire::decode_record_one_pass<wire::testing::Redeem>,
               [](std::string& out, const wire::testing::Redeem& r) {
                 wire::Writer w(out);
                 wire::Codec<wire::testing::Redeem>::write(w, r);
               });

  if (auto bytes = wire::base64_decode(input)) {
    const std::string back = wire::base64_encode(*bytes);
    if (back != input) violated("base64 is not canonical", input, back);
  }

  if (auto t = wire::parse_timestamp(input)) {
    const std::string text = wire::format_timestamp(*t);
    auto again = wire::parse_timestamp(text);
    if (!again || *again != *t) violated("timestamp does not read back", input, text);
  }
  return 0;
}
