// The helper link's writer over a real loopback socket: a message too long for a helper line is
// never sent, a warning says so, and a file result is answered by a failure that names its size.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "agent/remote/link/line_writer.h"
#include "tests/agent/support/log_capture.h"
#include "tests/agent/support/run_io.h"

namespace jorv {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Writes `messages` through `write_lines`, then returns the lines the peer read until the end.
template <class Message, class Serialize>
std::vector<std::string> written_lines(std::vector<Message> messages, Serialize serialize) {
  // Port 0 lets the system pick a free loopback port, and the peer connects to whichever it got.
  // The connection completes in the listen backlog, so connecting before accepting on one thread
  // does not block.
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket peer(io);
  peer.connect(acceptor.local_endpoint());
  auto socket = std::make_shared<tcp::socket>(acceptor.accept());
  std::string received;
  // The peer drains the socket on its own thread while `run_io` drives the writer on this one.
  // With nobody reading, output larger than the socket's buffers would leave the writer waiting
  // for good. The end of stream arrives as an error, so it goes into `ec` instead of being thrown.
  std::thread reader([&] {
    boost::system::error_code ec;
    asio::read(peer, asio::dynamic_buffer(received), ec);  // until the writer's end of stream
  });
  // Room for each message plus one, so `try_send` succeeds before anything consumes the queue, and
  // an empty list still gives a capacity of one.
  auto [tx, rx] = async::make_bounded_queue<Message>(messages.size() + 1);
  for (auto& m : messages) EXPECT_TRUE(tx.try_send(std::move(m)));
  // Letting the sender go closes the queue, so `write_lines` can end once it has taken what is
  // queued.
  tx.reset();
  testing::run_io(io, write_lines(socket, std::move(rx), serialize));
  // `socket` is still held here, so the join returns only because `write_lines` itself ends the
  // stream when it is done.
  reader.join();
  std::vector<std::string> lines;
  std::istringstream in(received);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

TEST(HelperLineWriter, AFileResultTooLongForALineIsAnsweredByAFailureThatSaysSo) {
  testing::LogCapture logs;
  // The payload alone fills the limit, so the JSON around it takes the whole line past it.
  const std::string huge(kMaxHelperLineBytes, 'A');
  std::vector<AgentMessage> reports = {
      agent_msg::FileDownloadResult{"d", "s", std::nullopt, "/Users/u/folder", "folder.zip", huge, true, "", Envelope{}},
      agent_msg::RemoteFsListResult{"d", "s", "/Users/u/many", {RemoteFsEntry{.name = huge}}, true, "", Envelope{}},
      agent_msg::RemoteClipboard{"d", "s", huge, Envelope{}},  // no failure form: dropped
      agent_msg::RemoteFsMkdirResult{"d", "s", "/tmp/x", true, "", Envelope{}},
  };
  auto lines = written_lines(std::move(reports), [](std::string& line, const AgentMessage& m) {
    serialize_agent_message(line, m);
  });
  // Four messages give three lines: two failures in place of the results, nothing for the
  // clipboard, then the mkdir result, which shows the writer carries on after a drop.
  ASSERT_EQ(lines.size(), 3U);
  auto download = decode_agent_message(lines[0]);
  ASSERT_TRUE(download);
  const auto& d = std::get<agent_msg::FileDownloadResult>(*download);
  EXPECT_FALSE(d.success);
  EXPECT_TRUE(d.data_base64.empty());
  EXPECT_EQ(d.name, "folder.zip");
  EXPECT_TRUE(d.message.starts_with("/Users/u/folder is too large to send: ")) << d.message;
  EXPECT_TRUE(d.message.ends_with(" bytes")) << d.message;
  auto listing = decode_agent_message(lines[1]);
  ASSERT_TRUE(listing);
  const auto& l = std::get<agent_msg::RemoteFsListResult>(*listing);
  EXPECT_FALSE(l.success);
  EXPECT_TRUE(l.entries.empty());
  EXPECT_TRUE(l.message.starts_with("the listing of /Users/u/many is too large to send: ")) << l.message;
  EXPECT_TRUE(std::holds_alternative<agent_msg::RemoteFsMkdirResult>(*decode_agent_message(lines[2])));
  const auto warned = logs.matching("dropping a message too long for a helper line");
  // Replaced and dropped messages warn alike, in sending order: the download is first and the
  // clipboard last.
  ASSERT_EQ(warned.size(), 3U);
  EXPECT_NE(warned[0].find("kind=\"file_download_result\""), std::string::npos) << warned[0];
  EXPECT_NE(warned[2].find("kind=\"remote_clipboard\""), std::string::npos) << warned[2];
}

TEST(HelperLineWriter, ACommandTooLongForALineIsDroppedWithAWarningAndTheNextOneGoes) {
  testing::LogCapture logs;
  std::vector<ServerMessage> commands = {
      server_msg::FileTransferRequest{"s", "big", std::string(kMaxHelperLineBytes, 'A'), std::nullopt},
      server_msg::RemoteFsList{"s", "/"},
  };
  auto lines = written_lines(std::move(commands), [](std::string& line, const ServerMessage& m) {
    serialize_server_message(line, m);
  });
  // Unlike a file result, an oversized command leaves no line in its place, so the listing request
  // is the first and only one.
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_TRUE(std::holds_alternative<server_msg::RemoteFsList>(*decode_server_message(lines[0])));
  EXPECT_EQ(logs.matching("dropping a message too long for a helper line").size(), 1U);
}

}  // namespace
}  // namespace jorv
