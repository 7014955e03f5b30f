// wire-check: reads JSON texts from standard input, one per line, decodes each as the type its
// argument names and prints "ok <compact re-encoding>" (with --debug: "ok <diagnostic form>") or
// "error <decode error text>". It makes the codec testable from outside, line by line.

#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>

#include "tools/wire_check_types.h"

namespace {

int usage() {
  std::fprintf(stderr, "usage: wire-check [--debug] <type>\ntypes:");
  for (const auto& t : jorv::tools::wire_check_types()) std::fprintf(stderr, " %.*s", int(t.name.size()), t.name.data());
  std::fprintf(stderr, "\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  bool debug = false;
  int arg = 1;
  if (arg < argc && std::string_view(argv[arg]) == "--debug") {
    debug = true;
    ++arg;
  }
  if (arg + 1 != argc) return usage();
  const std::string_view type = argv[arg];
  const jorv::tools::WireCheckType* handler = nullptr;
  for (const auto& t : jorv::tools::wire_check_types())
    if (t.name == type) handler = &t;
  if (!handler) return usage();

  std::string line;
  std::ios::sync_with_stdio(false);
  while (std::getline(std::cin, line)) {
    if (!handler->run) {
      std::cout << "error unsupported type\n";
      continue;
    }
    std::string out;
    const bool ok = handler->run(line, debug, out);
    std::cout << (ok ? "ok " : "error ") << out << '\n';
  }
  return 0;
}
