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

// Every ASCII byte, alone and inside a run, is written so that the reader gives it back.
TEST(JsonStrings, EveryAsciiByteReadsBackAsWritten) {
  for (int c = 0; c < 0x80; ++c) {
    const std::string in = "ab" + std::string(1, static_cast<char>(c)) + "cdefghijklmnopqrstuvwxyz";
    const std::string text = written(in);
    Parser p(text);
    Value v = p.parse_value();
    EXPECT_EQ(v.as_string(), in) << "byte " << c << " written as " << text;
  }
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

// Strings are scanned many bytes a step: a byte that ends a plain run must be found in every
// position of a step, with the string near the end of the text or far from it.
TEST(JsonStrings, EveryStopByteIsFoundAtEveryOffset) {
  const std::string stops[] = {"\"", "\\", "\n", std::string("\0", 1), "\x1f"};
  for (std::size_t len = 1; len <= 40; ++len) {
    for (std::size_t at = 0; at < len; ++at) {
      for (const std::string& stop : stops) {
        std::string s(len, 'a');
        s.replace(at, 1, stop);
        const std::string text = written(s);
        SCOPED_TRACE(text);
        EXPECT_EQ(text.find_first_of(std::string("\n\x1f\0", 3)), std::string::npos);
        for (const std::string& padding : {std::string(), std::string(32, ' ')}) {
          const std::string input = text + padding;
          Parser p(input);
          Value v = p.parse_value();
          p.expect_end();
          ASSERT_TRUE(v.is_string());
          EXPECT_EQ(v.as_string(), s);
        }
      }
      // Read raw: a control byte is refused where it stands, ill-formed UTF-8 after the string,
      // well-formed UTF-8 taken as it is.
      for (const std::string& padding : {std::string(), std::string(32, ' ')}) {
        auto read = [&](std::string_view middle) {
          const std::string text = "\"" + std::string(at, 'a') + std::string(middle) + std::string(len - at, 'b') + "\"";
          return read_as<std::string>(text + padding);
        };
        const std::string column = std::to_string(at + 2);
        EXPECT_EQ(read("\x01"), "error control character (\\u0000-\\u001F) found while parsing a string at line 1 column " + column);
        EXPECT_EQ(read("\xff"), "error invalid unicode code point at line 1 column " + std::to_string(len + 3));
        EXPECT_EQ(read("é"), "ok \"" + std::string(at, 'a') + "é" + std::string(len - at, 'b') + "\"");
      }
    }
  }
}

TEST(JsonStrings, ATextWithLineFeedTabAndUnitSeparatorIsWrittenWithEscapes) {
  EXPECT_EQ(round_trip("{\"type\":\"wrapped\",\"event\":{\"kind\":\"key\",\"text\":\"a\\nb\\tc\\u001fé/\"}}"),
            R"(ok {"type":"wrapped","event":{"kind":"key","text":"a\nb\tc\u001fé/"},"answer":"yes","solo":null})");
}

}  // namespace
}  // namespace jorv::wire::testing
