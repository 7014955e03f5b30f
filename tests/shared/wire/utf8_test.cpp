// UTF-8 validation (the reader refuses ill-formed strings) and the lossy decoding that replaces
// each maximal ill-formed subpart with one U+FFFD.

#include <gtest/gtest.h>

#include <string>

#include "shared/wire/utf8.h"

namespace jorv::wire {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

TEST(Utf8, Validation) {
  struct Case {
    std::string bytes;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain ascii", true},
      {"é ✓ 😀 \xf4\x8f\xbf\xbf", true},
      {"\xc2\x80\xdf\xbf\xe0\xa0\x80\xef\xbf\xbf\xf0\x90\x80\x80", true},
      {"\x80", false},                  // a lone continuation byte
      {"\xc0\xaf", false},              // overlong '/'
      {"\xc1\xbf", false},              // overlong
      {"\xe0\x80\xaf", false},          // overlong three-byte form
      {"\xf0\x80\x80\xaf", false},      // overlong four-byte form
      {"\xed\xa0\x80", false},          // a surrogate
      {"\xed\xbf\xbf", false},          // a surrogate
      {"\xf4\x90\x80\x80", false},      // beyond U+10FFFF
      {"\xf5\x80\x80\x80", false},
      {"\xff", false},
      {"\xc3", false},                  // truncated at the end
      {"\xe2\x82", false},
      {"\xe2\x82x", false},
      {"abc\xf0\x9f\x98", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.bytes;
}

TEST(Utf8, LossyDecodingReplacesEachMaximalIllFormedSubpart) {
  const std::string r(kReplacement);
  struct Case {
    std::string bytes, text;
  } cases[] = {
      {"ok é", "ok é"},
      {"a\xffz", "a" + r + "z"},
      {"\x80\x80", r + r},
      {"\xe2\x82x", r + "x"},             // a truncated sequence is one replacement
      {"\xe2\x82\xe2\x82\xac", r + "€"},
      {"\xf0\x9f\x98", r},
      {"\xf0\x9f\x98" "a", r + "a"},
      {"\xc0\xaf", r + r},                // C0 can start nothing: each byte alone
      {"\xed\xa0\x80", r + r + r},        // ED A0 is not a valid prefix
      {"\xf4\x90\x80\x80", r + r + r + r},
      {"\xf5z", r + "z"},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.bytes), c.text) << c.bytes;
}

}  // namespace
}  // namespace jorv::wire
