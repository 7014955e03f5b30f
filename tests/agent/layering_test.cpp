// The agent's folders depend on each other one way: app -> connection -> the features -> the
// building blocks -> shared/ and platform/. This reads every include of the source tree and
// fails on one that runs the wrong way. A subfolder (media/webrtc, remote/daemon) is a folder of
// its own here: the daemon's and the helper's sides of a remote-desktop session share only
// remote/link, never each other's code.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace jorv {
namespace {

namespace fs = std::filesystem;

// What each folder may include besides itself, shared/ and platform/; a folder is a file's
// directory under agent/.
const std::set<std::string> kBlocks = {"base", "process", "logging", "async", "config", "net"};

std::set<std::string> blocks_and(std::initializer_list<std::string> more) {
  std::set<std::string> out = kBlocks;
  out.insert(more.begin(), more.end());
  return out;
}

const std::map<std::string, std::set<std::string>> kMayUse = {
    // Building blocks.
    {"base", {}},
    {"process", {"base"}},
    {"logging", {"base", "process"}},
    {"async", {"logging"}},
    {"config", {"base", "logging", "process"}},
    {"net", {"base", "logging", "async"}},
    // Features.
    {"collect", blocks_and({})},
    {"desktop", blocks_and({"collect"})},
    {"media", blocks_and({"collect"})},
    {"media/webrtc", blocks_and({"media"})},
    {"media/input", blocks_and({"media"})},
    {"shell", blocks_and({})},
    {"files", blocks_and({})},
    {"remote/link", blocks_and({})},
    {"remote/daemon", blocks_and({"remote/link", "desktop"})},
    {"remote/helper", blocks_and({"remote/link", "media", "media/webrtc", "media/input", "files", "desktop"})},
    {"device", blocks_and({"collect", "desktop"})},
    // The session, then the command line.
    {"connection", blocks_and({"remote/daemon", "shell", "files", "device", "collect", "desktop"})},
    {"app", blocks_and({"connection", "remote/daemon", "remote/helper", "remote/link", "media", "media/webrtc",
                        "media/input", "shell", "files", "device", "collect", "desktop"})},
};

const fs::path kRoot = JORV_SOURCE_DIR;

std::set<std::string> included_agent_folders(const fs::path& file) {
  static const std::regex include(R"re(^\s*#\s*include\s*"agent/([a-z_/]+)/[^/"]+")re");
  std::set<std::string> folders;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_search(line, m, include)) folders.insert(m[1]);
  }
  return folders;
}

bool is_source(const fs::path& p) { return p.extension() == ".h" || p.extension() == ".cpp" || p.extension() == ".in"; }

TEST(Layering, EveryAgentFolderIncludesOnlyWhatItMayUse) {
  for (const auto& entry : fs::recursive_directory_iterator(kRoot / "agent")) {
    if (!entry.is_regular_file() || !is_source(entry.path())) continue;
    const auto rel = fs::relative(entry.path(), kRoot / "agent");
    if (rel.begin() == rel.end() || std::next(rel.begin()) == rel.end()) continue;  // main.cpp uses every folder
    const std::string folder = rel.parent_path().string();
    ASSERT_TRUE(kMayUse.contains(folder)) << "agent/" << folder << " is not in the layering table";
    for (const auto& used : included_agent_folders(entry.path())) {
      if (used == folder) continue;
      EXPECT_TRUE(kMayUse.at(folder).contains(used)) << "agent/" << rel.string() << " includes agent/" << used;
    }
  }
}

TEST(Layering, SharedAndPlatformNeverIncludeTheAgent) {
  for (const char* tree : {"shared", "platform"}) {
    for (const auto& entry : fs::recursive_directory_iterator(kRoot / tree)) {
      if (!entry.is_regular_file() || !is_source(entry.path())) continue;
      EXPECT_TRUE(included_agent_folders(entry.path()).empty()) << entry.path();
    }
  }
}

// The stand-in is one implementation of platform/<area>.h among others: the agent and the
// interfaces know only the interfaces, so a build for the Mac needs nothing of it.
TEST(Layering, OnlyTheStandInIncludesTheStandIn) {
  static const std::regex include(R"re(^\s*#\s*include\s*"platform/standin/)re");
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(kRoot / "agent")) files.push_back(entry.path());
  for (const auto& entry : fs::directory_iterator(kRoot / "platform")) files.push_back(entry.path());
  for (const auto& file : files) {
    if (!fs::is_regular_file(file) || !is_source(file)) continue;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) EXPECT_FALSE(std::regex_search(line, include)) << file << ": " << line;
  }
}

TEST(Layering, ThirdPartyIncludesNothingOfTheProject) {
  static const std::regex include(R"re(^\s*#\s*include\s*"(agent|shared|platform)/)re");
  for (const auto& entry : fs::recursive_directory_iterator(kRoot / "third_party")) {
    if (!entry.is_regular_file() || !is_source(entry.path())) continue;
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) EXPECT_FALSE(std::regex_search(line, include)) << entry.path() << ": " << line;
  }
}

TEST(Layering, AgentTopLevelHoldsOnlyTheEntryAndTheFolders) {
  for (const auto& entry : fs::directory_iterator(kRoot / "agent")) {
    const std::string name = entry.path().filename().string();
    if (entry.is_directory()) {
      const auto sub = kMayUse.lower_bound(name + "/");
      EXPECT_TRUE(kMayUse.contains(name) || (sub != kMayUse.end() && sub->first.starts_with(name + "/")))
          << "agent/" << name;
    } else {
      EXPECT_TRUE(name == "main.cpp" || name == "CMakeLists.txt") << "agent/" << name;
    }
  }
}

}  // namespace
}  // namespace jorv
