#pragma once

// Reads the lines of a helper channel from a TCP socket: a line ends at "\n", and one "\r" right
// before it is dropped. Lines are bounded: one that grows past the limit is reported as too long
// instead of filling memory. What arrived after a line stays buffered for the next call, so the
// reader that took the token line can be handed on with the lines the helper sent right after it.
//
// One task reads at a time, on the socket's executor; another may write to the same socket.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace jorv {

class LineReader {
 public:
  enum class Status {
    Line,     // `line` holds it (a last line without "\n" before the end of stream counts too)
    End,      // the stream ended with nothing left
    TooLong,  // more than `max_line` bytes without a "\n"
    Error,    // `error` says why
  };
  struct Read {
    Status status = Status::End;
    std::string_view line;  // valid until the next call
    boost::system::error_code error;
  };

  LineReader(std::shared_ptr<boost::asio::ip::tcp::socket> socket, std::size_t max_line,
             std::size_t read_chunk = 64 * 1024)
      : socket_(std::move(socket)), max_line_(max_line), read_chunk_(read_chunk) {}

  void set_max_line(std::size_t max_line) { max_line_ = max_line; }
  const std::shared_ptr<boost::asio::ip::tcp::socket>& socket() const { return socket_; }

  // Cancellable.
  boost::asio::awaitable<Read> read_line();

  // Lets go of the line handed out last (its view ends here) and of the room a long one took,
  // keeping what arrived after it, so a caller that still holds the line's decoded form does not
  // hold its text as well. `read_line` does the same first.
  void release_line();

 private:
  std::shared_ptr<boost::asio::ip::tcp::socket> socket_;
  std::size_t max_line_;
  std::size_t read_chunk_;
  std::string buffer_;
  std::size_t start_ = 0;    // where the next line begins in buffer_
  std::size_t scanned_ = 0;  // buffer_ holds no "\n" between start_ and here
  bool ended_ = false;
};

}  // namespace jorv
