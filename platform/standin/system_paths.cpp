// The Mac's files and machine-changing programs on this build: under the stand-in root, or refused.

#include "platform/system_paths.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "platform/standin/settings.h"

namespace jorv::platform {
namespace {

namespace fs = std::filesystem;

// Turns macOS paths and program names into paths under one root directory, and checks files before
// they are changed. Paths and names go through under_root, which validates the macOS path and then
// puts the root in front; bare program names are first mapped to a path by the table. The root is
// read from the environment and validated anew on each call, so nothing is cached. Failures come
// back as errors whose context names the refused action, and callers must not fall back to the
// unplaced path.
struct MachineProgram {
  std::string_view name;        // as the design names it, without a path
  std::string_view macos_path;  // where it lives on a Mac, placed under the stand-in root here
};

// Every machine-changing program the agent starts by a bare name. Never looked up on PATH here:
// this machine has a real `shutdown` (and `chmod`, `chown`) that no test may reach.
constexpr MachineProgram kMachinePrograms[] = {
    {"shutdown", "/sbin/shutdown"},    {"osascript", "/usr/bin/osascript"}, {"launchctl", "/bin/launchctl"},
    {"codesign", "/usr/bin/codesign"}, {"xattr", "/usr/bin/xattr"},         {"chmod", "/bin/chmod"},
    {"chown", "/usr/sbin/chown"},      {"systemctl", "/bin/systemctl"},
};

// The stand-in root, lexically normal and without a trailing slash.
Result<fs::path> standin_root() {
  const char* env = std::getenv(std::string(standin::kRootEnv).c_str());
  if (env == nullptr || *env == '\0') {
    return fail("JORV_STANDIN_ROOT is not set, and this machine's own files and programs never stand in for the Mac's");
  }
  fs::path root = fs::path(env).lexically_normal();
  if (!root.is_absolute()) return fail("JORV_STANDIN_ROOT must be an absolute path: {}", env);
  std::error_code ec;
  // Symbolic links are resolved for this comparison, so a link leading to "/" is refused as well.
  // The returned root keeps its unresolved spelling.
  const fs::path resolved = fs::weakly_canonical(root, ec);
  if (ec || resolved == resolved.root_path()) return fail("JORV_STANDIN_ROOT names this machine's own root: {}", env);
  // "/srv/mac/" has an empty last component; dropping it gives "/srv/mac", so appending
  // "/sbin/shutdown" does not double the slash.
  if (!root.has_filename()) root = root.parent_path();
  return root;
}

bool has_parent_step(const fs::path& p) {
  // Compares whole components: "/a/../b" is caught, a file named "a..b" is not.
  return std::any_of(p.begin(), p.end(), [](const fs::path& part) { return part == ".."; });
}

Result<std::string> under_root(std::string_view macos_path) {
  const fs::path path(macos_path);
  if (!path.is_absolute()) return fail("not an absolute macOS path");
  if (has_parent_step(path)) return fail("a macOS path must not contain '..'");
  auto root = standin_root();
  if (!root) return fail(std::move(root.error()));
  // Joined as strings because the path operator / would discard the root when its right side is
  // absolute. Whether the result exists is not checked.
  return root->string() + std::string(macos_path);
}

bool lies_under(const fs::path& path, const fs::path& root) {
  // Compares component by component, so "/srv/mac2" is not under "/srv/mac", and the root itself
  // does not count as under itself. Both paths must already be resolved.
  auto [root_end, path_at] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  return root_end == root.end() && path_at != path.end();
}

}  // namespace

Result<std::string> system_path(std::string_view macos_path) {
  auto placed = under_root(macos_path);
  if (!placed) return fail(std::move(placed.error()).context(fmt::format("refusing to use {}", macos_path)));
  return placed;
}

Result<std::string> machine_program(std::string_view name) {
  std::string_view macos_path = name;
  // A name containing a slash bypasses the table and is taken as a macOS path; a relative one such
  // as "bin/ls" is then refused by under_root.
  if (name.find('/') == std::string_view::npos) {
    const auto* entry = std::find_if(std::begin(kMachinePrograms), std::end(kMachinePrograms),
                                     [&](const MachineProgram& p) { return p.name == name; });
    if (entry == std::end(kMachinePrograms)) {
      return fail(Error("it is not in the table of machine programs").context(fmt::format("refusing to run {}", name)));
    }
    macos_path = entry->macos_path;
  }
  auto placed = under_root(macos_path);
  if (!placed) return fail(std::move(placed.error()).context(fmt::format("refusing to run {}", name)));
  return placed;
}

Result<std::string> machine_script_path() {
  auto root = standin_root();
  if (!root) return fail(std::move(root.error()).context("refusing to run a machine script"));
  const std::string r = root->string();
  const char* inherited = std::getenv("PATH");
  std::string path = r + "/usr/bin:" + r + "/bin:" + r + "/usr/sbin:" + r + "/sbin";
  // The root's directories are searched first, so its programs win over inherited ones of the same
  // name. An empty PATH is not appended, as a trailing colon would mean the current directory.
  if (inherited != nullptr && *inherited != '\0') path += std::string(":") + inherited;
  return path;
}

Result<Unit> check_machine_file(std::string_view path) {
  const std::string context = fmt::format("refusing to change {}", path);
  auto root = standin_root();
  if (!root) return fail(std::move(root.error()).context(context));
  std::error_code root_ec, path_ec;
  const fs::path resolved_root = fs::weakly_canonical(*root, root_ec);
  // Both sides are resolved, so a link inside the root that points outside is refused. The weak
  // form accepts a file that does not exist yet.
  const fs::path resolved = fs::weakly_canonical(fs::path(path), path_ec);
  if (root_ec || path_ec || !lies_under(resolved, resolved_root)) {
    return fail(Error(fmt::format("it lies outside JORV_STANDIN_ROOT ({})", root->string())).context(context));
  }
  return Unit{};
}

// The value is returned as set, without being placed under the root; an empty one counts as unset.
std::optional<std::string> per_user_temp_dir() {
  const char* env = std::getenv(std::string(standin::kUserTempDirEnv).c_str());
  if (env == nullptr || *env == '\0') return std::nullopt;
  return std::string(env);
}

}  // namespace jorv::platform
