#pragma once

// Running `brew` for the inventory, the patch scan and patch installs. Homebrew refuses to run as
// root, and the agent runs as the root daemon, so there `brew` is run through `sudo -u` as the
// account that can change it: the owner of the file that runs, or of a folder on its way. Root runs
// it only when root alone can change all of them, and then by the path that was checked, so a link
// swapped afterwards cannot change which program root runs. launchd starts the daemon with a PATH
// that holds no Homebrew folder, so when PATH has no `brew` the two places Homebrew installs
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

// Where `brew` is and, under root, who is to run it.
struct BrewIdentity {
  uid_t agent_uid = 0;
  std::optional<std::string> brew_path;  // as found; none when neither PATH nor a fall-back has `brew`
  bool from_fallback = false;  // found at a fall-back, not on PATH: run by its path
  std::optional<std::string> resolved_path;  // brew_path with every link resolved: the file that runs
  // Under root: the account that can change the file that runs, the link that named it or a folder
  // on the way to either (0 when root alone can), and its name (none without an account entry).
  uid_t owner_uid = 0;
  std::optional<std::string> owner_name;
  // Under root: why no account may run it (root does not own it alone, yet no one account does).
  std::optional<std::string> refusal;
};

// The program and arguments that run `brew <args>` for that identity. Not root: `brew` itself, or
// the fall-back's path. Root: `sudo -u <owner> -H -- <brew path> <args>` for another owner (a
// numeric "#uid" when the owner has no name); the resolved path itself when root alone can change
// it. Fails as a start failure would ("spawning brew: {cause}") when root has nothing it may run.
Result<Invocation> brew_invocation(const BrewIdentity& who, std::span<const std::string> args);

// The identity of this process and of the `brew` that PATH, or else a fall-back, resolves to now.
BrewIdentity current_brew_identity();

// Runs `brew <args>`, capturing both streams. Fails only when the program cannot be started.
Result<CommandOutput> run_brew(std::span<const std::string> args);

// Whether the tap `user/repo` is already installed beside the `brew` of `who`, so that naming one
// of its formulae makes brew fetch nothing.
bool has_tap(const BrewIdentity& who, std::string_view user, std::string_view repo);

// The first executable regular file named `program` in the directories of PATH.
std::optional<std::string> find_in_path(std::string_view program);

}  // namespace jorv::homebrew
