// `agent.toml`: any bytes give a configuration or one error text, never a crash. What loads is what
// the agent saves: written in its file form (the token replaced by the keychain marker) and read
// back with the token, it is the same configuration; its log filter is read without a crash too.

#include <string>

#include "agent/config/config.h"
#include "agent/config/protected_token.h"
#include "agent/logging/logging.h"
#include "fuzz/fuzz_support.h"

using namespace jorv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view document = fuzz::as_text(data, size);
  auto config = decode_agent_config_toml(document);
  if (!config) {
    fuzz::require(!config.error().full().empty(), "an error without a text");
    return 0;
  }
  (void)log::choose_filter(nullptr, config->log_filter);

  // Loading takes the token from the keychain in place of the marker; here it is put back as the
  // first key of the file form.
  const std::string saved = encode_protected_agent_config(*config, kTokenProtectionMarker);
  auto reloaded = decode_agent_config_toml("device_token = \"token\"\n" + saved);
  if (!reloaded) fuzz::violated("the saved form does not load", reloaded.error().full() + "\n" + saved);
  config->device_token = SecretString("token");
  fuzz::require(*reloaded == *config, "the saved form loads differently", saved);
  fuzz::require(encode_protected_agent_config(*reloaded, kTokenProtectionMarker) == saved,
                "the saved form is not stable", saved);
  return 0;
}
