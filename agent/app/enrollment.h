#pragma once

// Enrolment: redeems a one-shot code with the server and saves the identity it gives as
// `agent.toml`, the device token going to the keychain. One pass; nothing is retried and nothing
// is logged. Runs on the main thread of the `enroll` subcommand and blocks while the request is
// under way.

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "agent/base/secret.h"
#include "shared/error.h"

namespace jorv {

inline constexpr std::string_view kRedeemPath = "/api/enrollment/redeem";

struct EnrollInputs {
  std::string server;                      // --server, saved unchanged
  SecretString code;                       // --code
  std::optional<std::string> config_path;  // --config; the default path when absent
  std::string support_mode = "persistent"; // --support-mode: "ad_hoc" exactly selects ad-hoc
};

// What tests shrink or redirect.
struct EnrollSettings {
  std::chrono::milliseconds request_timeout{15000};
  // A PEM certificate trusted besides the system's; absent: the environment variable
  // JORV_EXTRA_CA_FILE when set.
  std::optional<std::string> extra_trust_anchor_file;
  std::FILE* out = stdout;
};

Result<Unit> enroll_device(const EnrollInputs& inputs, const EnrollSettings& settings = {});

// Succeeds on macOS 12.3 or later; otherwise the refusal naming the running version.
Result<Unit> check_enrollment_os_version();

// The server URL without its trailing slashes, followed by the redeem path.
std::string redeem_url(std::string_view server);

}  // namespace jorv
