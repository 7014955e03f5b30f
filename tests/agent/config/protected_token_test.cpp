/*
 * Exercises storing, reading, restoring and deleting a device token in the macOS keychain. Storing
 * returns a marker, which a later read must present, and a guard that decides whether the new
 * token stays: commit keeps it, while rollback or dropping the guard unsettled brings back the
 * earlier state. The fixture tests run against a file-backed store in a temporary directory. The
 * remaining tests use a fake keychain that counts calls and fails chosen operations.
 */
#include "agent/config/protected_token.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/logging/log.h"
#include "platform/standin/settings.h"
#include "tests/agent/support/keychain_fake.h"
#include "tests/agent/support/temp_dir.h"

namespace jorv {
namespace {

namespace fs = std::filesystem;
using testing::FakeKeychain;
using testing::TempDir;

constexpr std::string_view kAccount = "dev-1";

// The real stand-in store, in a fresh directory.
class KeychainStore : public ::testing::Test {
 protected:
  // The directory is a process-wide setting, so it is set before each test body and cleared in
  // TearDown, while the store member still exists.
  void SetUp() override { platform::standin::set_keychain_store_dir(store.file("keychain")); }
  void TearDown() override { platform::standin::set_keychain_store_dir(std::nullopt); }

  // Folds a read failure of whatever kind into nullopt, so tests that care about the reason call
  // read_device_token directly.
  std::optional<std::string> item(std::string_view account) {
    auto read = read_device_token(account, kTokenProtectionMarker);
    if (!read) return std::nullopt;
    return std::string(read->expose());
  }
  // Commits at once; otherwise the guard would undo the write when this helper returns.
  // ASSERT_TRUE needs a void function and leaves only this helper, not the calling test.
  void put(std::string_view account, std::string_view token) {
    auto stored = store_device_token(account, SecretString(std::string(token)));
    ASSERT_TRUE(stored) << stored.error().full();
    stored->guard.commit();
  }
  TempDir store;
};

TEST_F(KeychainStore, StoreThenRollbackPutsBackWhatWasThere) {
  {
    // With no earlier item, rollback has to delete what was stored rather than write an old value
    // back.
    auto stored = store_device_token(kAccount, SecretString("token-B"));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->marker, "macos-system-keychain-v1");
    EXPECT_EQ(item(kAccount), "token-B");
    ASSERT_TRUE(stored->guard.rollback());
    EXPECT_EQ(item(kAccount), std::nullopt) << "no item before the store, none after the rollback";
  }
  put(kAccount, "token-A");
  {
    // Now token-A exists beforehand, so rollback must write it back. The second rollback has to
    // succeed without touching the store.
    auto stored = store_device_token(kAccount, SecretString("token-B"));
    ASSERT_TRUE(stored);
    ASSERT_TRUE(stored->guard.rollback());
    EXPECT_EQ(item(kAccount), "token-A");
    ASSERT_TRUE(stored->guard.rollback()) << "a settled guard does nothing more";
    EXPECT_EQ(item(kAccount), "token-A");
  }
  {
    // The guard is destroyed at the end of this block, so the check after it proves that a
    // committed guard no longer restores on drop.
    auto stored = store_device_token(kAccount, SecretString("token-B"));
    ASSERT_TRUE(stored);
    stored->guard.commit();
  }
  EXPECT_EQ(item(kAccount), "token-B");
}

TEST_F(KeychainStore, DroppingAnUnsettledGuardRestores) {
  // In the next line the guard dies at the closing brace with neither commit nor rollback called,
  // which must bring token-A back.
  put(kAccount, "token-A");
  { auto stored = store_device_token(kAccount, SecretString("token-B")); }
  EXPECT_EQ(item(kAccount), "token-A");
}

TEST_F(KeychainStore, ReadFailures) {
  // Modifying needs an existing item, so a valid token is stored first and then overwritten
  // through the platform layer with bytes 0xff 0xfe, which can never occur in UTF-8.
  put("bad-utf8", "x");
  {
    auto opened = platform::open_system_keychain();
    ASSERT_TRUE(opened.keychain);
    const std::vector<uint8_t> invalid = {0xff, 0xfe};
    ASSERT_EQ(opened.keychain->modify_generic_password(kDeviceTokenService, "bad-utf8", invalid), platform::kKeychainOk);
  }
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"nobody", "reading device token from System keychain: The specified item could not be found in the keychain."},
      {"bad-utf8", "keychain device token is not UTF-8"},
  };
  for (const auto& [account, error] : cases) {
    auto read = read_device_token(account, kTokenProtectionMarker);
    ASSERT_FALSE(read) << account;
    EXPECT_EQ(read.error().full(), error);
  }
}

