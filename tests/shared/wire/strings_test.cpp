// Strings both ways: the writer escapes exactly the quote, the backslash and the control
// characters; the reader resolves every JSON escape, surrogate pairs included.

#include <gtest/gtest.h>

#include <string>

#include "tests/shared/wire/test_kinds.h"

namespace jorv::wire::testing {
namespace {

std::string written(std::string_view s) {
  std::string out;
  append_json_string(out, s);
  return out;
}

TEST(JsonStrings, WriterEscapesExactlyQuoteBackslashAndControlCharacters) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"\"", R"("\"")"},
      {"\\", R"("\\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\0", 1), R"("\u0000")"},
      {"\x01\x0b\x1b\x1f", R"("\u0001\u000b\u001b\u001f")"},
      {"/", R"("/")"},
      {"\x7f", "\"\x7f\""},
      {"é ✓ 😀", "\"é ✓ 😀\""},
      // Runs longer than the 8-byte fast path, with escapes at every offset inside a block.
      {"0123456789abcdef\"0123456\\x", R"("0123456789abcdef\"0123456\\x")"},
      {"abcdefg\nabcdefgh\tabcdefghi\x01", R"("abcdefg\nabcdefgh\tabcdefghi\u0001")"},
      // Bytes from 0x80 up are copied unchanged even when they are not UTF-8.
      {"\xff\x80", "\"\xff\x80\""},
  };
  for (const auto& c : cases) EXPECT_EQ(written(c.in), c.out) << c.in;
}

TEST(JsonStrings, ReaderResolvesEveryEscape) {
  struct Case {
    std::string json;
    std::string value;
  } cases[] = {
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u00E9")", "Aéé"},
      {R"("\u2713")", "✓"},
      {R"("\ud83d\ude00")", "😀"},
      {R"("\uD834\uDD1E")", "𝄞"},
      {R"("\u0000")", std::string("\0", 1)},
      {R"("a\u0022b")", "a\"b"},
      {"\"é raw\"", "é raw"},
      {R"("long run without escapes, then one\n")", "long run without escapes, then one\n"},
  };
  for (const auto& c : cases) {
    Parser p(c.json);
    Value v = p.parse_value();
    ASSERT_TRUE(v.is_string()) << c.json;
    EXPECT_EQ(v.as_string(), c.value) << c.json;
  }
}

TEST(JsonStrings, EveryControlCharacterRoundTrips) {
  std::string all;
  for (int c = 0; c < 0x80; ++c) all += static_cast<char>(c);
  all += "é\xf0\x9f\x98\x80";
  Settings s{.name = all};
  std::string text;
  Writer w(text);
  Codec<Settings>::write(w, s);
  Parser p(text);
  Value v = p.parse_value();
  EXPECT_EQ(Codec<Settings>::read(v), s);
}

TEST(JsonStrings, ATextWithLineFeedTabAndUnitSeparatorIsWrittenWithEscapes) {
  EXPECT_EQ(round_trip("{\"type\":\"wrapped\",\"event\":{\"kind\":\"key\",\"text\":\"a\\nb\\tc\\u001fé/\"}}"),
            R"(ok {"type":"wrapped","event":{"kind":"key","text":"a\nb\tc\u001fé/"},"answer":"yes","solo":null})");
}

}  // namespace
}  // namespace jorv::wire::testing
