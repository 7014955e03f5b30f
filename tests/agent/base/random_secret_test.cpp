/*
 * Checks the random identifiers and the secret holders through what a caller can see. The secrets
 * must read as empty after a wipe or after being moved from, while a copy leaves its source
 * intact.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "agent/base/random.h"
#include "agent/base/secret.h"

namespace jorv {
namespace {

TEST(Uuid, VersionFourInBothForms) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const Uuid u = Uuid::v4();
    EXPECT_TRUE(std::regex_match(u.hyphenated(),
                                 std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << u.hyphenated();
    EXPECT_EQ(u.simple().size(), 32u);
    EXPECT_EQ(u.simple().find('-'), std::string::npos);
    seen.insert(u.simple());
  }
  EXPECT_EQ(seen.size(), 64u);
}

TEST(Secret, WipedOnRequestAndEmptiedByMoves) {
  SecretString token(std::string(100, 't'));
  SecretString copy = token;
  EXPECT_EQ(copy, token);
  EXPECT_FALSE(copy == SecretString("other"));
  SecretString moved = std::move(token);
  // Reading a moved-from object is intended: std::string only promises some valid state after a
  // move, so being empty is SecretString's own guarantee and needs its own check.
  EXPECT_TRUE(token.empty());
  EXPECT_EQ(moved.expose(), std::string(100, 't'));
  moved.wipe();
  EXPECT_TRUE(moved.empty());

  SecretBytes bytes(std::vector<uint8_t>{1, 2, 3});
  SecretBytes other = std::move(bytes);
  EXPECT_TRUE(bytes.empty());
  EXPECT_EQ(other.size(), 3u);

  std::array<uint8_t, 8> raw{1, 2, 3, 4, 5, 6, 7, 8};
  secure_wipe(raw.data(), raw.size());
  EXPECT_EQ(raw, (std::array<uint8_t, 8>{}));
}

}  // namespace
}  // namespace jorv
