#pragma once

// Runs cases of this test program again inside a new network namespace that has nothing but `lo`
// (up), so what they start can reach only this namespace's 127.0.0.1. The cases to run there
// check `kInNetNamespaceEnv` and skip outside. Needs root (unshare --net).
//
// Called from a test's thread; blocks until the child program ends.

#include <cstdio>
#include <filesystem>
#include <string>

namespace jorv::testing {

inline constexpr const char* kInNetNamespaceEnv = "JORV_TEST_IN_NET_NAMESPACE";

struct NamespaceRun {
  int status = -1;     // as pclose gives it
  std::string output;  // the child program's standard output and error
};

// Runs this program with --gtest_filter=`filter` in the namespace. Under the sanitizers the child
// skips the leak check: GStreamer's DTLS keeps OpenSSL state until exit.
inline NamespaceRun run_in_net_namespace(const std::string& filter) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string command = "ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\" " +
                              std::string(kInNetNamespaceEnv) +
                              "=1 unshare --net sh -c 'ip link set lo up && exec \"$0\" \"$@\"' " + self +
                              " --gtest_filter='" + filter + "' 2>&1";
  NamespaceRun run;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  char chunk[4096];
  while (std::size_t n = std::fread(chunk, 1, sizeof chunk, pipe)) run.output.append(chunk, n);
  run.status = ::pclose(pipe);
  return run;
}

}  // namespace jorv::testing
