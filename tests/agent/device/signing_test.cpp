// The persistent signing identity: the script, its run against a recording keychain, and signing.

#include "agent/device/signing.h"

#include <gtest/gtest.h>

#include "agent/device/download.h"
#include "tests/agent/support/install_root.h"

namespace jorv {
namespace {

using testing::InstallRoot;

// The size and the digest pin the whole text, so an edit to the script means updating them; the
// fragments in between help to show where it changed.
TEST(SigningScript, IsTheFixedTextWithALookupThatCannotAbortTheScript) {
  const std::string_view script = signing::identity_script();
  EXPECT_EQ(script.size(), 1397u);
  EXPECT_TRUE(script.starts_with("set -euo pipefail\nSIGNING_NAME='Jorv RMM Local Code Signing'\n"));
  // Under errexit and pipefail a failed lookup would end the script; the trailing || true turns it
  // into empty output, so the script can go on to create the identity.
  EXPECT_NE(script.find("    awk '/SHA-1 hash:/ {print $3; exit}' || true\n}\n"), std::string::npos);
  EXPECT_TRUE(script.ends_with(
      "[ -n \"$SIGNING_IDENTITY\" ] || { echo 'persistent Jorv code-signing identity unavailable' >&2; exit 1; }\n"
      "printf '%s\\n' \"$SIGNING_IDENTITY\"\n"));
  EXPECT_EQ(device::sha256_hex(script), "42059408124d5e4b0008661104f56d7496f28d727ad43d0b82457600894ba021");
}

// Without entitlements both the flag and its value go, and the path to sign stays last.
TEST(CodesignArguments, EntitlementsOnlyWhenGiven) {
  EXPECT_EQ(signing::codesign_with_entitlements("AB12", "/b", "/e"),
            (std::vector<std::string>{"--force", "--sign", "AB12", "--entitlements", "/e", "/b"}));
  EXPECT_EQ(signing::codesign_with_entitlements("AB12", "/a", std::nullopt),
            (std::vector<std::string>{"--force", "--sign", "AB12", "/a"}));
}

TEST(Signing, CreatesTheIdentityOnceThenReusesItAndSignsBinaryThenBundle) {
  InstallRoot r;
  const std::string app = r.path("/Applications/JorvAgent.app");
  ASSERT_TRUE(signing::ensure_signing_identity_and_sign(app, app + "/bin", app + "/ent").has_value());
  ASSERT_EQ(r.calls_of("security import").size(), 1u);
  EXPECT_NE(r.calls_of("security import")[0].find(" -T /usr/bin/codesign"), std::string::npos);
  // A SHA-1 fingerprint is 160 bits, so 40 hex digits.
  const std::string fp = testing::file_text(r.state("identity")).substr(0, 40);

  // Dropping the first run's calls lets the list below be compared whole, which also proves that
  // nothing is imported again.
  r.clear_calls();
  ASSERT_TRUE(signing::ensure_signing_identity_and_sign(app, app + "/bin", app + "/ent").has_value());
  // The order matters: attributes are cleared before signing, and the binary is signed before the
  // bundle, whose signature covers it. The entitlements go to the binary alone.
  EXPECT_EQ(r.calls(), (std::vector<std::string>{
                           "security find-certificate -a -Z -c Jorv RMM Local Code Signing "
                           "/Library/Keychains/System.keychain",
                           "xattr -cr " + app,
                           "codesign --force --sign " + fp + " --entitlements " + app + "/ent " + app + "/bin",
                           "codesign --force --sign " + fp + " " + app,
                           "codesign --verify --deep --strict " + app,
                       }));
}

TEST(Signing, EveryFailureHasItsText) {
  // A silent security that exits with 0 makes the import look successful, so the script's own last
  // check reports the missing identity. In the second case awk's third field is a lone carriage
  // return: not empty to the shell, but empty once trimmed. The codesign cases fail on one option
  // and pass the rest, so each error comes from one step.
  struct Case {
    std::string name;
    std::string tool;    // replaced under R
    std::string script;  // its body
    std::string error;
  } cases[] = {
      {"no identity after import", "/usr/bin/security", "exit 0\n",
       "persistent macOS code-signing identity failed: persistent Jorv code-signing identity unavailable"},
      {"empty fingerprint", "/usr/bin/security",
       "[ \"$1\" = find-certificate ] && printf 'SHA-1 hash: \\r\\n'\nexit 0\n",
       "persistent macOS code-signing identity returned an empty fingerprint"},
      {"codesign refuses", "/usr/bin/codesign",
       "[ \"$1\" = --force ] && { echo ' A: no identity found ' >&2; exit 1; }\nexit 0\n",
       "codesign failed for {bin}: A: no identity found"},
      {"verification fails", "/usr/bin/codesign",
       "[ \"$1\" = --verify ] && { echo 'invalid signature' >&2; exit 3; }\nexit 0\n",
       "codesign verification failed: invalid signature"},
  };
  for (const auto& c : cases) {
    InstallRoot r;
    // Written after the root is built, so it replaces the root's own tool; a new root for each
    // case keeps the replacement from spreading.
    testing::put_file(r.path(c.tool), "#!/bin/sh\n" + c.script, 0755);
    const std::string app = r.path("/Applications/JorvAgent.app");
    auto signed_app = signing::ensure_signing_identity_and_sign(app, app + "/bin", app + "/ent");
    ASSERT_FALSE(signed_app.has_value()) << c.name;
    std::string expected = c.error;
    if (auto at = expected.find("{bin}"); at != std::string::npos) expected.replace(at, 5, app + "/bin");
    EXPECT_EQ(signed_app.error().full(), expected) << c.name;
  }
}

TEST(Signing, RefusedWithoutAStandinRoot) {
  // nullopt unsets the variable until the scope ends. The paths are then the machine's own, so the
  // call has to be refused.
  testing::ScopedEnv no_root("JORV_STANDIN_ROOT", std::nullopt);
  auto signed_app = signing::ensure_signing_identity_and_sign("/Applications/JorvAgent.app", "/b", "/e");
  ASSERT_FALSE(signed_app.has_value());
  EXPECT_NE(signed_app.error().full().find("JORV_STANDIN_ROOT"), std::string::npos);
}

}  // namespace
}  // namespace jorv
