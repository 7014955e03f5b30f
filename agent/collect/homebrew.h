#pragma once

// Running `brew` for the inventory, the patch scan and patch installs. Homebrew refuses to run as
// root, and the agent runs as the root daemon, so there `brew` is run as the user who owns the
// `brew` executable (through `sudo`, arguments as separate items). launchd starts the daemon with a
// PATH that holds no Homebrew folder, so when PATH has no `brew` the two places Homebrew installs
// itself are tried (placed under the stand-in root on this build). Blocking; callable from any
// thread.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "agent/process/command_runner.h"
#include "shared/error.h"

namespace jorv::homebrew {

inline constexpr std::string_view kBrewProgram = "brew";
inline constexpr std::string_view kSudoProgram = "sudo";
// Where Homebrew lives when PATH does not say: Apple silicon first, then Intel.
inline constexpr std::string_view kBrewFallbacks[] = {"/opt/homebrew/bin/brew", "/usr/local/bin/brew"};

struct Invocation {
  std::string program;
  std::vector<std::string> args;
  bool operator==(const Invocation&) const = default;
};

// Who runs and who owns the executable that PATH (or a fall-back) resolves `brew` to.
struct BrewIdentity {
  uid_t agent_uid = 0;
  std::optional<std::string> brew_path;  // absolute; none when neither PATH nor a fall-back has `brew`
  uid_t owner_uid = 0;
  std::optional<std::string> owner_name;  // none when the owner has no account entry
  bool from_fallback = false;  // found at a fall-back, not on PATH: run by its path
};

// The program and arguments that run `brew <args>` for that identity: `brew` itself unless the
// agent is root and the executable belongs to another user, then
// `sudo -n -H -u <owner> -- <brew path> <args>` (a numeric "#uid" when the owner has no name). A
// `brew` found at a fall-back is run by its path.
Invocation brew_invocation(const BrewIdentity& who, std::span<const std::string> args);

// The identity of this process and of the `brew` that PATH, or else a fall-back, resolves to now.
BrewIdentity current_brew_identity();

// Runs `brew <args>`, capturing both streams. Fails only when the program cannot be started.
Result<CommandOutput> run_brew(std::span<const std::string> args);

// The first executable regular file named `program` in the directories of PATH.
std::optional<std::string> find_in_path(std::string_view program);

}  // namespace jorv::homebrew
