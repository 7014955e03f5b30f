// The `remote-helper` process against a scripted daemon on loopback: its token, the lines it
// skips, the commands whose features it does not have yet, the sessions that fail at once, and
// how it ends (status 0 on the daemon's end of stream or its own session's end).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>

#include "agent/files/browse.h"
#include "agent/logging/logging.h"
#include "agent/process/child.h"
#include "agent/process/command_runner.h"
#include "shared/agent_message.h"
#include "shared/server_message.h"
#include "tests/agent/support/temp_dir.h"

namespace jorv {
namespace {

constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Leaves out the newline, which run_helper adds, so a test can still put spaces or a carriage
// return around the text.
std::string line_of(const ServerMessage& m) {
  std::string out;
  serialize_server_message(out, m);
  return out;
}

// If the helper never connects, the token line and the reports stay empty and only the output and
// the status are filled in.
struct HelperRun {
  ExitStatus status;
  bool connected = false;
  std::string token_line;
  // Holds only the lines that decode; one that does not fails the test and is left out.
  std::vector<AgentMessage> sent;  // what the helper wrote after its token
  std::string output;              // its standard output and error: the log
};

// Starts the helper, answers its connection with `lines`, then (with `end_stream`) ends the
// stream, and reads until the helper's end.
// With `enough`, the stream ends once what the helper sent satisfies it, after `then` is sent.
HelperRun run_helper(const std::vector<std::string>& lines, bool end_stream, bool with_token,
                     const std::vector<std::pair<std::string, std::string>>& env = {},
                     const std::function<bool(const std::string&)>& enough = {}, const std::string& then = {}) {
  // The steps run in a fixed order: listen, start the helper, accept, send the lines in one go,
  // read until the helper ends the connection, then empty its output and collect its status.
  HelperRun run;
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Listening begins before the helper is started, so its connection cannot be refused for coming
  // too early.
  EXPECT_EQ(::listen(listener, 1), 0);
  // The address was bound with port 0, so the port the system chose is read back here and passed
  // on the command line, turned from network to host byte order.
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);

  process::SpawnOptions options;
  options.stdin_mode = process::Stdio::Null;
  options.stdout_mode = process::Stdio::Pipe;
  options.stderr_to_stdout = true;
  options.env_set = env;
  // Without a token the variable is removed outright, so one set in the test's own environment
  // cannot reach the helper.
  if (with_token) options.env_set.emplace_back("JORV_HELPER_TOKEN", std::string(kToken));
  else options.env_remove.emplace_back("JORV_HELPER_TOKEN");
  const std::vector<std::string> args{"remote-helper", "--connect", "127.0.0.1:" + std::to_string(ntohs(addr.sin_port)),
                                      "--device-id", "dev-p"};
  auto child = process::spawn(JORV_AGENT_BINARY, args, options);
  EXPECT_TRUE(child);
  if (!child) return run;

