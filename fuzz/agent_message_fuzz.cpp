// Any input either decodes to a report or gives one error; a decoded report writes a text that
// decodes again and writes identically. The one exception is by design: a number beyond the
// 32-bit float range reads as infinite, is written as null, and null is no float. The direct
// reader agrees with the buffered one: the same report, or the same error.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "shared/agent_message.h"

namespace {

jorv::wire::Timestamp fixed_time() { return jorv::wire::Timestamp{1'772'352'900, 0}; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A fixed reading time keeps the two reads of a report without an envelope comparable.
  static const bool clock_fixed = (jorv::envelope_clock().store(&fixed_time), true);
  (void)clock_fixed;

  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto msg = jorv::decode_agent_message(text);
  auto buffered = jorv::wire::decode_tagged_buffered<jorv::AgentMessage>(text);
  if (msg.has_value() != buffered.has_value()) std::abort();
  if (!msg && msg.error() != buffered.error()) std::abort();
  // NaN compares unequal to itself: compare the written texts.
  if (msg && jorv::encode_agent_message(*msg) != jorv::encode_agent_message(*buffered)) std::abort();
  if (!msg) {
    if (msg.error().text().empty()) std::abort();
    return 0;
  }
  const std::string written = jorv::encode_agent_message(*msg);
  auto again = jorv::decode_agent_message(written);
  if (!again) {
    if (again.error().text() != "invalid type: null, expected f32") std::abort();
    return 0;
  }
  // NaN compares unequal to itself, so compare the texts, which are canonical.
  if (jorv::encode_agent_message(*again) != written) std::abort();
  (void)jorv::agent_message_debug_string(*again);
  return 0;
}