TEST_F(KeychainStore, DeleteSucceedsWithOrWithoutAnItem) {
  put(kAccount, "token-A");
  EXPECT_TRUE(delete_device_token(kAccount));
  EXPECT_EQ(item(kAccount), std::nullopt);
  // The item is already gone here, and deleting a missing item still counts as success.
  EXPECT_TRUE(delete_device_token(kAccount));
}

TEST_F(KeychainStore, StoreIsPrivateAndHoldsNoTemporaryFiles) {
  const std::string dir = store.file("keychain");
  put(kAccount, "token-A");
  // Replacing the token must leave a single file holding just the new text, with no leftover from
  // the write.
  put(kAccount, "token-B");
  struct stat st{};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // The 07777 mask also covers the setuid, setgid and sticky bits, so the mode must be exactly
  // 0700.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir)) files.push_back(e.path());
  ASSERT_EQ(files.size(), 1u);
  ASSERT_EQ(::stat(files[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  std::ifstream in(files[0]);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "token-B");

  // A store that others may enter is made private again before it is used.
  ::chmod(dir.c_str(), 0755);
  EXPECT_EQ(item(kAccount), "token-B");
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

// Failures injected at the platform seam.

TEST(ProtectedToken, AMarkerOtherThanOursNeverOpensTheKeychain) {
  FakeKeychain keychain;
  // The match is exact: a newer version, an empty marker and the right marker with a trailing
  // space are all refused, and the Open count of 0 shows this happens before any keychain access.
  for (std::string marker : {"macos-system-keychain-v2", "", "macos-system-keychain-v1 "}) {
    auto read = read_device_token(kAccount, marker);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().full(), "unsupported macOS token protection format");
  }
  EXPECT_EQ(keychain.state().calls[FakeKeychain::Open], 0);
}

TEST(ProtectedToken, StatusFailuresCarryTheirContext) {
  struct Case {
    FakeKeychain::Op op;
    // The call is deferred so that the failure can be armed before it runs.
    std::function<Result<Unit>()> call;
    std::string error;
  };
  const std::vector<Case> cases = {
      {FakeKeychain::Open, [] { return delete_device_token(kAccount); }, "opening System keychain: I/O error."},
      {FakeKeychain::Find,
       [] {
         auto s = store_device_token(kAccount, SecretString("t"));
         return s ? Result<Unit>(Unit{}) : Result<Unit>(fail(s.error()));
       },
       "I/O error."},
      {FakeKeychain::Delete, [] { return delete_device_token(kAccount); }, "SecKeychainItemDelete failed with OSStatus -36"},
      {FakeKeychain::Add,
       [] { return restore_device_token(kAccount, SecretBytes(std::vector<uint8_t>{'a'})); },
       "restoring previous device token in System keychain: I/O error."},
  };
  for (const auto& tc : cases) {
    FakeKeychain keychain;
    // Deleting a missing item succeeds, so an item has to be present for the injected Delete
    // failure to be reached. The Add case relies on the opposite: with nothing stored, restoring
    // has to add.
    if (tc.op == FakeKeychain::Delete) keychain.put(std::string(kAccount), "t");
    keychain.fail(tc.op);
    auto r = tc.call();
    ASSERT_FALSE(r) << tc.error;
    EXPECT_EQ(r.error().full(), tc.error);
  }
}

TEST(ProtectedToken, FailedRollbackOnDropIsLoggedWithoutTheToken) {
  std::vector<std::string> lines;
  // The sink captures lines by reference, so it is cleared below before that vector goes out of
  // scope.
  log::set_test_sink([&](log::Level, std::string_view, std::string_view line) { lines.emplace_back(line); });
  {
    FakeKeychain keychain;
    keychain.put(std::string(kAccount), "token-A");
    {
      auto stored = store_device_token(kAccount, SecretString("token-B"));
      ASSERT_TRUE(stored);
      // Armed only after the store has succeeded, so the failure hits the restore when the guard
      // drops. The drop cannot return an error, so token-B stays in place and the log line is the
      // only report.
      keychain.fail(FakeKeychain::Modify);
    }
    EXPECT_EQ(keychain.token(std::string(kAccount)), "token-B");
  }
  log::set_test_sink({});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("jorv_agent::protected_token::platform: macOS keychain rollback on drop failed"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find("device_id=\"dev-1\""), std::string::npos) << lines[0];
  // The prefix "token-" covers both token-A and token-B, yet does not match "protected_token::" in
  // the log target.
  EXPECT_EQ(lines[0].find("token-"), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace jorv