  pollfd pfd{listener, POLLIN, 0};
  // With a token the helper gets two minutes to connect. Without one no connection is expected,
  // and one second is the price of seeing that none comes.
  if (::poll(&pfd, 1, with_token ? 120000 : 1000) == 1) {  // a sanitizer build starts slowly on a busy machine
    int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    run.connected = true;
    // The lines are joined and sent at once, so the helper may find all of them waiting at its
    // first read. MSG_NOSIGNAL turns a helper that is already gone into a failed send instead of a
    // signal that would kill the test.
    std::string payload;
    for (const auto& l : lines) payload += l + "\n";
    (void)::send(conn, payload.data(), payload.size(), MSG_NOSIGNAL);
    // Only the sending side is shut: the helper sees the end of the stream but can still write
    // reports, which are read below.
    if (end_stream) ::shutdown(conn, SHUT_WR);
    std::string received;
    char buf[65536];
    for (;;) {
      pollfd cp{conn, POLLIN, 0};
      // The two minutes are for each wait, not for the whole run, so a helper that keeps reporting
      // is read for as long as it does.
      if (::poll(&cp, 1, 120000) != 1) break;
      const ssize_t n = ::read(conn, buf, sizeof buf);
      if (n <= 0) break;
      received.append(buf, static_cast<std::size_t>(n));
      // `enough` sees everything received so far, token line included, so a word split over two
      // reads is still found. Setting `end_stream` also makes sure that `then` is sent only once;
      // reading then goes on until the helper closes.
      if (enough && !end_stream && enough(received)) {
        end_stream = true;
        const std::string last = then + "\n";
        (void)::send(conn, last.data(), last.size(), MSG_NOSIGNAL);
        ::shutdown(conn, SHUT_WR);
      }
    }
    ::close(conn);
    // The first line is the token and is kept as it came; each line after it has to decode as a
    // report.
    std::istringstream in(received);
    std::getline(in, run.token_line);
    for (std::string l; std::getline(in, l);) {
      auto m = decode_agent_message(l);
      EXPECT_TRUE(m) << l;
      if (m) run.sent.push_back(std::move(*m));
    }
  }
  ::close(listener);
  char buf[4096];
  // The output is read to its end before the wait, since a helper blocked on a full pipe could
  // never exit.
  for (ssize_t n; (n = ::read(child->stdout_pipe().get(), buf, sizeof buf)) > 0;) run.output.append(buf, n);
  auto status = child->wait();
  EXPECT_TRUE(status);
  if (status) run.status = *status;
  return run;
}

TEST(RemoteHelperProcess, RefusesToStartWithoutItsToken) {
  auto run = run_helper({}, true, /*with_token=*/false);
  // No connection at all is expected: the missing token has to stop the helper before it connects.
  EXPECT_FALSE(run.connected);
  EXPECT_EQ(run.status.code, 1);
  EXPECT_NE(run.output.find("Error: JORV_HELPER_TOKEN is not set"), std::string::npos) << run.output;
}

TEST(RemoteHelperProcess, SendsItsTokenAndExitsCleanlyOnTheEndOfTheStream) {
  // Blank lines, cut-off JSON, a message that is not for a helper, one wrapped in spaces and a
  // carriage return, and input for a session that does not exist. None of them may end the helper
  // or bring a report.
  const std::vector<std::string> noise = {
      "   ", "\r", "{\"type\":\"remote_desktop_clo", line_of(server_msg::Welcome{}),
      "  " + line_of(server_msg::SetInputBlocked{"s", true}) + "  \r",
      // Input before any session is dropped; nothing is injected.
      line_of(server_msg::Input{"s", input_event::Key{KeyName::Enter, true, ""}}),
  };
  testing::TempDir dir;
  // The stream is ended right behind these lines, so the exit with status 0 comes after they have
  // been read.
  auto run = run_helper(noise, true, true,
                        {{"JORV_STANDIN_INPUT_LOG", dir.file("input.log")}, {std::string(log::kFilterEnvVar), "debug"}});
  EXPECT_TRUE(run.connected);
  EXPECT_EQ(run.token_line, kToken);
  EXPECT_TRUE(run.sent.empty());
  EXPECT_EQ(run.status, (ExitStatus{true, 0, 0}));
  EXPECT_NE(run.output.find("unparseable line from service"), std::string::npos);
  EXPECT_NE(run.output.find("helper ignoring message"), std::string::npos);
  EXPECT_NE(run.output.find("helper got input for unknown session (no active session_task)"), std::string::npos);
  EXPECT_NE(run.output.find("remote-helper process exiting cleanly"), std::string::npos);
  EXPECT_EQ(run.output.find(kToken), std::string::npos);  // never logged
  // Even an empty file would open and be good(), so this holds only if the input log was never
  // created.
  EXPECT_FALSE(std::ifstream(dir.file("input.log")).good());
}

// The helper serves the file commands in its own user's place: a listing, a new folder, an upload
// and a download, each answered by its result.
TEST(RemoteHelperProcess, FileCommandsAreServedWithTheirResults) {
  testing::TempDir dir;
  // The temporary stream closes at the end of this statement, so the content is on disk before the
  // helper starts.
  std::ofstream(dir.file("hello.txt")) << "hello";
  const std::string made = dir.file("made");
  // All five commands go out together, and the stream stays open until each result has been seen.
  auto run = run_helper({line_of(server_msg::RemoteFilesRequest{"f", "operator"}),
                         line_of(server_msg::RemoteFsList{"f", dir.path()}),
                         line_of(server_msg::RemoteFsMkdir{"f", made}),
                         line_of(server_msg::FileTransferRequest{"f", "a.txt", "aGk=", dir.path()}),
                         line_of(server_msg::FileDownloadRequest{"f", dir.file("hello.txt"), false})},
                        false, true, {},
                        [](const std::string& received) {
                          // Looks for the five results by name, in no set order. A name may match
                          // before the rest of its line has arrived; that does no harm, as reading
                          // goes on after the close is sent.
                          return received.find("remote_fs_roots_result") != std::string::npos &&
                                 received.find("file_download_result") != std::string::npos &&
                                 received.find("file_transfer_result") != std::string::npos &&
                                 received.find("remote_fs_mkdir_result") != std::string::npos &&
                                 received.find("remote_fs_list_result") != std::string::npos;
                        },
                        line_of(server_msg::RemoteFilesClose{"f"}));
  // Exactly five: closing the file session brings no report of its own, or there would be six.
  ASSERT_EQ(run.sent.size(), 5U) << run.output;
  for (const auto& m : run.sent) {
    std::visit(
        [](const auto& r) {
          // The lambda is compiled for each kind of message, so the choice has to be `if
          // constexpr`: a kind without these fields would not compile in an ordinary branch.
          if constexpr (std::is_same_v<std::decay_t<decltype(r)>, agent_msg::RemoteFsRootsResult>) {
            EXPECT_EQ(r.session_id, "f");
            // The test calls the same function in its own process, which gives the same roots
            // because both run on one machine.
            EXPECT_EQ(r.roots, files::remote_fs_roots());
          } else if constexpr (requires { r.success; r.message; r.session_id; }) {
            EXPECT_TRUE(r.success) << r.message;
            EXPECT_EQ(r.device_id, "dev-p");
            EXPECT_EQ(r.session_id, "f");
          } else {
            ADD_FAILURE() << "not a file result";
          }
        },
        m);
  }
  std::ifstream uploaded(dir.file("a.txt"));
  EXPECT_TRUE(std::filesystem::is_directory(made));
  // Stream iterators read the file byte by byte without skipping white space. The extra
  // parentheses keep this from being parsed as a function declaration.
  std::string text((std::istreambuf_iterator<char>(uploaded)), std::istreambuf_iterator<char>());
  // The upload was sent as "aGk=" and has to land as the two decoded bytes, not as the encoded
  // text.
  EXPECT_EQ(text, "hi");
  EXPECT_EQ(run.status, (ExitStatus{true, 0, 0}));
}

TEST(RemoteHelperProcess, ASessionThatCannotRunEndsWithOneCloseAndTheHelpersExit) {
  testing::TempDir dir;
  // Turns screen recording off for all three cases.
  std::ofstream(dir.file("fixture")) << "screen_recording=0\n";
  struct Case {
    std::string name;
    ServerMessage request;
    std::string detail_prefix;
  };
  // The WebRTC case also runs without screen recording, yet its detail is about the offer, so the
  // bad offer is what gets reported and not the missing displays.
  const std::vector<Case> cases = {
      {"WebCodecs", server_msg::RemoteDesktopWebCodecsRequest{"s", 1280, 720, 30, {}, std::nullopt, std::nullopt,
                                                             LinuxCaptureBackend::Auto},
       "no displays available for WebCodecs remote desktop"},
      {"WebRTC", server_msg::RemoteDesktopRequest{"s", "v=0", {}, {}, std::nullopt, LinuxCaptureBackend::Auto},
       "parsing SDP offer: the offer has no o= line"},
      {"relay without screen recording",
       server_msg::RemoteDesktopRelayRequest{"s", 640, 360, 30, std::nullopt, std::nullopt, std::nullopt,
                                             LinuxCaptureBackend::Auto},
       "no displays available for relayed remote desktop"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The stream stays open: the helper ends because its session did.
    auto run = run_helper({line_of(c.request)}, false, true,
                          {{"JORV_STANDIN_FIXTURE", dir.file("fixture")}, {"JORV_STANDIN_CONSOLE_USER", "nobody"}});
    // These pointers point into `run.sent`, which must not change while they are used.
    std::vector<const agent_msg::RemoteDesktopClosed*> closes;
    for (const auto& m : run.sent)
      if (auto* c2 = std::get_if<agent_msg::RemoteDesktopClosed>(&m)) closes.push_back(c2);
    ASSERT_EQ(closes.size(), 1U);
    EXPECT_EQ(closes[0]->reason, CloseReason::AgentClosed);
    EXPECT_EQ(closes[0]->device_id, "dev-p");
    // rfind with position 0 can match only at the very start, so this tests for a prefix and
    // leaves the rest of the detail free. A missing detail becomes an empty string and fails.
    EXPECT_EQ(closes[0]->detail.value_or("").rfind(c.detail_prefix, 0), 0U) << closes[0]->detail.value_or("");
    EXPECT_NE(run.output.find("helper session finished; exiting"), std::string::npos);
    EXPECT_EQ(run.status, (ExitStatus{true, 0, 0}));
  }
}

// The helper as the console user's process streams the stand-in screen as H.264: the displays come
// first, then chunks, the first a key frame; the operator's close ends it.
TEST(RemoteHelperProcess, AWebCodecsSessionStreamsTheScreenUntilTheClose) {
  testing::TempDir dir;
  std::ofstream(dir.file("fixture")) << "screen_recording=1\n";
  NegotiatedCodec codec;
  codec.codec = VideoCodec::H264Software;
  const server_msg::RemoteDesktopWebCodecsRequest request{"wc", 640, 360, 30, codec, std::nullopt, std::nullopt,
                                                          LinuxCaptureBackend::Auto};
  auto run = run_helper(
      {line_of(request)}, false, true,
      {{"JORV_STANDIN_FIXTURE", dir.file("fixture")}, {"JORV_STANDIN_CONSOLE_USER", "nobody"},
       {"JORV_STANDIN_DISPLAYS", "640x360"}},
      [](const std::string& received) {
        // Recounts the whole text at each call. With matches at 40 and 300, `at` goes 40, 300,
        // npos and the count is 2. One read may bring several chunks, hence "at least" five.
        std::size_t chunks = 0;
        for (auto at = received.find("remote_desktop_video_chunk"); at != std::string::npos;
             at = received.find("remote_desktop_video_chunk", at + 1))
          ++chunks;
        return chunks >= 5;
      },
      line_of(server_msg::RemoteDesktopClose{"wc", CloseReason::OperatorClosed, true}));
  ASSERT_FALSE(run.sent.empty()) << run.output;
  EXPECT_TRUE(std::holds_alternative<agent_msg::RemoteDesktopDisplays>(run.sent[0])) << run.output;
  std::vector<const agent_msg::RemoteDesktopVideoChunk*> chunks;
  for (const auto& m : run.sent)
    if (auto* c = std::get_if<agent_msg::RemoteDesktopVideoChunk>(&m)) chunks.push_back(c);
  // There may be more than five, because the helper goes on streaming until it has read the close.
  ASSERT_GE(chunks.size(), 5U) << run.output;
  EXPECT_TRUE(chunks[0]->is_keyframe);
  EXPECT_EQ(chunks[0]->session_id, "wc");
  // The close has to be the last report, so no chunk may follow it.
  EXPECT_TRUE(std::holds_alternative<agent_msg::RemoteDesktopClosed>(run.sent.back()));
  EXPECT_EQ(run.status, (ExitStatus{true, 0, 0}));
}

// GStreamer's first start scans its plugins into a fresh registry for seconds; the helper must go
// on reading meanwhile: here the daemon's close, sent right behind the WebRTC request, is answered
// before that registry exists.
TEST(RemoteHelperProcess, ReadsTheNextLineWhileGStreamerStartsForTheFirstTime) {
  testing::TempDir tmp;  // an empty place for the registry
  // Has to stay the same as the path the helper builds from TMPDIR and the user id: the test
  // checks that this file is absent, which a wrong path would satisfy too.
  const std::filesystem::path registry =
      std::filesystem::path(tmp.path()) / ("jorv-gstreamer-" + std::to_string(::getuid())) / "registry.bin";
  const std::string offer =
      "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:0\r\n"
      "a=recvonly\r\na=rtpmap:96 H264/90000\r\n";
  const server_msg::RemoteDesktopRequest request{"rtc", offer, {VideoCodec::H264Software, 640, 360, 30}, {}, std::nullopt,
                                                 LinuxCaptureBackend::Auto};
  using Clock = std::chrono::steady_clock;
  // Filled in by the callback while the helper is still running; `answered` stays empty if no
  // close ever arrives.
  std::optional<Clock::time_point> first_read, answered;
  bool registry_there = false;
  auto run = run_helper(
      {line_of(request), line_of(server_msg::RemoteDesktopClose{"rtc", CloseReason::OperatorClosed, true})}, false,
      true, {{"TMPDIR", tmp.path()}},
      [&](const std::string& received) {
        // The token comes before the helper reads anything: the lines were sent just before.
        if (!first_read) first_read = Clock::now();
        if (received.find("remote_desktop_closed") == std::string::npos) return false;
        answered = Clock::now();
        // Looked up at the moment the close arrives, since the file may well appear before the
        // helper has exited.
        registry_there = std::filesystem::exists(registry);
        // No `then` is given, so this sends a lone newline, a blank line to the helper, and ends
        // the stream.
        return true;
      });
  ASSERT_TRUE(answered) << run.output;
  EXPECT_FALSE(registry_there) << "the close waited for GStreamer's start";
  // The time is printed for information only; no limit is set on it.
  std::printf("the close was answered %lld ms after the request\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(*answered - *first_read).count()));
  ASSERT_FALSE(run.sent.empty());
  EXPECT_EQ(std::get<agent_msg::RemoteDesktopClosed>(run.sent.back()).reason, CloseReason::OperatorClosed);
  EXPECT_EQ(run.status, (ExitStatus{true, 0, 0}));
}

TEST(RemoteHelperProcess, TheDaemonsCloseIsAnsweredWithTheSameReasonAndNoDetail) {
  // No session "s" was ever requested, and still the close is answered. The stream stays open, so
  // it is the close that ends the helper, not the end of the stream.
  auto run = run_helper({line_of(server_msg::RemoteDesktopClose{"s", CloseReason::Timeout, true})}, false, true);
  ASSERT_EQ(run.sent.size(), 1U);
  const auto& closed = std::get<agent_msg::RemoteDesktopClosed>(run.sent[0]);
  EXPECT_EQ(closed.reason, CloseReason::Timeout);
  EXPECT_EQ(closed.detail, std::nullopt);
  EXPECT_NE(run.output.find("service asked helper to close; exiting"), std::string::npos);
  EXPECT_EQ(run.status, (ExitStatus{true, 0, 0}));
}

}  // namespace
}  // namespace jorv
