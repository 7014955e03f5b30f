// base64: the standard alphabet with padding, and the strict decoder with its four error texts.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shared/wire/base64.h"

namespace jorv::wire {
namespace {

std::string decode(std::string_view text) {
  auto r = base64_decode(text);
  if (!r) return "error " + r.error();
  return "ok " + std::string(r->begin(), r->end());
}

TEST(Base64, EncodesWithPaddingToAMultipleOfFour) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"}, {"\xff\xfe\xfd", "//79"}, {"\xfb\xff", "+/8="},
  };
  for (const auto& c : cases) EXPECT_EQ(base64_encode(c.in), c.out) << c.in;
}

TEST(Base64, DecodesCanonicalText) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"", "ok "}, {"Zg==", "ok f"}, {"Zm8=", "ok fo"}, {"Zm9v", "ok foo"}, {"Zm9vYg==", "ok foob"},
      {"Zm9vYmE=", "ok fooba"}, {"Zm9vYmFy", "ok foobar"}, {"+/8=", "ok \xfb\xff"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode(c.in), c.out) << c.in;
}

TEST(Base64, RefusesEverythingElseWithItsErrorText) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      // Characters outside the alphabet, '=' before the end included.
      {"Zm-v", "error Invalid symbol 45, offset 2."},
      {"Zm_v", "error Invalid symbol 95, offset 2."},
      {"Zm9v\n", "error Invalid symbol 10, offset 4."},
      {"Zm9vZm9v Zm9v", "error Invalid symbol 32, offset 8."},
      {"Zm 9v", "error Invalid symbol 32, offset 2."},
      {"Zm9\xc3", "error Invalid symbol 195, offset 3."},
      {"=Zg=", "error Invalid symbol 61, offset 0."},
      {"Z=g=", "error Invalid symbol 61, offset 1."},
      {"Zg=a", "error Invalid symbol 61, offset 2."},
      {"Zg==Zg==", "error Invalid symbol 61, offset 2."},
      {"Zg===", "error Invalid symbol 61, offset 2."},
      {"Zm8==", "error Invalid symbol 61, offset 3."},
      {"=", "error Invalid symbol 61, offset 0."},
      {"====", "error Invalid symbol 61, offset 0."},
      // A length that cannot hold whole bytes.
      {"Z", "error Invalid input length: 1"},
      {"Zm9vY", "error Invalid input length: 5"},
      // Missing, short or surplus padding.
      {"Zg", "error Invalid padding"},
      {"Zg=", "error Invalid padding"},
      {"Zm8", "error Invalid padding"},
      {"Zm9vZg=", "error Invalid padding"},
      // Low bits of the last character that carry no data must be zero.
      {"Zh==", "error Invalid last symbol 104, offset 1."},
      {"Zm9=", "error Invalid last symbol 57, offset 2."},
      {"Zm9vYh==", "error Invalid last symbol 104, offset 5."},
  };
  for (const auto& c : cases) EXPECT_EQ(decode(c.in), c.out) << c.in;
}

TEST(Base64, EveryByteValueAndLengthRoundTrips) {
  std::vector<uint8_t> bytes;
  for (int n = 0; n < 600; ++n) {
    const std::string text = base64_encode(bytes);
    auto back = base64_decode(text);
    ASSERT_TRUE(back.has_value()) << n << ": " << back.error();
    EXPECT_EQ(*back, bytes) << n;
    bytes.push_back(static_cast<uint8_t>(n * 7 + 3));
  }
  // An invalid character deep inside a long text is found at its offset.
  std::string long_text = base64_encode(std::string(3000, 'x'));
  long_text[2001] = '*';
  EXPECT_EQ(decode(long_text), "error Invalid symbol 42, offset 2001.");
}

}  // namespace
}  // namespace jorv::wire
