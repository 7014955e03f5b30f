// The agent's folders depend on each other one way: app -> connection -> the features -> the
// building blocks -> shared/ and platform/. This reads every include of the source tree and
// fails on one that runs the wrong way.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>

namespace jorv {
namespace {

namespace fs = std::filesystem;

// What each folder may include besides itself, shared/ and platform/.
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
    {"shell", blocks_and({})},
    {"files", blocks_and({})},
    {"remote", blocks_and({"media", "files", "desktop"})},
    {"device", blocks_and({"collect", "desktop"})},
    // The session, then the command line.
    {"connection", blocks_and({"remote", "media", "shell", "files", "device", "collect", "desktop"})},
    {"app", blocks_and({"connection", "remote", "media", "shell", "files", "device", "collect", "desktop"})},
};

const fs::path kRoot = JORV_SOURCE_DIR;

std::set<std::string> included_agent_folders(const fs::path& file) {
  static const std::regex include(R"re(^\s*#\s*include\s*"agent/([a-z_]+)/)re");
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
    const std::string folder = rel.begin()->string();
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
      EXPECT_TRUE(kMayUse.contains(name)) << "agent/" << name;
    } else {
      EXPECT_TRUE(name == "main.cpp" || name == "CMakeLists.txt") << "agent/" << name;
    }
  }
}

}  // namespace
}  // namespace jorv
