#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/base/text.h"

namespace jorv::text {
namespace {

TEST(WhiteSpace, TrimsUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim_white_space("\t\u3000 x y \u2029\n"), "x y");
  EXPECT_EQ(trim_white_space("\u200Bx"), "\u200Bx");  // zero-width space is not white space
  EXPECT_EQ(trim_white_space(" \n "), "");
  EXPECT_EQ(trim_white_space("\u00A0a\u0085"), "a");
}

TEST(WhiteSpace, SplitsAtRunsOfAnyWhiteSpace) {
  const std::vector<std::string_view> words = split_white_space(" a\u2003\u2003b\u00A0c\u3000 ");
  EXPECT_EQ(words, (std::vector<std::string_view>{"a", "b", "c"}));
  EXPECT_TRUE(split_white_space("\u2028 \t").empty());
  // A lead byte of a white-space character that is cut short is part of a word.
  EXPECT_EQ(split_white_space("x\xe3\x80"), (std::vector<std::string_view>{"x\xe3\x80"}));
}

TEST(BoundedText, CutsAtACharacterBoundaryAndNotesTheWholeSize) {
  struct Case {
    std::string text;
    std::size_t max;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"short", 5, "short"},
      {"abcdef", 3, "abc\u2026 (6 bytes)"},
      {"ab\u00e9cd", 3, "ab\u2026 (6 bytes)"},            // the cut would split a two-byte character
      {"a\u20acbc", 2, "a\u2026 (6 bytes)"},              // and a three-byte one
      {"\U0001F600xyz", 3, "\u2026 (7 bytes)"},            // and a four-byte one
      {"\x80\x80\x80\x80\x80x", 4, "\x80\u2026 (6 bytes)"},  // not UTF-8: backs off three at most
      {"", 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(bounded_text(c.text, c.max), c.expected) << c.text;
}

}  // namespace
}  // namespace jorv::text
