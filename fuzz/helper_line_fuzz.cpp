// The desktop helper's socket framing: the bytes of one connection, arriving in pieces of any size,
// are read as the helper reads them: lines ended by "\n" (a "\r" before it goes with it), the last
// one possibly without, each at most the line limit or the connection ends as too long. Every line
// then goes through the helper's own steps (UTF-8 check, trim, request decoding, the response).
//
// Input: one byte choosing the line limit, one the size of the pieces, then the stream. Pieces
// travel as packets of a sequenced-packet socket pair, so each read sees exactly one of them.

#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "agent/base/text.h"
#include "agent/desktop/macos_helper.h"
#include "agent/desktop/macos_helper_messages.h"
#include "fuzz/fuzz_support.h"

using namespace jorv;

namespace {

struct Framed {
  std::vector<std::string> lines;
  bool too_long = false;
};

// The framing as specified, over the whole stream at once.
Framed frame(std::string_view stream, std::size_t max_line) {
  Framed out;
  while (!stream.empty()) {
    const auto nl = stream.find('\n');
    std::string_view line = stream.substr(0, nl);
    if (line.size() > max_line) {
      out.too_long = true;
      return out;
    }
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    out.lines.emplace_back(line);
    stream = nl == std::string_view::npos ? std::string_view() : stream.substr(nl + 1);
  }
  return out;
}

// What the helper does with one line it read.
void serve(const std::string& line) {
  if (!wire::is_valid_utf8(line)) return;  // the helper ends with "reading helper request"
  const std::string_view text = text::trim_white_space(line);
  if (text.empty()) return;
  HelperResponse response;
  if (auto request = decode_helper_request(text)) {
    std::string written;
    encode_helper_request(written, *request);
    fuzz::require(decode_helper_request(written).has_value(), "a request does not read back", written);
    response = helper_resp::Ack{};
  } else {
    response = helper_resp::Error{"invalid request: " + request.error().text()};
  }
  std::string written;
  encode_helper_response(written, response);
  fuzz::require(wire::is_valid_utf8(written) && written.find('\n') == std::string::npos, "a response breaks the line",
                written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const std::size_t max_line = 1 + data[0];
  const std::size_t piece = 1 + data[1] % 64;
  std::string_view stream = fuzz::as_text(data + 2, size - 2);
  // Few enough packets to fit the socket's buffer; none larger than one read.
  const std::size_t piece_size = std::min(std::max(piece, stream.size() / 64 + 1), kHelperReadBuffer);

  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) fuzz::violated("socketpair failed");
  for (std::string_view rest = stream; !rest.empty();) {
    const std::size_t n = std::min(piece_size, rest.size());
    if (::send(fds[1], rest.data(), n, MSG_NOSIGNAL | MSG_DONTWAIT) != static_cast<ssize_t>(n))
      fuzz::violated("sending a piece failed");
    rest.remove_prefix(n);
  }
  ::close(fds[1]);

  const Framed expected = frame(stream, max_line);
  HelperLineReader reader(fds[0], max_line);
  std::vector<std::string> lines;
  bool too_long = false;
  for (;;) {
    auto read = reader.read_line(std::nullopt);
    if (!read) fuzz::violated("reading failed", read.error().error.full());
    if (read->kind == HelperLineReader::Kind::End) break;
    if (read->kind == HelperLineReader::Kind::TooLong) {
      too_long = true;
      break;
    }
    serve(read->line);
    lines.push_back(std::move(read->line));
  }
  ::close(fds[0]);
  fuzz::require(too_long == expected.too_long, "the line limit is applied differently");
  fuzz::require(lines == expected.lines, "lines are framed differently");
  return 0;
}
