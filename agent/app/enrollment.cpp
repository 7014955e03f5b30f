// Enrolment: the checks before the request, the redeem request itself and the saving of the
// identity it returns.

#include "agent/app/enrollment.h"

#include <sys/stat.h>

#include <cstdlib>

#include "agent/base/version.h"
#include "agent/collect/os_version.h"
#include "agent/config/config.h"
#include "agent/config/enrollment_messages.h"
#include "agent/net/http_client.h"
#include "shared/wire/utf8.h"

namespace jorv {

namespace {

bool path_exists(const std::string& path) {
  struct stat st{};
  return path.find('\0') == std::string::npos && ::stat(path.c_str(), &st) == 0;
}

std::optional<std::string> trust_anchor_file(const EnrollSettings& settings) {
  if (settings.extra_trust_anchor_file) return settings.extra_trust_anchor_file;
  if (const char* env = std::getenv(std::string(kExtraTrustAnchorEnv).c_str()); env && *env) return std::string(env);
  return std::nullopt;
}

}  // namespace

std::string redeem_url(std::string_view server) {
  while (!server.empty() && server.back() == '/') server.remove_suffix(1);
  return std::string(server) + std::string(kRedeemPath);
}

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

Result<Unit> enroll_device(const EnrollInputs& inputs, const EnrollSettings& settings) {
  const std::string config_path = inputs.config_path.value_or(std::string(kDefaultConfigPath));
  if (path_exists(config_path))
    return fail("agent is already enrolled at {}. Use --config to override or remove the file to re-enroll.", config_path);

  if (auto r = check_enrollment_os_version(); !r) return r;
  if (auto r = require_protected_transport(inputs.server); !r) return r;

  const std::string url = redeem_url(inputs.server);
  const SupportMode mode = inputs.support_mode == "ad_hoc" ? SupportMode::AdHoc : SupportMode::Persistent;
  RedeemRequest request;
  request.code = inputs.code;
  request.hostname = host_name(InvalidHostName::Unknown);
  request.os = OsFamily::Macos;
  request.os_version = os_product_version_text();
  request.agent_version = std::string(kAgentVersion);
  request.support_mode = std::string(support_mode_name(mode));

  auto client = HttpClient::build({settings.request_timeout, trust_anchor_file(settings)});
  if (!client) return fail(std::move(client).error());

  auto response = client->post_json(url, redeem_request_json(request).expose());
  if (!response) return fail(std::move(response).error().context(fmt::format("POST {}", url)));

  if (response->status < 200 || response->status > 299) {
    const auto body = response->body.expose();
    return fail("enrollment failed: {} {} {}", response->status, response->reason, wire::utf8_lossy(body));
  }
  if (response->body_error) return fail(std::move(*response->body_error).context("parsing enrollment response"));
  if (response->body_truncated)
    return fail(Error::format("response body is larger than {} bytes", HttpClientOptions{}.max_body_bytes)
                    .context("parsing enrollment response"));
  auto reply = parse_redeem_response(response->body.expose());
  if (!reply) return fail(Error(reply.error().text()).context("parsing enrollment response"));

  AgentConfig config;
  config.server_url = inputs.server;
  config.device_id = reply->device_id;
  config.device_token = std::move(reply->device_token);
  config.agent_version = std::string(kAgentVersion);
  config.support_mode = mode;
  if (auto saved = save_agent_config(config, config_path); !saved)
    return fail(std::move(saved).error().context(fmt::format("saving config to {}", config_path)));

  std::fprintf(settings.out, "enrolled as device %s\nconfig: %s\n\n", config.device_id.c_str(), config_path.c_str());
  std::fflush(settings.out);
  return Unit{};
}

}  // namespace jorv
