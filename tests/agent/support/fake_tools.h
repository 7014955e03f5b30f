#pragma once

// A scratch directory of fake macOS tools first on PATH, for the collector and patch-scan tests.
// The scripts in tests/agent/fake_bin print the fixtures of tests/agent/fixtures and append their
// arguments to a log file; the environment they read is set here and restored afterwards.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace jorv::testing {

inline std::filesystem::path agent_fixture_dir() { return std::filesystem::path(JORV_SOURCE_DIR) / "tests/agent/fixtures"; }
inline std::filesystem::path fake_bin_dir() { return std::filesystem::path(JORV_SOURCE_DIR) / "tests/agent/fake_bin"; }

inline std::string read_fixture(const std::string& name) {
  std::ifstream in(agent_fixture_dir() / name, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Sets an environment variable for the lifetime of the object.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) ::setenv(name_.c_str(), value->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A bin directory holding copies of the chosen fake tools, put first on a PATH that otherwise has
// only the basic system directories (so the host's own tools of those names are not found).
class FakeTools {
 public:
  explicit FakeTools(std::initializer_list<const char*> tools) {
    char tmpl[] = "/tmp/jorv-fake-tools-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    bin_ = root_ / "bin";
    std::filesystem::create_directories(bin_);
    for (const char* tool : tools) add(tool);
    path_.emplace("PATH", bin_.string() + ":/usr/bin:/bin");
    log_env_.emplace("JORV_FAKE_LOG", log_path().string());
    fixtures_env_.emplace("JORV_FAKE_FIXTURES", agent_fixture_dir().string());
  }
  ~FakeTools() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  FakeTools(const FakeTools&) = delete;
  FakeTools& operator=(const FakeTools&) = delete;

  void add(const char* tool) {
    std::filesystem::copy_file(fake_bin_dir() / tool, bin_ / tool, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(bin_ / tool, std::filesystem::perms(0755));
  }
  std::filesystem::path bin() const { return bin_; }
  std::filesystem::path log_path() const { return root_ / "calls.log"; }

  // One line per call: the tool's name and its arguments.
  std::vector<std::string> calls() const {
    std::vector<std::string> lines;
    std::ifstream in(log_path());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  std::filesystem::path root_;
  std::filesystem::path bin_;
  std::optional<ScopedEnv> path_;
  std::optional<ScopedEnv> log_env_;
  std::optional<ScopedEnv> fixtures_env_;
};

}  // namespace jorv::testing
