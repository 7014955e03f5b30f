// Finding `brew` (on PATH, else where Homebrew installs itself) and running it as the owner of its
// executable.

#include "agent/collect/homebrew.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/system_paths.h"

namespace jorv::homebrew {

namespace {

bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::optional<std::string> find_fallback_brew() {
  for (std::string_view macos_path : kBrewFallbacks) {
    auto placed = platform::system_path(macos_path);
    if (placed && is_executable_file(*placed)) return *placed;
  }
  return std::nullopt;
}

}  // namespace

Invocation brew_invocation(const BrewIdentity& who, std::span<const std::string> args) {
  const bool as_owner = who.agent_uid == 0 && who.brew_path && who.owner_uid != 0;
  if (!as_owner) {
    std::string program = who.brew_path && who.from_fallback ? *who.brew_path : std::string(kBrewProgram);
    return Invocation{std::move(program), {args.begin(), args.end()}};
  }
  Invocation inv{std::string(kSudoProgram), {}};
  // -n: never wait for a password; -H: the owner's HOME, where Homebrew keeps its caches.
  inv.args = {"-n", "-H", "-u", who.owner_name ? *who.owner_name : "#" + std::to_string(who.owner_uid), "--",
              *who.brew_path};
  inv.args.insert(inv.args.end(), args.begin(), args.end());
  return inv;
}

std::optional<std::string> find_in_path(std::string_view program) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::string_view rest(path);
  while (true) {
    const auto colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    if (dir.empty()) dir = ".";
    std::string candidate = std::string(dir) + "/" + std::string(program);
    if (is_executable_file(candidate)) return candidate;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

BrewIdentity current_brew_identity() {
  BrewIdentity who;
  who.agent_uid = ::geteuid();
  who.brew_path = find_in_path(kBrewProgram);
  if (!who.brew_path) {
    who.brew_path = find_fallback_brew();
    who.from_fallback = who.brew_path.has_value();
  }
  if (who.agent_uid != 0 || !who.brew_path) return who;
  struct stat st {};
  if (::stat(who.brew_path->c_str(), &st) != 0) {
    who.brew_path.reset();
    who.from_fallback = false;
    return who;
  }
  who.owner_uid = st.st_uid;
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(st.st_uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr)
    who.owner_name = found->pw_name;
  return who;
}

Result<CommandOutput> run_brew(std::span<const std::string> args) {
  const Invocation inv = brew_invocation(current_brew_identity(), args);
  return run_output(inv.program, inv.args);
}

}  // namespace jorv::homebrew
