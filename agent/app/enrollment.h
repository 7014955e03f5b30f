#pragma once

// Enrolment: redeems a one-shot code with the server and saves the identity it gives as
// `agent.toml`, the device token going to the keychain. One pass; nothing is retried and nothing
// is logged. Everything that could stop the save (the server address, the configuration's
// directory, the keychain) is checked before the code is sent, so a refusal never spends it.
//
// A coroutine of the `enroll` subcommand on the I/O thread; its file-system and keychain work is
// awaited on the blocking executor it is given.

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "agent/base/secret.h"
#include "shared/error.h"

namespace jorv {

inline constexpr std::string_view kRedeemPath = "/api/enrollment/redeem";

// The reply holds three short members; anything longer is not a reply of ours.
inline constexpr std::size_t kMaxRedeemReplyBytes = 64 * 1024;

struct EnrollInputs {
  std::string server;                      // --server; its scheme is read in lower case
  SecretString code;                       // --code
  std::optional<std::string> config_path;  // --config; the default path when absent
  std::string support_mode = "persistent"; // --support-mode: "ad_hoc" exactly selects ad-hoc
};

// What tests shrink or redirect.
struct EnrollSettings {
  std::chrono::milliseconds request_timeout{15000};
  // A PEM certificate trusted besides the built-in roots; absent: the environment variable
  // JORV_EXTRA_CA_FILE when set.
  std::optional<std::string> extra_trust_anchor_file;
  std::FILE* out = stdout;
};

boost::asio::awaitable<Result<Unit>> enroll_device(EnrollInputs inputs, EnrollSettings settings,
                                                   boost::asio::any_io_executor blocking);

// Succeeds on macOS 12.3 or later; otherwise the refusal naming the running version.
Result<Unit> check_enrollment_os_version();

// The server URL without its trailing slashes, followed by the redeem path.
std::string redeem_url(std::string_view server);

}  // namespace jorv
