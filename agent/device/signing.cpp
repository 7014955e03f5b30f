// Finding or creating the persistent signing identity, and signing and verifying the bundle.

#include "agent/device/signing.h"

#include "agent/base/text.h"
#include "shared/wire/utf8.h"
#include "agent/process/command_runner.h"
#include "platform/system_paths.h"

namespace jorv::signing {
namespace {

// The lookup's pipeline ends with `|| true`: on a Mac without the identity `security` exits
// non-zero (and awk's early exit can end it by SIGPIPE), which `set -euo pipefail` would turn into
// an abort with an empty message before the identity is ever created.
constexpr std::string_view kIdentityScript = R"SCRIPT(set -euo pipefail
SIGNING_NAME='Jorv RMM Local Code Signing'
SYSTEM_KEYCHAIN='/Library/Keychains/System.keychain'
find_identity() {
  security find-certificate -a -Z -c "$SIGNING_NAME" "$SYSTEM_KEYCHAIN" 2>/dev/null |
    awk '/SHA-1 hash:/ {print $3; exit}' || true
}
SIGNING_IDENTITY="$(find_identity)"
if [ -z "$SIGNING_IDENTITY" ]; then
  SIGN_DIR="$(mktemp -d)"
  trap 'rm -rf "$SIGN_DIR"' EXIT
  cat > "$SIGN_DIR/openssl.cnf" <<'SIGNING_CONFIG'
[req]
distinguished_name = dn
x509_extensions = ext
prompt = no
[dn]
CN = Jorv RMM Local Code Signing
O = Jorv RMM
[ext]
keyUsage = critical,digitalSignature
extendedKeyUsage = codeSigning
basicConstraints = critical,CA:true
subjectKeyIdentifier = hash
SIGNING_CONFIG
  SIGN_PASSWORD="$(openssl rand -hex 24)"
  openssl req -new -newkey rsa:2048 -nodes -x509 -days 3650 \
    -config "$SIGN_DIR/openssl.cnf" -keyout "$SIGN_DIR/key.pem" \
    -out "$SIGN_DIR/cert.pem" >/dev/null 2>&1
  openssl pkcs12 -export -inkey "$SIGN_DIR/key.pem" -in "$SIGN_DIR/cert.pem" \
    -out "$SIGN_DIR/identity.p12" -passout "pass:$SIGN_PASSWORD" >/dev/null 2>&1
  security import "$SIGN_DIR/identity.p12" -k "$SYSTEM_KEYCHAIN" \
    -P "$SIGN_PASSWORD" -T /usr/bin/codesign >/dev/null
  SIGNING_IDENTITY="$(find_identity)"
fi
[ -n "$SIGNING_IDENTITY" ] || { echo 'persistent Jorv code-signing identity unavailable' >&2; exit 1; }
printf '%s\n' "$SIGNING_IDENTITY"
)SCRIPT";

// Returns an owned copy, so a temporary such as freshly decoded output can be passed in.
std::string trimmed(std::string_view text) { return std::string(text::trim_white_space(text)); }

// Runs the script through bash and returns the SHA-1 hash of the first matching certificate in the
// system keychain. The script makes an identity only when that lookup finds none, so later calls
// reuse the one already there.
Result<std::string> find_or_create_identity() {
  constexpr std::string_view kContext = "creating or locating persistent macOS code-signing identity";
  auto search_path = platform::machine_script_path();
  if (!search_path) return fail(std::move(search_path.error()).context(std::string(kContext)));
  RunOptions options;
  // The script calls security, awk, openssl and mktemp by bare name, so this PATH decides which
  // programs it finds.
  options.env_set.emplace_back("PATH", *search_path);
  const std::vector<std::string> args{"-c", std::string(kIdentityScript)};
  auto out = run_output("/bin/bash", args, options);
  if (!out) return fail(std::move(out.error()).context(std::string(kContext)));
  // Here bash did run, and the script's stderr gives the reason, for instance when no identity is
  // found even after the import.
  if (!out->status.success()) {
    return fail("persistent macOS code-signing identity failed: {}", trimmed(wire::utf8_lossy(out->stderr_text)));
  }
  std::string identity = trimmed(wire::utf8_lossy(out->stdout_text));
  // The script refuses an empty hash itself; this check covers a zero exit with blank output,
  // which would otherwise reach codesign as an empty --sign value.
  if (identity.empty()) return fail("persistent macOS code-signing identity returned an empty fingerprint");
  return identity;
}

}  // namespace

std::string_view identity_script() { return kIdentityScript; }

// Only builds the argument list. The target has to stay last, since run_codesign takes the name
// for its error messages from there. With entitlements the list reads --force --sign HASH
// --entitlements FILE TARGET; without them the middle pair is left out. --force replaces an
// existing signature, so the same bundle can be signed again.
std::vector<std::string> codesign_with_entitlements(std::string_view identity, std::string_view target,
                                                    std::optional<std::string_view> entitlements) {
  std::vector<std::string> args{"--force", "--sign", std::string(identity)};
  if (entitlements) {
    args.emplace_back("--entitlements");
    args.emplace_back(*entitlements);
  }
  args.emplace_back(target);
  return args;
}

// Turns three failures into errors naming the target: codesign not found, not run, or ended with a
// non-zero status, the last with its stderr. An empty list just leaves the name blank in the
// messages.
Result<Unit> run_codesign(const std::vector<std::string>& args) {
  const std::string target = args.empty() ? std::string() : args.back();
  auto codesign = platform::machine_program("codesign");
  if (!codesign) return fail(std::move(codesign.error()).context(fmt::format("running codesign for {}", target)));
  auto out = run_output(*codesign, args);
  if (!out) return fail(std::move(out.error()).context(fmt::format("running codesign for {}", target)));
  if (!out->status.success()) return fail("codesign failed for {}: {}", target, trimmed(wire::utf8_lossy(out->stderr_text)));
  return Unit{};
}

Result<Unit> ensure_signing_identity_and_sign(const std::string& app, const std::string& binary,
                                              const std::string& entitlements) {
  // The identity comes first, so a failure here leaves the bundle untouched.
  auto identity = find_or_create_identity();
  if (!identity) return fail(std::move(identity).error());

  // Quarantine and other attributes would break the seal; whatever xattr says is not ours to judge.
  if (auto xattr = platform::machine_program("xattr")) {
    const std::vector<std::string> args{"-cr", app};
    (void)run_output(*xattr, args);
  }

  // The binary goes before the app: sealing the app records its contents, so signing a file inside
  // it afterwards would break the seal. Only this call passes the entitlements. A failure returns
  // at once and undoes nothing done before it.
  if (auto signed_binary = run_codesign(codesign_with_entitlements(*identity, binary, entitlements)); !signed_binary)
    return signed_binary;
  if (auto signed_app = run_codesign(codesign_with_entitlements(*identity, app, std::nullopt)); !signed_app)
    return signed_app;

  auto codesign = platform::machine_program("codesign");
  if (!codesign) return fail(std::move(codesign.error()).context("verifying signed macOS app bundle"));
  // Checks the finished bundle as a whole: --deep also descends into nested code and --strict
  // applies tighter rules. It calls run_output itself instead of run_codesign, so its errors speak
  // of verification and not of signing.
  const std::vector<std::string> verify{"--verify", "--deep", "--strict", app};
  auto out = run_output(*codesign, verify);
  if (!out) return fail(std::move(out.error()).context("verifying signed macOS app bundle"));
  if (!out->status.success()) return fail("codesign verification failed: {}", trimmed(wire::utf8_lossy(out->stderr_text)));
  return Unit{};
}

}  // namespace jorv::signing
