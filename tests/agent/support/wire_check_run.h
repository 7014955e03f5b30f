#pragma once

// A tool (wire-check, dev-server) as a child process: its exit status and both output streams for
// one input text.

#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/agent/support/temp_dir.h"

namespace jorv::testing {

struct ToolRun {
  int status = -1;
  std::string out;
  std::string err;
};

inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// `args` are split by the shell.
inline ToolRun run_tool(const std::string& binary, const std::string& args, const std::string& input) {
  TempDir dir;
  const std::string in = dir.file("in"), out = dir.file("out"), err = dir.file("err");
  std::ofstream(in, std::ios::binary) << input;
  const std::string command = binary + " " + args + " <" + in + " >" + out + " 2>" + err;
  const int raw = std::system(command.c_str());
  ToolRun r;
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  r.out = slurp(out);
  r.err = slurp(err);
  return r;
}

inline ToolRun run_wire_check(const std::string& args, const std::string& input) {
  return run_tool(JORV_WIRE_CHECK_BINARY, args, input);
}

// The standard output of a run that must succeed.
inline std::string wire_check_output(const std::string& args, const std::string& input) {
  ToolRun r = run_wire_check(args, input);
  if (r.status != 0) ADD_FAILURE() << "wire-check " << args << " exited with " << r.status << ": " << r.err;
  return r.out;
}

}  // namespace jorv::testing
