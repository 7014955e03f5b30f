#pragma once

// A fresh stand-in root R for the install, update and uninstall tests: the recording macOS tools
// of tests/agent/fake_standin copied under it, the folders a Mac always has, and the environment
// (JORV_STANDIN_ROOT, the tools' log and state, TMPDIR inside R) set for the object's lifetime.

#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/agent/support/fake_tools.h"
#include "tests/agent/support/temp_dir.h"

namespace jorv::testing {

class InstallRoot {
 public:
  InstallRoot() {
    namespace fs = std::filesystem;
    const fs::path fakes = fs::path(JORV_SOURCE_DIR) / "tests/agent/fake_standin";
    fs::copy(fakes / "bin", path("/bin"), fs::copy_options::recursive);
    fs::copy(fakes / "usr", path("/usr"), fs::copy_options::recursive);
    for (const char* dir : {"/Library/LaunchDaemons", "/var/log", "/tmp", "/state"}) fs::create_directories(path(dir));
    root_env_.emplace("JORV_STANDIN_ROOT", dir_.path());
    log_env_.emplace("JORV_FAKE_LOG", path("/state/calls.log"));
    state_env_.emplace("JORV_FAKE_STATE", path("/state"));
    tmp_env_.emplace("TMPDIR", path("/tmp"));
  }

  // R + the macOS path.
  std::string path(const std::string& macos_path) const { return dir_.path() + macos_path; }
  std::string root() const { return dir_.path(); }
  std::string state(const std::string& name) const { return path("/state/" + name); }

  // One line per tool call: the tool's name and its arguments.
  std::vector<std::string> calls() const {
    std::vector<std::string> lines;
    std::ifstream in(path("/state/calls.log"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  std::vector<std::string> calls_of(const std::string& tool) const {
    std::vector<std::string> out;
    for (auto& line : calls())
      if (line.rfind(tool + " ", 0) == 0) out.push_back(line);
    return out;
  }
  void clear_calls() const { std::ofstream(path("/state/calls.log"), std::ios::trunc); }

 private:
  TempDir dir_;
  std::optional<ScopedEnv> root_env_, log_env_, state_env_, tmp_env_;
};

// Whether two files hold the same bytes. Compared block by block: the agent's executable runs to
// hundreds of megabytes in a debug or sanitizer build, and reading it whole into strings took the
// end-to-end tests seconds per comparison.
inline bool same_bytes(const std::string& a, const std::string& b) {
  std::error_code ea, eb;
  const auto size = std::filesystem::file_size(a, ea);
  if (ea || size != std::filesystem::file_size(b, eb) || eb) return false;
  std::ifstream in_a(a, std::ios::binary), in_b(b, std::ios::binary);
  std::vector<char> block_a(1 << 20), block_b(1 << 20);
  while (in_a && in_b) {
    in_a.read(block_a.data(), static_cast<std::streamsize>(block_a.size()));
    in_b.read(block_b.data(), static_cast<std::streamsize>(block_b.size()));
    if (in_a.gcount() != in_b.gcount() ||
        std::memcmp(block_a.data(), block_b.data(), static_cast<std::size_t>(in_a.gcount())) != 0)
      return false;
  }
  return in_a.eof() && in_b.eof();
}

inline void put_file(const std::string& path, const std::string& text, unsigned mode = 0644) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  ::chmod(path.c_str(), mode);
}

}  // namespace jorv::testing
