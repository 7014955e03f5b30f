/*
 * Decodes one tagged message whose tag stands after its field and checks that encoding the result
 * puts the tag first.
 */
#include <gtest/gtest.h>

#include "tests/shared/wire/test_kinds.h"

namespace jorv::wire::testing {
namespace {

std::string decode_text(std::string_view text) {
  auto r = decode_tagged<TestMessage>(text);
  if (!r) return "error " + r.error().text();
  return "ok " + encode_tagged(*r);
}

TEST(Tagged, Smoke) {
  EXPECT_EQ(decode_text(R"({"heartbeat_interval_secs":30,"type":"config"})"),
            R"(ok {"type":"config","heartbeat_interval_secs":30})");
}

}  // namespace
}  // namespace jorv::wire::testing
