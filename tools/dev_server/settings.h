#pragma once

// How the server itself runs: where it listens, over what, and where commands for agents come
// from. Set by the core feature's options; read by main and the server, on one thread at a time.

#include <optional>
#include <string>

namespace jorv::dev_server {

struct Settings {
  bool tls = true;
  std::string host = "127.0.0.1";
  unsigned short port = 0;  // 0: chosen by the system
  std::optional<unsigned short> page_port;  // the plain page listener's, when there is one (0: any)
  std::optional<std::string> cert_out;
  std::optional<std::string> key_file;
  std::optional<std::string> commands_file;  // its lines go to every agent after its welcome
  bool commands_from_stdin = false;
};

}  // namespace jorv::dev_server
