#pragma once

// The development server as a child of a benchmark: TLS on loopback, its certificate written to a
// private temporary folder, its standard output read by a thread of its own (kept as lines when
// asked, so a benchmark can wait for what the server printed; drained otherwise, so a long run
// holds nothing). The binary is looked for where the build tree puts it, beside the benchmarks'
// folder; `start` fails when it is not there.
//
// Threading: one benchmark thread drives it; the reader thread only appends lines under the lock.
// The destructor ends the child it started (by its pid) and joins the reader.

#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace jorv::bench {

struct DevServerOptions {
  // Without it the server knows no device and answers every hello with a rejection.
  bool welcome_every_agent = true;
  // Lines written with `type` reach the server as typed commands and messages.
  bool commands_from_stdin = false;
  // The server's output lines are kept for `count`, `line` and `wait_for`.
  bool keep_lines = false;
};

class DevServer {
 public:
  DevServer() = default;
  ~DevServer();
  DevServer(const DevServer&) = delete;
  DevServer& operator=(const DevServer&) = delete;

  // Starts the server and waits (up to a minute) for the port it listens on.
  bool start(DevServerOptions options = {});

  int port() const { return port_; }
  std::string https_url() const;  // "https://localhost:<port>"
  std::string ws_url() const;     // the agents' WebSocket endpoint
  std::string pem() const;        // the server's certificate, to trust

  // A line typed to the server (needs `commands_from_stdin`).
  void type(std::string_view line);

  // With `keep_lines`: lines printed so far; the index of the first line from `from` on that holds
  // `needle`, or -1 after a minute; one line by index.
  std::size_t count();
  long wait_for(std::string_view needle, std::size_t from);
  std::string line(long index);

 private:
  void read_output(int fd);

  pid_t pid_ = -1;
  int input_ = -1;
  int port_ = 0;
  bool keep_lines_ = false;
  bool output_ended_ = false;
  std::string folder_;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

}  // namespace jorv::bench
