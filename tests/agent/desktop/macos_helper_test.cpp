/*
 * Exercises the desktop helper over real Unix sockets and then calls its request handler directly.
 * Most socket tests run the server on its own thread through HelperUnderTest, talk to it with raw
 * descriptors and compare whole response lines; the shutdown test runs the full serve function
 * instead. Captured log lines show why a connection was closed. The handler tests skip the socket
 * and check session tracking, the clipboard tools and the permission answers. A served helper must
 * be told to stop, or end by itself, before its thread is joined.
 */
#include "agent/desktop/macos_helper_server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "platform/standin/fixture.h"
#include "platform/standin/settings.h"
#include "tests/agent/support/desktop_helper_support.h"

namespace jorv {
namespace {

using namespace std::chrono_literals;
using testing::deskhelper::FakeMacTools;
using testing::deskhelper::LogCapture;
using testing::deskhelper::read_file;
using testing::deskhelper::ScopedEnvVar;
using testing::deskhelper::ScratchDir;
using testing::deskhelper::send_text;
using testing::deskhelper::wait_until;
using testing::deskhelper::write_file;

// Returns a descriptor the caller must close, or -1 when nothing accepts connections at the path;
// callers use -1 to retry or to conclude that the helper is gone.
int connect_to(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address was zeroed and at most size minus one bytes are copied, so the path stays
  // NUL-terminated.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads one line (with its "\n"), or what is left before the end; "" at the end of the stream.
// Gives up after a generous bound so a broken server fails the test instead of hanging it.
std::string read_line(int fd) {
  std::string line;
  // Reads a single byte at a time because nothing is buffered between calls: a larger read could
  // take the start of the next answer and lose it.
  char c;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // The 10000 ms bound applies to each byte, not to the whole line. The marker keeps a timeout
    // distinct from the empty string that means end of stream.
    if (::poll(&p, 1, 10000) <= 0) return line + "<timed out>";
    if (::read(fd, &c, 1) != 1) return line;
    line += c;
    if (c == '\n') return line;
  }
}

// The helper served in-process on a scratch socket, on a thread of its own.
class HelperUnderTest {
 public:
  explicit HelperUnderTest(DesktopHelperTimings timings = {}) {
    settings_.socket_path = dir_.file("helper.sock");
    settings_.timings = timings;
  }
  ~HelperUnderTest() {
    // The thread is not joinable if start() never launched it or finish() has already joined it.
    // Otherwise it must be joined here, since destroying a joinable std::thread terminates the
    // process.
    if (!thread_.joinable()) return;
    // With a short idle limit the helper may drop the connection before the request is in, so
    // try again until it acknowledges (or is gone).
    for (int attempt = 0; attempt < 100; ++attempt) {
      int fd = connect_to(settings_.socket_path);
      // A refused connection means the helper no longer listens, so there is nobody left to ask
      // and only the join remains.
      if (fd < 0) break;
      send_text(fd, "{\"type\":\"shutdown\"}\n");
      const bool acknowledged = read_line(fd) == "{\"type\":\"ack\"}\n";
      ::close(fd);
      if (acknowledged) break;
    }
    thread_.join();
  }

  const std::string& path() const { return settings_.socket_path; }
  ScratchDir& dir() { return dir_; }

  // Binds on the calling thread, so the socket already exists when start() returns and a test can
  // connect without waiting. A failed ASSERT leaves only this function, not the test; thread_ then
  // stays empty, which the destructor allows for.
  void start() {
    auto server = DesktopHelperServer::bind(settings_);
    ASSERT_TRUE(server) << server.error().full();
    // The server is moved into the thread, and the lambda is mutable because serve() is called on
    // that captured copy. The lambda also keeps `this`, so the object must stay in place while the
    // thread runs.
    thread_ = std::thread([this, s = std::move(*server)]() mutable { result_ = s.serve(); });
  }
  // Waits for the server loop to end and returns its outcome.
  Result<Unit> finish() {
    // Blocks until serve() returns, so call it only once something has made the helper end. The
    // join also makes the thread's write to result_ visible here.
    thread_.join();
    return result_;
  }
  int connect() { return connect_to(settings_.socket_path); }

