#pragma once

// The development server as a child of a benchmark: TLS on loopback, its certificate written to a
// private temporary folder, its standard output read by a thread of its own (kept as lines when
// asked, so a benchmark can wait for what the server printed; drained otherwise, so a long run
// holds nothing), or by the benchmark's thread as it waits. The binary is looked for where the
// build tree puts it, beside the benchmarks' folder; `start` fails when it is not there.
//
// Threading: one benchmark thread drives it; the reader thread only appends lines under the lock.
// The destructor ends the child it started (by its pid) and joins the reader.

#include <sys/types.h>

#include <chrono>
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
  // With `keep_lines`: no thread of its own reads the output; `count` and `wait_for` read it on
  // the calling thread, so a wait ends as soon as its line is printed, with no other thread to
  // wake on the way (for timing a round trip the way a terminal program reads its terminal).
  // Output printed between waits stays in the pipe, which holds 64 KiB.
  bool read_by_waiter = false;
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
  // `needle`, or -1 after a minute or at the end of the output; one line by index.
  std::size_t count();
  long wait_for(std::string_view needle, std::size_t from);
  std::string line(long index);

 private:
  // Reads the output once (waiting for it), keeps its complete lines and wakes the waiters; false
  // at its end.
  bool read_output_once();
  // With `read_by_waiter`: reads what the output holds, waiting up to `limit` for the first of it.
  void read_output_ready(std::chrono::milliseconds limit);

  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  bool read_by_waiter_ = false;
  std::string partial_;  // the output's last line, until its end comes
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
