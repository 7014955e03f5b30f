#pragma once

// agent/config/ is what the agent knows about itself between runs: `agent.toml`, the device token
// in the keychain and the enrolment request and reply. A building block: it may use base/,
// logging/ and process/, and the platform's keychain.
//
// `agent.toml`: the agent's one persistent configuration, its TOML form, and the loading and
// saving that keep the device token out of the file (it lives in the keychain; the file names the
// protection scheme under `device_token_protected`).
//
// Synchronous; loading and saving block on the file system and the keychain. Callers do not
// overlap within a process. An AgentConfig is a plain value owned by whoever loaded it.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "agent/base/secret.h"
#include "shared/error.h"

namespace jorv {

inline constexpr std::string_view kDefaultConfigPath = "/Library/Application Support/jorv/agent.toml";

enum class SupportMode : uint8_t { Persistent, AdHoc };
enum class RemoteInputPolicy : uint8_t { Auto, PortalOnly };

struct ShmCaptureConfig {
  bool enabled = true;
  bool operator==(const ShmCaptureConfig&) const = default;
};

struct XTestInputConfig {
  bool enabled = true;
  bool operator==(const XTestInputConfig&) const = default;
};

struct RemoteInputConfig {
  RemoteInputPolicy policy = RemoteInputPolicy::Auto;
  bool operator==(const RemoteInputConfig&) const = default;
};

// Capture and input settings of other platforms, carried through a load and a save unchanged.
struct LinuxConfig {
  std::optional<std::string> display_backend;
  ShmCaptureConfig shm_capture;
  XTestInputConfig xtest_input;
  RemoteInputConfig remote_input;
  bool operator==(const LinuxConfig&) const = default;
};

struct AgentConfig {
  std::string server_url;  // as given at enrolment, trailing slashes included
  std::string device_id;   // also the keychain account of the token
  SecretString device_token;
  std::string agent_version;
  LinuxConfig linux;
  std::optional<std::string> log_filter;
  SupportMode support_mode = SupportMode::Persistent;
  bool operator==(const AgentConfig&) const = default;
};

std::string_view support_mode_name(SupportMode mode);

// Parses a TOML document and decodes it, the token taken as it stands in the document. A parse
// failure is "parsing agent config" over the parser's text; a decoding failure is the decoder's
// own text ("missing field `device_id`", "invalid type: integer `1`, expected a string for key
// `server_url` at line 1 column 14"). No keychain, no file.
Result<AgentConfig> decode_agent_config_toml(std::string_view document);

// The file form: every field in sorted key order, `device_token` replaced by
// `device_token_protected` holding `marker`.
std::string encode_protected_agent_config(const AgentConfig& config, std::string_view marker);

// Reads the configuration, re-securing the file and its dedicated directory, fetching the token
// from the keychain, and moving a plaintext token into the keychain (which rewrites the file).
Result<AgentConfig> load_agent_config(std::string_view path);

// Writes the configuration atomically with the token in the keychain; on failure the keychain is
// put back as it was and no temporary file remains.
Result<Unit> save_agent_config(const AgentConfig& config, std::string_view path);

// What the directory rules of a save to `path` would refuse, found without changing anything: an
// existing parent directory is examined as the save would secure it; a missing one needs an
// existing ancestor directory the process may create it in. Enrolment asks before it spends its
// one-shot code; the error reads as the save's own ("securing config dir {}" or "creating config
// dir {}" over the cause).
Result<Unit> check_config_save_location(std::string_view path);

// The checks loading and saving share.
Result<Unit> validate_config_parent_dir(std::string_view dir);
Result<Unit> open_dedicated_config_dir(std::string_view dir);
Result<Unit> check_config_file_ownership(int fd);
Result<Unit> verify_config_file(std::string_view path);
void sync_parent_dir(std::string_view path);

// The directory a configuration path lives in: the path without its last component, "." for a
// bare name; nothing for an empty path or the root.
std::optional<std::string> config_parent_dir(std::string_view path);

// A test seam: the 64-bit number in the next temporary file names. Empty restores the OS source.
void set_config_temp_nonce_source(std::function<uint64_t()> source);

}  // namespace jorv