 private:
  ScratchDir dir_;
  DesktopHelperSettings settings_;
  std::thread thread_;
  // Written by the server thread and read only after the join, so it needs no lock.
  Result<Unit> result_ = Unit{};
};

TEST(DesktopHelperServer, SocketIsOwnerOnlyAndReplacesAStaleFile) {
  HelperUnderTest helper;
  // An ordinary file already sits at the path when the server binds, so binding succeeds only if
  // the file is replaced.
  write_file(helper.path(), "left behind by a crashed helper");
  helper.start();
  struct stat st {};
  ASSERT_EQ(::lstat(helper.path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // The mask drops the file type bits and leaves the permissions: 0600 is read and write for the
  // owner and nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(DesktopHelperServer, BindFailureNamesThePath) {
  DesktopHelperSettings settings;
  settings.socket_path = "/nonexistent-dir/helper.sock";
  auto server = DesktopHelperServer::bind(settings);
  ASSERT_FALSE(server);
  // message() gives just the outer context with the path; the chain holds one more entry below it.
  EXPECT_EQ(server.error().message(), "binding helper socket at /nonexistent-dir/helper.sock");
  EXPECT_EQ(server.error().chain().size(), 2u);
}

TEST(DesktopHelperServer, AnswersSeveralRequestsInOrderAndSkipsBlankLines) {
  HelperUnderTest helper;
  helper.start();
  int fd = helper.connect();
  ASSERT_GE(fd, 0);
  // Blank and whitespace-only lines get no answer, a carriage return before the line feed is
  // tolerated, and spaces around a request are ignored. Five requests remain: one answered with
  // displays and four with ack, including the stop of a session that was never started.
  send_text(fd,
            "\n   \r\n{\"type\":\"list_displays\"}\r\n\n"
            "  {\"type\":\"session_start\",\"session_id\":\"s1\"}  \n"
            "{\"display_id\":2,\"type\":\"select_display\"}\n"
            "{\"type\":\"input\",\"events\":[]}\n"
            "{\"type\":\"session_stop\",\"session_id\":\"never-started\"}");
  ::shutdown(fd, SHUT_WR);  // the last line has no line feed
  EXPECT_EQ(read_line(fd), "{\"type\":\"displays\",\"displays\":[]}\n");
  for (int i = 0; i < 4; ++i) EXPECT_EQ(read_line(fd), "{\"type\":\"ack\"}\n") << i;
  EXPECT_EQ(read_line(fd), "") << "the helper closes its side after the client's end";
  ::close(fd);
}

TEST(DesktopHelperServer, BadRequestsGetAnErrorAndTheConnectionStaysUsable) {
  HelperUnderTest helper;
  helper.start();
  int fd = helper.connect();
  const struct {
    std::string line;
    std::string contains;
  } cases[] = {
      {"not json", "invalid request: "},
      {"{\"type\":\"ping\"}", "invalid request: unknown variant `ping`, expected one of `session_start`"},
      {"{\"type\":\"clipboard_set\"}", "invalid request: missing field `text`"},
      {"[1,2]", "invalid request: "},
  };
  for (const auto& c : cases) {
    send_text(fd, c.line + "\n");
    std::string response = read_line(fd);
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(response.rfind("{\"type\":\"error\",\"message\":\"invalid request: ", 0), 0u) << response;
    EXPECT_NE(response.find(c.contains), std::string::npos) << response;
  }
  // After four rejected lines the same connection must still answer, and the unknown member must
  // not matter.
  send_text(fd, "{\"type\":\"list_displays\",\"extra\":1}\n");
  EXPECT_EQ(read_line(fd), "{\"type\":\"displays\",\"displays\":[]}\n");
  ::close(fd);
}

TEST(DesktopHelperServer, ClientsThatLeaveEarlyOrStallDoNotStopTheHelper) {
  LogCapture logs;
  // The helper pauses as it drops the idle client, so the clients after it are queued, their
  // requests already sent, before it accepts them: the short idle limit cannot catch them between
  // connecting and sending.
  logs.hold_at("closing idle helper connection");
  DesktopHelperTimings timings;
  timings.connection_idle_limit = 200ms;
  HelperUnderTest helper(timings);
  helper.start();

  ::close(helper.connect());  // connects and leaves at once
  // Sends nothing, so it is this client that runs into the 200 ms limit and brings the helper to
  // the held log line.
  int idle = helper.connect();
  ASSERT_TRUE(logs.wait_held()) << "the idle client was never dropped";
  // A connect to a listening Unix socket can complete before the server accepts it, so both
  // clients can connect and send while the helper is held.
  int overlong = helper.connect();
  // Ten bytes over the limit and no line feed: the helper has to give up on the length alone.
  send_text(overlong, std::string(kHelperLineLimit + 10, 'a'));
  int fd = helper.connect();
  send_text(fd, "{\"type\":\"select_display\",\"display_id\":1}\n");
  // Must come before the reads below, which would otherwise wait on a helper that is still paused.
  logs.release();

  EXPECT_EQ(read_line(idle), "") << "closed after the idle limit";
  EXPECT_EQ(read_line(overlong), "") << "closed without a response";
  EXPECT_EQ(read_line(fd), "{\"type\":\"ack\"}\n");
  for (int c : {idle, overlong, fd}) ::close(c);
  EXPECT_EQ(logs.count("closing helper connection: request line too long"), 1u);
  EXPECT_EQ(logs.count("closing idle helper connection"), 1u);
  // The two warnings are the ones counted above, the overlong line and the idle client, which
  // leaves none for the first client.
  EXPECT_EQ(logs.count("WARN"), 2u) << "a client that just leaves is not logged";
}

// Sends requests on `fd` without ever reading an answer, until the helper stops taking them (the
// responses fill the socket's buffers) or drops the connection.
void send_requests_without_reading(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  std::string batch;
  // One request line is 25 bytes, so a batch is 6400 bytes.
  for (int i = 0; i < 256; ++i) batch += "{\"type\":\"list_displays\"}\n";
  // The 64 MiB cap ends the loop even if the helper keeps reading. After a partial send the batch
  // starts over, which can join two lines into a malformed one; that is harmless here, as
  // malformed lines are answered too.
  for (std::size_t sent = 0; sent < (64u << 20);) {
    // Without MSG_NOSIGNAL, sending to a connection the helper has closed would raise SIGPIPE and
    // kill the test process.
    ssize_t n = ::send(fd, batch.data(), batch.size(), MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return;  // dropped
    pollfd p{fd, POLLOUT, 0};
    // Only a timeout returns here. If the helper hangs up, poll reports that, and the next send
    // fails and leaves through the check above.
    if (::poll(&p, 1, 2000) == 0) return;  // the helper no longer reads
  }
}

TEST(DesktopHelperServer, ClientThatNeverReadsIsDroppedAndTheNextIsServed) {
  LogCapture logs;
  DesktopHelperTimings timings;
  timings.response_write_limit = 300ms;
  HelperUnderTest helper(timings);
  helper.start();
  // Stays open to the end of the test, so the helper has to drop this client by its own write
  // limit and not because the client left.
  Fd hog(helper.connect());
  send_requests_without_reading(hog.get());
  Fd next(helper.connect());
  send_text(next.get(), "{\"type\":\"list_displays\"}\n");
  EXPECT_EQ(read_line(next.get()), "{\"type\":\"displays\",\"displays\":[]}\n");
  EXPECT_EQ(logs.count("WARN jorv_agent::macos_helper: closing helper connection: the client does not read its "
                       "responses write_limit=\"300ms\""),
            1u);
}

TEST(DesktopHelperServer, InvalidUtf8EndsTheHelperWithAReadError) {
  HelperUnderTest helper;
  helper.start();
  int fd = helper.connect();
  // The bytes 0xff and 0xfe cannot occur in UTF-8. The valid line ahead of them must still be
  // answered before the helper fails.
  send_text(fd, "{\"type\":\"list_displays\"}\n\xff\xfe\n");
  EXPECT_EQ(read_line(fd), "{\"type\":\"displays\",\"displays\":[]}\n");
  // No shutdown request is needed, because the read error ends the serve loop by itself.
  auto result = helper.finish();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().full(), "reading helper request: stream did not contain valid UTF-8");
  struct stat st {};
  EXPECT_EQ(::lstat(helper.path().c_str(), &st), 0) << "the socket file stays for the next helper to replace";
  ::close(fd);
}

TEST(DesktopHelperServer, ShutdownIsAcknowledgedAndRemovesTheSocket) {
  ScratchDir dir;
  DesktopHelperSettings settings;
  settings.socket_path = dir.file("helper.sock");
  LogCapture logs;
  // Starts as a failure, so the success expected at the end can only come from the serving thread.
  Result<Unit> result = fail("not finished");
  std::thread t([&] { result = serve_macos_desktop_helper(settings); });
  // Whatever fails below, the helper is told to stop before its thread is joined.
  struct StopServing {
    std::thread& thread;
    const std::string& path;
    ~StopServing() {
      // When the test passes, the thread is already joined and nothing is left to do. After a
      // failed ASSERT it is still running; this guard is declared after the thread, so it is
      // destroyed first and joins it in time.
      if (!thread.joinable()) return;
      int fd = connect_to(path);
      if (fd >= 0) {
        send_text(fd, "{\"type\":\"shutdown\"}\n");
        read_line(fd);
        ::close(fd);
      }
      thread.join();
    }
  } stop_serving{t, settings.socket_path};
  int fd = -1;
  // Binding happens on the other thread here, so early attempts may find no socket yet and are
  // repeated.
  ASSERT_TRUE(wait_until([&] { return (fd = connect_to(settings.socket_path)) >= 0; }));
  EXPECT_EQ(platform::standin::app_nap_activities(), 1u);
  // Both lines go out in one send, so the second may already be waiting when the shutdown is
  // handled; it must still get no answer.
  send_text(fd, "{\"type\":\"shutdown\",\"force\":true}\n{\"type\":\"list_displays\"}\n");
  EXPECT_EQ(read_line(fd), "{\"type\":\"ack\"}\n");
  EXPECT_EQ(read_line(fd), "") << "nothing after shutdown";
  // Joining first means result is final and the socket file and activity count have settled before
  // they are checked.
  t.join();
  ::close(fd);
  EXPECT_TRUE(result) << result.error().full();
  EXPECT_FALSE(std::filesystem::exists(settings.socket_path));
  EXPECT_EQ(platform::standin::app_nap_activities(), 0u);
  EXPECT_EQ(logs.count("App-Nap suppression activity started reason=\"Jorv Agent desktop helper\""), 1u);
  EXPECT_EQ(logs.count("macOS desktop helper listening socket=\"" + settings.socket_path + "\""), 1u);
}

// Calls the handler without a socket. sessions_ carries over between handle() calls within a test,
// and GoogleTest builds a new fixture object for each test, so it starts empty.
class HandleRequest : public ::testing::Test {
 protected:
  // The fixture and the macOS version are set through free functions and outlive the test object,
  // so they are put back here for the tests that follow.
  ~HandleRequest() override {
    platform::standin::reset_fixture();
    platform::standin::set_macos_version(std::nullopt);
  }
  HelperResponse handle(const HelperRequest& r) { return handle_helper_request(r, sessions_); }
  std::unordered_set<std::string> sessions_;
};

TEST_F(HandleRequest, SessionIdsAreTrackedWithoutComplaint) {
  EXPECT_EQ(handle(helper_req::SessionStart{"a"}), HelperResponse(helper_resp::Ack{}));
  EXPECT_EQ(handle(helper_req::SessionStart{"b"}), HelperResponse(helper_resp::Ack{}));
  EXPECT_EQ(handle(helper_req::SessionStop{"a"}), HelperResponse(helper_resp::Ack{}));
  EXPECT_EQ(handle(helper_req::SessionStop{"zz"}), HelperResponse(helper_resp::Ack{}));
  // After starting a and b, stopping a and stopping the unknown zz, only b is left.
  EXPECT_EQ(sessions_, (std::unordered_set<std::string>{"b"}));
  EXPECT_EQ(handle(helper_req::Shutdown{}), HelperResponse(helper_resp::Ack{}));
}

TEST_F(HandleRequest, ClipboardGoesThroughPbcopyAndPbpaste) {
  FakeMacTools tools;
  // Non-ASCII letters, quotes and a line feed must pass through both tools unchanged.
  const std::string text = "pässword \"quoted\"\nsecond line";
  EXPECT_EQ(handle(helper_req::ClipboardSet{text}), HelperResponse(helper_resp::Ack{}));
  EXPECT_EQ(read_file(tools.state_dir() + "/clipboard"), text);
  EXPECT_EQ(handle(helper_req::ClipboardGet{}), HelperResponse(helper_resp::Clipboard{text}));
  // A pbpaste that runs but fails counts as "no text", whereas one that cannot be started, as
  // below, gives an error response.
  tools.set("pbpaste_fail", "");
  EXPECT_EQ(handle(helper_req::ClipboardGet{}), HelperResponse(helper_resp::Clipboard{std::nullopt}));

  ScratchDir empty;
  // With PATH naming only an empty directory, neither tool can be found.
  ScopedEnvVar no_tools("PATH", empty.path());
  auto get = handle(helper_req::ClipboardGet{});
  ASSERT_TRUE(std::holds_alternative<helper_resp::Error>(get));
  EXPECT_EQ(std::get<helper_resp::Error>(get).message.rfind("running pbpaste: ", 0), 0u);
  auto set = handle(helper_req::ClipboardSet{"x"});
  ASSERT_TRUE(std::holds_alternative<helper_resp::Error>(set));
  EXPECT_EQ(std::get<helper_resp::Error>(set).message.rfind("spawning pbcopy: ", 0), 0u);
}

TEST_F(HandleRequest, PermissionQueryReflectsTheGrants) {
  using platform::standin::Fixture;
  // In these rows input monitoring equals accessibility. Screen recording is reported only when it
  // is granted, the system is new enough and there is a display: on 13.0 with the grant but no
  // display it is false. The display count is 0 whenever screen recording is false, even with two
  // displays attached.
  const struct {
    const char* name;
    std::string version;
    Fixture fixture;
    PermissionState expected;
  } cases[] = {
      {"all granted", "14.5", {.accessibility = true, .screen_recording = true, .displays = 2}, {true, true, true, 2}},
      {"screen recording denied", "14.5", {.accessibility = true, .screen_recording = false, .displays = 2},
       {false, true, true, 0}},
      {"nothing granted on 15", "15.1", {.displays = 1}, {false, false, false, 0}},
      {"too old for capture", "12.2", {.accessibility = true, .screen_recording = true, .displays = 1},
       {false, true, true, 0}},
      {"no display to share", "13.0", {.screen_recording = true, .displays = 0}, {false, false, false, 0}},
  };
  for (const auto& c : cases) {
    // Both settings last until replaced, so each row sets both and takes nothing over from the row
    // before.
    platform::standin::set_fixture(c.fixture);
    platform::standin::set_macos_version(c.version);
    EXPECT_EQ(handle(helper_req::QueryPermissions{}), HelperResponse(helper_resp::Permissions{c.expected})) << c.name;
  }
}

}  // namespace
}  // namespace jorv
