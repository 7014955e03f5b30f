// Refuses, and fails the running test for, any child that would be one of this machine's power
// programs.

#include "tests/agent/support/power_program_guard.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <span>

#include "agent/process/child.h"
#include "platform/standin/settings.h"

namespace jorv::testing {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPowerPrograms[] = {"shutdown", "reboot", "halt", "poweroff", "systemctl"};

// Compares the whole last path component: "/sbin/reboot" matches, "reboot.sh" does not.
bool is_power_name(const fs::path& p) {
  const std::string name = p.filename().string();
  return std::find(std::begin(kPowerPrograms), std::end(kPowerPrograms), name) != std::end(kPowerPrograms);
}

// The file posix_spawnp would start: the caller's PATH is searched, as the C library does.
std::optional<fs::path> resolve(std::string_view program) {
  // A name with a slash bypasses the search and is returned without a check that it exists.
  if (program.find('/') != std::string_view::npos) return fs::path(program);
  const char* env = std::getenv("PATH");
  std::string_view dirs = env != nullptr ? env : "/bin:/usr/bin";
  while (true) {
    const std::size_t colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    // An empty entry, as between the colons of "/a::/b", means the current directory.
    const fs::path candidate = fs::path(dir.empty() ? "." : std::string(dir)) / std::string(program);
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    dirs.remove_prefix(colon + 1);
  }
}

// Compares whole components, so "/tmp/r2/halt" is not under "/tmp/r". The root itself does not
// count either, as at least one component must remain.
bool lies_under(const fs::path& path, const fs::path& root) {
  auto [root_end, path_at] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  return root_end == root.end() && path_at != path.end();
}

// The test is marked failed as well as the spawn refused, so code that tolerates a spawn error
// cannot hide the attempt.
Result<Unit> refuse_power_programs(std::string_view program, std::span<const std::string>) {
  if (auto why = power_program_refusal(program)) {
    ADD_FAILURE() << *why;
    return fail("{}", *why);
  }
  return Unit{};
}

class PowerProgramGuard : public ::testing::Environment {
 public:
  void SetUp() override { process::set_spawn_check(&refuse_power_programs); }
  void TearDown() override { process::set_spawn_check(nullptr); }
};

// Registered during static initialization, before the tests run; GoogleTest owns and deletes the
// object.
[[maybe_unused]] ::testing::Environment* const kGuard = ::testing::AddGlobalTestEnvironment(new PowerProgramGuard);

}  // namespace

std::optional<std::string> power_program_refusal(std::string_view program) {
  const std::optional<fs::path> file = resolve(program);
  std::error_code ec;
  const fs::path real = file ? fs::weakly_canonical(*file, ec) : fs::path();
  // Checks the name as asked for, as found on PATH and after following symlinks, so a link with a
  // harmless name that leads to systemctl is still caught. A power name that is not found at all
  // is refused too.
  if (!is_power_name(fs::path(program)) && !(file && is_power_name(*file)) && !is_power_name(real)) {
    return std::nullopt;
  }
  const char* root = std::getenv(std::string(platform::standin::kRootEnv).c_str());
  if (file && root != nullptr && *root == '/') {
    const fs::path real_root = fs::weakly_canonical(root, ec);
    // Fakes are allowed by their resolved location, so a link inside the root that points to a
    // program outside it stays refused. A root of "/" is not accepted, since every program would
    // lie under it.
    if (!ec && real_root != real_root.root_path() && lies_under(real, real_root)) return std::nullopt;
  }
  return "the test runner refuses to start " + std::string(program) + (file ? " (" + real.string() + ")" : "") +
         ": this machine's own power programs never run in tests; use a fake under JORV_STANDIN_ROOT";
}

}  // namespace jorv::testing
