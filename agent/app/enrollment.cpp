// Enrolment: the checks before the request, the redeem request itself and the saving of the
// identity it returns.

#include "agent/app/enrollment.h"

#include <sys/stat.h>

#include "agent/async/blocking.h"
#include "agent/base/version.h"
#include "agent/collect/os_version.h"
#include "agent/config/config.h"
#include "agent/config/enrollment_messages.h"
#include "agent/config/protected_token.h"
#include "agent/net/http_client.h"
#include "agent/net/server_url.h"
#include "agent/net/tls_context.h"

namespace jorv {

namespace {

namespace asio = boost::asio;

// A string with an embedded NUL would be cut short by c_str() and stat() would look at a different
// path, so it counts as not existing.
bool path_exists(const std::string& path) {
  struct stat st{};
  return path.find('\0') == std::string::npos && ::stat(path.c_str(), &st) == 0;
}

// A file named in the settings replaces the environment lookup instead of adding to it. A file
// that cannot be read is an error, not an empty list.
Result<std::vector<std::string>> trust_anchors(const EnrollSettings& settings) {
  if (!settings.extra_trust_anchor_file) return extra_trust_anchors_from_environment();
  auto pem = read_trust_anchor_file(*settings.extra_trust_anchor_file);
  if (!pem) return fail(std::move(pem).error());
  return std::vector<std::string>{std::move(*pem)};
}

// What the save after the request would refuse: the directory rules and the keychain.
Result<Unit> check_save_is_possible(const std::string& config_path) {
  const std::string saving = fmt::format("saving config to {}", config_path);
  if (auto r = check_config_save_location(config_path); !r) return fail(std::move(r).error().context(saving));
  // The keychain is opened only to learn whether that works; the handle is dropped at once.
  // Nothing is written here.
  if (auto keychain = open_system_keychain(); !keychain)
    return fail(std::move(keychain).error().context("protecting device token").context(saving));
  return Unit{};
}

}  // namespace

std::string redeem_url(std::string_view server) {
  while (!server.empty() && server.back() == '/') server.remove_suffix(1);
  return std::string(server) + std::string(kRedeemPath);
}

// A version that cannot be read is refused just like one that is too old, with the placeholder
// text in the message.
Result<Unit> check_enrollment_os_version() {
  if (const auto v = macos_product_version(); v && at_least(*v, kMinimumMacosVersion)) return Unit{};
  const auto running = macos_product_version();
  const std::string running_text =
      running ? fmt::format("{}.{}.{}", running->major, running->minor, running->patch) : std::string(kUnknownFact);
  return fail(
      "macOS {}.{} or later is required (this Mac is running {}). Remote desktop needs ScreenCaptureKit, which macOS "
      "{}.{} introduced. Enrollment refused.",
      kMinimumMacosVersion.major, kMinimumMacosVersion.minor, running_text, kMinimumMacosVersion.major,
      kMinimumMacosVersion.minor);
}

asio::awaitable<Result<Unit>> enroll_device(EnrollInputs inputs, EnrollSettings settings,
                                            asio::any_io_executor blocking) {
  const std::string config_path = inputs.config_path.value_or(std::string(kDefaultConfigPath));
  // An existing file of whatever content counts as an enrolment, so a second run stops before it
  // contacts the server or replaces the identity.
  if (path_exists(config_path))
    co_return fail("agent is already enrolled at {}. Use --config to override or remove the file to re-enroll.",
                   config_path);

  if (auto r = check_enrollment_os_version(); !r) co_return r;
  // The normalized address is the one that is checked, used for the request and saved, so the
  // three cannot differ.
  const std::string server = normalize_server_url(inputs.server);
  if (auto r = require_protected_transport(server); !r) co_return r;
  // The lambda borrows config_path from the coroutine frame, which stays alive because the result
  // is awaited right here.
  auto possible = co_await async::run_blocking(blocking, [&] { return check_save_is_possible(config_path); });
  if (!possible) co_return possible;

  const std::string url = redeem_url(server);
  // Parsed once, so the mode sent to the server and the mode saved in the configuration agree. The
  // request carries the name of the parsed mode, not the text the user typed.
  const SupportMode mode = inputs.support_mode == "ad_hoc" ? SupportMode::AdHoc : SupportMode::Persistent;
  RedeemRequest request;
  request.code = inputs.code;
  request.hostname = host_name(InvalidHostName::Unknown);
  request.os = OsFamily::Macos;
  request.os_version = os_product_version_text();
  request.agent_version = std::string(kAgentVersion);
  request.support_mode = std::string(support_mode_name(mode));

  // Read before the request, so a bad certificate file stops the run while the code is still
  // unspent.
  auto anchors = trust_anchors(settings);
  if (!anchors) co_return fail(std::move(anchors).error());
  HttpOptions options;
  options.timeout = settings.request_timeout;
  options.extra_anchors_pem = std::move(*anchors);
  const SecretString body = redeem_request_json(request);
  auto reply = co_await http_post_json(url, body, kMaxRedeemReplyBytes, std::move(options));
  // The stage decides the wording: a refusal by the server shows its status, reason and body, a
  // failure while reading the reply counts as a parsing failure, and the rest name the URL that
  // was posted to.
  if (!reply) {
    HttpError& error = reply.error();
    if (error.stage == HttpStage::Status)
      co_return fail("enrollment failed: {} {} {}", error.status, error.reason, error.body);
    if (error.stage == HttpStage::Body) co_return fail(std::move(error.error).context("parsing enrollment response"));
    co_return fail(std::move(error.error).context(fmt::format("POST {}", url)));
  }
  auto redeemed = parse_redeem_response(reply->body.expose());
  if (!redeemed) co_return fail(Error(redeemed.error().text()).context("parsing enrollment response"));

  AgentConfig config;
  config.server_url = server;
  config.device_id = redeemed->device_id;
  // Moved, not copied, so `redeemed` no longer supplies the token after this line.
  config.device_token = std::move(redeemed->device_token);
  config.agent_version = std::string(kAgentVersion);
  config.support_mode = mode;
  // The code has been sent by now, so a failure here leaves the new identity unsaved; the earlier
  // dry check exists to make that unlikely.
  auto saved = co_await async::run_blocking(blocking, [&] { return save_agent_config(config, config_path); });
  if (!saved) co_return fail(std::move(saved).error().context(fmt::format("saving config to {}", config_path)));

  // Printed only once the save has succeeded. It shows the device id and the path, not the token.
  std::fprintf(settings.out, "enrolled as device %s\nconfig: %s\n\n", config.device_id.c_str(), config_path.c_str());
  std::fflush(settings.out);
  co_return Unit{};
}

}  // namespace jorv
