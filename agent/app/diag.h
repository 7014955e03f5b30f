#pragma once

// `jorv-agent diag`: one pretty-printed JSON document with what support staff ask for first.
// Runs on the main thread; never fails for a fact it cannot gather (that fact gets its stand-in).

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/config/config.h"
#include "shared/error.h"

namespace jorv {

inline constexpr std::string_view kAgentLogTailPath = "/tmp/jorv-agent.log";
inline constexpr std::size_t kAgentLogTailLines = 50;
// Only the end of someone else's file is read, so a huge or endless file cannot exhaust memory.
inline constexpr std::size_t kAgentLogTailMaxBytes = 1024 * 1024;

struct DiagInputs {
  std::string config_path{kDefaultConfigPath};
  std::string log_tail_path{kAgentLogTailPath};
  std::function<Result<AgentConfig>(std::string_view)> load_config = load_agent_config;
  std::optional<std::string> host_name;   // raw bytes
  std::optional<std::string> os_version;  // raw bytes
  std::optional<std::string> user;        // the USER variable
};

// The facts of this process and system, with the default paths.
DiagInputs current_diag_inputs();

// The document, ending with one newline.
std::string render_diag(const DiagInputs& inputs);

// The last `max_lines` lines of the last `max_bytes` of a regular file ("\r\n" and "\n" endings
// removed); empty when the file cannot be read or its text is not valid UTF-8, and when it is a
// symbolic link, has another hard link, or (for root) belongs to another user.
std::vector<std::string> read_log_tail(const std::string& path, std::size_t max_lines = kAgentLogTailLines,
                                       std::size_t max_bytes = kAgentLogTailMaxBytes);

// Writes the document to standard output.
Result<Unit> print_diag();

}  // namespace jorv
