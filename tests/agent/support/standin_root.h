#pragma once

// A scratch stand-in root (JORV_STANDIN_ROOT) filled, as scripts/standin-root.sh fills one for the
// demo, with the recording fakes of the Mac's programs, for as long as the object lives. The fakes log every call to
// R/calls.log ("shutdown uid=0 [-r] [now]"); `set` tells a fake what to do (see
// tests/agent/fake_standin/recording_tool). The root is readable by every user, because dialogs run
// as the console user.

#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <list>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/agent/support/fake_tools.h"

namespace jorv::testing {

class StandinRoot {
 public:
  StandinRoot() {
    char pattern[] = "/tmp/jorv-standin-XXXXXX";
    base_ = ::mkdtemp(pattern);
    ::chmod(base_.c_str(), 0755);
    root_ = base_ / "root";
    fill_root();
    // The fakes run as the console user too: their pid list is writable for everyone.
    std::ofstream(base_ / "pids").flush();
    ::chmod((base_ / "pids").c_str(), 0666);
    set_env("JORV_STANDIN_ROOT", root_.string());
    set_env("JORV_FAKE_LOG", log_path().string());
    set_env("JORV_FAKE_PIDS", (base_ / "pids").string());
  }
  ~StandinRoot() {
    while (!envs_.empty()) envs_.pop_back();  // the latest setting of a variable is undone first
    std::error_code ec;
    std::filesystem::remove_all(base_, ec);
  }
  StandinRoot(const StandinRoot&) = delete;
  StandinRoot& operator=(const StandinRoot&) = delete;

  const std::filesystem::path& root() const { return root_; }
  // A scratch directory beside the root, readable by every user.
  const std::filesystem::path& scratch() const { return base_; }
  std::filesystem::path log_path() const { return root_ / "calls.log"; }
  std::filesystem::path path_of(const std::string& macos_path) const { return root_.string() + macos_path; }

  // Sets an environment variable until the root goes ("JORV_FAKE_SHUTDOWN_EXIT", "1").
  void set_env(const std::string& name, const std::optional<std::string>& value) { envs_.emplace_back(name, value); }

  std::vector<std::string> calls() const { return read_lines(log_path()); }
  // Waits (10 s at most) until at least `n` calls have been logged.
  std::vector<std::string> wait_for_calls(std::size_t n) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    auto lines = calls();
    while (lines.size() < n && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      lines = calls();
    }
    return lines;
  }
  // The pids the fakes reported, in call order.
  std::vector<int> pids() const {
    std::vector<int> out;
    for (const auto& line : read_lines(base_ / "pids")) out.push_back(std::stoi(line.substr(line.rfind(' ') + 1)));
    return out;
  }

 private:
  // What scripts/standin-root.sh does, from the same list, without a dozen processes per test.
  void fill_root() {
    namespace fs = std::filesystem;
    const fs::path fakes = fs::path(JORV_SOURCE_DIR) / "tests/agent/fake_standin";
    for (const std::string& place : read_lines(fakes / "places.txt")) {
      if (place.empty()) continue;
      const fs::path target = root_.string() + place;
      fs::create_directories(target.parent_path());
      fs::copy_file(fakes / "recording_tool", target, fs::copy_options::overwrite_existing);
      fs::permissions(target, fs::perms(0755));
    }
    for (const auto& entry : fs::recursive_directory_iterator(root_))
      if (entry.is_directory()) fs::permissions(entry.path(), fs::perms(0755));
    fs::permissions(root_, fs::perms(0755));
    std::ofstream(log_path()).flush();
    fs::permissions(log_path(), fs::perms(0666));
  }

  static std::vector<std::string> read_lines(const std::filesystem::path& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  std::filesystem::path base_;
  std::filesystem::path root_;
  std::list<ScopedEnv> envs_;
};

}  // namespace jorv::testing
