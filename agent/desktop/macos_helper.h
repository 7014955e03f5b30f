#pragma once

// agent/desktop/ is the console user's side of the Mac as the daemon sees it: the desktop helper
// (its server, its client and their messages), the console user, the capability and permission
// probe and the console session state. A feature: it may use collect/ (the OS version) and the
// building blocks.
//
// What the desktop helper and the daemon's client of it share: where the socket lives, every
// duration of the exchange (one struct, so tests can shrink them), and the bounded line I/O on
// the socket.
//
// The line reader blocks the calling thread (poll with a deadline; lines are written with base's
// write_all); one owner at a time.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "agent/base/io.h"
#include "shared/error.h"

namespace jorv {

inline constexpr std::string_view kDesktopHelperSocketPath = "/tmp/jorv-macos-helper.sock";
// Moves the socket elsewhere for both sides, for development builds and tests that run real
// helper processes side by side.
inline constexpr std::string_view kDesktopHelperSocketEnv = "JORV_MACOS_HELPER_SOCKET";
inline constexpr std::string_view kDesktopHelperSubcommand = "macos-desktop-helper";
// A longer request or response line ends its connection instead of growing the buffer.
inline constexpr std::size_t kHelperLineLimit = 64 * 1024;
inline constexpr std::size_t kHelperReadBuffer = 8192;

struct DesktopHelperTimings {
  using ms = std::chrono::milliseconds;
  // How long a freshly started helper has to open its socket, and the pause between attempts.
  ms start_deadline{10000};
  ms connect_retry{200};
  // One request and its response, write and read together.
  ms round_trip_timeout{8000};
  // How long the helper waits for the next line of a connection before it closes it: a client
  // that holds a connection open without sending keeps every other client out.
  ms connection_idle_limit{30000};
  // How long the helper waits for a client to take one response before it drops that client: one
  // that sends requests but never reads the answers fills the socket's buffers, and the helper
  // would otherwise wait on it for good while every other client waits behind it.
  ms response_write_limit{30000};
};

struct DesktopHelperSettings {
  std::string socket_path{kDesktopHelperSocketPath};
  DesktopHelperTimings timings;
  // The program started as the helper; none: this executable.
  std::optional<std::string> helper_executable;
  std::size_t max_line_bytes = kHelperLineLimit;

  // The constants above, with the socket path taken from the environment when it is set there.
  static DesktopHelperSettings defaults();
};

// Reads "\n"-terminated lines (a "\r" before the "\n" goes with it; the last line may lack the
// "\n") with a bounded buffer. Does not own the descriptor.
class HelperLineReader {
 public:
  HelperLineReader(int fd, std::size_t max_line) : fd_(fd), max_line_(max_line) {}

  enum class Kind { Line, End, TooLong };
  struct Read {
    Kind kind = Kind::End;
    std::string line;
  };
  IoResult<Read> read_line(Deadline deadline);
  std::size_t max_line() const { return max_line_; }

 private:
  int fd_;
  std::size_t max_line_;
  std::string buffered_;
  bool eof_ = false;
};

}  // namespace jorv
