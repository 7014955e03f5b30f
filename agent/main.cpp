#include <cstdio>
#include <cstring>

#include "agent/version.h"

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "version") == 0) {
    std::printf("jorv-agent %s\n", jorv::kAgentVersion.data());
    return 0;
  }
  std::fprintf(stderr, "error: the command line is not built yet\n");
  return 2;
}
