#pragma once

// The persistent code-signing identity: one self-signed identity, created on first use and kept
// in the System keychain, that signs the application bundle at every install and update so the
// privacy grants given to the bundle keep applying.
//
// Blocking: every call waits for its child processes; run it from a pool thread or a subcommand.
// On the stand-in the tools (`security`, `codesign`, `xattr`) come from JORV_STANDIN_ROOT only.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/error.h"

namespace jorv::signing {

// The shell script that prints the identity's SHA-1 fingerprint, creating the identity first when
// the keychain has none. Run by /bin/bash -c.
std::string_view identity_script();

// "--force", "--sign", identity, ["--entitlements", entitlements], target.
std::vector<std::string> codesign_with_entitlements(std::string_view identity, std::string_view target,
                                                    std::optional<std::string_view> entitlements);

// Runs codesign with `args`; the target named in its errors is the last argument.
Result<Unit> run_codesign(const std::vector<std::string>& args);

// Finds or creates the identity, clears the bundle's extended attributes, signs the binary with
// the entitlements and then the bundle, and verifies the bundle. The paths are the files to sign
// (already placed for this machine).
Result<Unit> ensure_signing_identity_and_sign(const std::string& app, const std::string& binary,
                                              const std::string& entitlements);

}  // namespace jorv::signing
