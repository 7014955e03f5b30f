// Helper-channel framing and the helper token: lines over a real loopback socket, bounded, with
// what follows a line kept for the next reader; tokens made afresh and compared exactly.

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <set>

#include "agent/remote/link/helper_token.h"
#include "agent/remote/link/line_reader.h"
#include "tests/agent/support/run_io.h"

namespace jorv {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

struct Item {
  LineReader::Status status;
  std::string line;
  bool operator==(const Item&) const = default;
};

// Sends `bytes`, closes, and reads everything with a reader of `max_line`; with `release`, each
// line is copied out and released before the next read, as the helper relay does.
std::vector<Item> read_all(const std::string& bytes, std::size_t max_line, std::size_t chunk = 7,
                           bool release = false) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket writer(io);
  writer.connect(acceptor.local_endpoint());
  auto socket = std::make_shared<tcp::socket>(acceptor.accept());
  asio::write(writer, asio::buffer(bytes));
  writer.close();
  LineReader reader(socket, max_line, chunk);
  return testing::run_io(io, [](LineReader& r, bool release) -> asio::awaitable<std::vector<Item>> {
    std::vector<Item> out;
    for (;;) {
      auto read = co_await r.read_line();
      out.push_back({read.status, std::string(read.line)});
      if (read.status != LineReader::Status::Line) co_return out;
      if (release) r.release_line();
    }
  }(reader, release));
}

TEST(HelperLineReader, SplitsBoundsAndKeepsWhatFollows) {
  using S = LineReader::Status;
  struct Case {
    std::string name, bytes;
    std::size_t max_line;
    std::vector<Item> want;
  };
  const std::vector<Case> cases = {
      {"LF and CRLF", "one\ntwo\r\n", 10, {{S::Line, "one"}, {S::Line, "two"}, {S::End, ""}}},
      {"a last line without newline", "one\nlast", 10, {{S::Line, "one"}, {S::Line, "last"}, {S::End, ""}}},
      {"empty and bare CR lines", "\n\r\n", 10, {{S::Line, ""}, {S::Line, ""}, {S::End, ""}}},
      {"exactly the bound, with CRLF", "0123456789\r\nx\n", 10, {{S::Line, "0123456789"}, {S::Line, "x"}, {S::End, ""}}},
      {"one byte over the bound", "ok\n01234567890\nnever\n", 10, {{S::Line, "ok"}, {S::TooLong, ""}}},
      {"an unended line over the bound", "01234567890", 10, {{S::TooLong, ""}}},
      {"nothing at all", "", 10, {{S::End, ""}}},
      // Longer than four reads: releasing it gives its room back, the lines after it stay.
      {"a long line and short ones after it",
       std::string(40, 'L') + "\na\nb",
       64,
       {{S::Line, std::string(40, 'L')}, {S::Line, "a"}, {S::Line, "b"}, {S::End, ""}}},
  };
  for (const auto& c : cases) {
    for (const bool release : {false, true}) {
      SCOPED_TRACE(c.name + (release ? ", each line released" : ""));
      EXPECT_EQ(read_all(c.bytes, c.max_line, 7, release), c.want);
    }
  }
}

TEST(HelperLineReader, AnOverlongLineIsRefusedWithoutReadingItWhole) {
  // 1 MiB without a newline against a 1 KiB bound: refused once the bound is passed.
  const auto got = read_all(std::string(1 << 20, 'x'), 1024, 64 * 1024);
  EXPECT_EQ(got, (std::vector<Item>{{LineReader::Status::TooLong, ""}}));
}

TEST(HelperToken, IsTwoSimpleUuidsFreshEachTimeAndMatchesOnlyItself) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    SecretString token = make_helper_token();
    const std::string text(token.expose());
    ASSERT_EQ(text.size(), kHelperTokenLength);
    EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(text[12], '4');  // version 4, both halves
    EXPECT_EQ(text[32 + 12], '4');
    EXPECT_TRUE(seen.insert(text).second);

    EXPECT_TRUE(helper_token_matches(token, text));
    EXPECT_TRUE(helper_token_matches(token, "  " + text + "\t"));
    std::string other = text;
    other[63] = other[63] == 'a' ? 'b' : 'a';
    EXPECT_FALSE(helper_token_matches(token, other));
    EXPECT_FALSE(helper_token_matches(token, text.substr(0, 63)));
    EXPECT_FALSE(helper_token_matches(token, text + "0"));
    EXPECT_FALSE(helper_token_matches(token, ""));
  }
}

}  // namespace
}  // namespace jorv
