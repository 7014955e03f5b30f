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

}  // namespace
}  // namespace jorv::text
