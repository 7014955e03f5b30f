// Finding `brew` (on PATH, else where Homebrew installs itself) and running it as the account that
// can change it.

#include "agent/collect/homebrew.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "agent/process/child.h"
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

// `path` (absolute) and each folder above it, nearest first, up to "/".
std::vector<std::filesystem::path> path_and_folders(const std::filesystem::path& path) {
  std::vector<std::filesystem::path> out;
  for (auto p = path.lexically_normal(); !p.empty(); p = p.parent_path()) {
    out.push_back(p);
    if (p == p.root_path()) break;
  }
  return out;
}

// The account that can change what `items` name (a file, its folders, the link that named it and
// its folders, as path_and_folders lists them): the owner of the first item root does not own.
// When root owns them all, root; unless one of them can be written by a group or by everyone (a
// folder with the sticky bit excepted: only the owners of its entries, here root, may replace
// them), when there is no one account to run the program as.
Result<uid_t> controlling_account(const std::vector<std::filesystem::path>& items) {
  std::vector<struct stat> stats(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (::lstat(items[i].c_str(), &stats[i]) != 0)
      return fail("examining {}: {}", items[i].string(), os_error_text(errno));
    if (stats[i].st_uid != 0) return stats[i].st_uid;
  }
  for (std::size_t i = 0; i < items.size(); ++i) {
    const struct stat& st = stats[i];
    if (S_ISLNK(st.st_mode)) continue;  // a link's own mode means nothing; its folder's does
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0)) continue;
    return fail("not running {} as root: {} is writable by other accounts", items.front().string(), items[i].string());
  }
  return uid_t{0};
}

}  // namespace

Result<Invocation> brew_invocation(const BrewIdentity& who, std::span<const std::string> args) {
  if (who.agent_uid != 0) {
    std::string program = who.brew_path && who.from_fallback ? *who.brew_path : std::string(kBrewProgram);
    return Invocation{std::move(program), {args.begin(), args.end()}};
  }
  // Under root `brew` is never looked up again when it starts: PATH could name another by then.
  if (who.refusal) return fail("spawning {}: {}", kBrewProgram, *who.refusal);
  if (!who.brew_path || !who.resolved_path) return fail("spawning {}: {}", kBrewProgram, os_error_text(ENOENT));
  if (who.owner_uid == 0) return Invocation{*who.resolved_path, {args.begin(), args.end()}};
  // The path as found, not as resolved: Homebrew finds its prefix from the path it was started by.
  // Whatever that path names by then runs as the owner, who could have put it there anyway.
  Invocation inv{std::string(kSudoProgram), {}};
  inv.args = {"-u", who.owner_name ? *who.owner_name : "#" + std::to_string(who.owner_uid), "-H", "--", *who.brew_path};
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
  if (!who.brew_path) return who;
  std::error_code ec;
  const auto resolved = std::filesystem::canonical(*who.brew_path, ec);
  if (ec) return who;
  who.resolved_path = resolved.string();
  if (who.agent_uid != 0) return who;

  // The file that runs and its folders first, then the link that named it and its folders.
  std::vector<std::filesystem::path> items = path_and_folders(resolved);
  const auto found = path_and_folders(std::filesystem::absolute(*who.brew_path, ec));
  items.insert(items.end(), found.begin(), found.end());
  auto owner = controlling_account(items);
  if (!owner) {
    who.refusal = std::move(owner).error().full();
    return who;
  }
  who.owner_uid = *owner;
  struct passwd pw {};
  struct passwd* entry = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(who.owner_uid, &pw, buf.data(), buf.size(), &entry) == 0 && entry != nullptr)
    who.owner_name = entry->pw_name;
  return who;
}

Result<CommandOutput> run_brew(std::span<const std::string> args) {
  auto inv = brew_invocation(current_brew_identity(), args);
  if (!inv) return fail(std::move(inv).error());
  return run_output(inv->program, inv->args);
}

bool has_tap(const BrewIdentity& who, std::string_view user, std::string_view repo) {
  if (!who.resolved_path) return false;
  // Homebrew keeps its taps in lower case under its repository, the folder above bin/brew.
  auto lowered = [](std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
  };
  const auto repository = std::filesystem::path(*who.resolved_path).parent_path().parent_path();
  std::error_code ec;
  return std::filesystem::is_directory(
      repository / "Library/Taps" / lowered(user) / ("homebrew-" + lowered(repo)), ec);
}

}  // namespace jorv::homebrew
