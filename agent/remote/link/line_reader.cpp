// Bounded line reading from a helper's socket.

#include "agent/remote/link/line_reader.h"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace jorv {

namespace asio = boost::asio;

void LineReader::release_line() {
  // What follows moves to the front only once the lines before it are most of the buffer, so a
  // stream of lines costs linear time.
  if (start_ == 0 || start_ < buffer_.size() / 2) return;
  buffer_.erase(0, start_);
  scanned_ -= start_;
  start_ = 0;
  // One large line (a whole downloaded file) must not pin its buffer for the rest of the session.
  if (buffer_.capacity() > 4 * read_chunk_ && buffer_.size() < read_chunk_) buffer_.shrink_to_fit();
}

asio::awaitable<LineReader::Read> LineReader::read_line() {
  release_line();
  for (;;) {
    const auto nl = buffer_.find('\n', scanned_);
    if (nl != std::string::npos) {
      std::string_view line(buffer_.data() + start_, nl - start_);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.size() > max_line_) co_return Read{Status::TooLong, {}, {}};
      start_ = nl + 1;
      scanned_ = start_;
      co_return Read{Status::Line, line, {}};
    }
    scanned_ = buffer_.size();
    // "\r\n" may follow a line of exactly max_line bytes.
    if (buffer_.size() - start_ > max_line_ + 1) co_return Read{Status::TooLong, {}, {}};
    if (ended_) {
      if (start_ == buffer_.size()) co_return Read{Status::End, {}, {}};
      std::string_view line(buffer_.data() + start_, buffer_.size() - start_);
      start_ = scanned_ = buffer_.size();
      if (line.size() > max_line_) co_return Read{Status::TooLong, {}, {}};
      co_return Read{Status::Line, line, {}};
    }
    const std::size_t room = std::min(read_chunk_, max_line_ + 2 - (buffer_.size() - start_));
    const std::size_t old = buffer_.size();
    buffer_.resize(old + room);
    auto [ec, n] = co_await socket_->async_read_some(asio::buffer(buffer_.data() + old, room),
                                                     asio::as_tuple(asio::use_awaitable));
    buffer_.resize(old + n);
    if (ec == asio::error::eof) {
      ended_ = true;
    } else if (ec) {
      if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
      co_return Read{Status::Error, {}, ec};
    }
  }
}

}  // namespace jorv
