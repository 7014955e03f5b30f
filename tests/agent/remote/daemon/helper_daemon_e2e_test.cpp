// The daemon's side of remote helpers end to end: an enrolled agent against the development
// server, its helpers real `remote-helper` processes of the console user `nobody`. A helper its
// user stops or holds under ptrace holds up neither the heartbeat nor the next command; a request
// that reuses a live session id replaces the helper with one close; a late close ends no later
// session. Times are read from the heartbeats' own stamps and bounded generously.

#include <pwd.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "shared/agent_message.h"
#include "tests/agent/support/console_agent.h"
#include "tests/agent/support/proc_state.h"

namespace jorv {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::ConsoleAgent;

// A helper that takes no command holds a sender up for at most this long (the daemon's send
// limit), then it is cut off; the heartbeat may be that much late, and a command that much slower.
constexpr auto kSendLimit = 2s;
// What a loaded sanitizer build adds on top.
constexpr auto kSlack = 3s;
// A command queued behind a flood waits for the daemon to read and refuse the whole flood first:
// 20 MB of JSON, which a sanitizer build at load 20 took up to 26 s to decode. Held up by the
// stopped helper, it would wait for as long as the helper stays stopped: to the end of the test.
constexpr auto kBehindFlood = 40s;

std::string relay_request(std::string_view session) {
  return fmt::format(
      R"({{"type":"remote_desktop_relay_request","session_id":"{}","target_width":160,"target_height":90,"target_fps":5}})",
      session);
}
std::string close_command(std::string_view session) {
  return fmt::format(R"({{"type":"remote_desktop_close","session_id":"{}","reason":"operator_closed"}})", session);
}

// Starts a relay session and waits for its first picture; the helper's pid.
pid_t start_session(ConsoleAgent& agent, std::string_view session) {
  const auto before = agent.helpers();
  // A picture of this session's own: an earlier session of the same id has sent some already.
  const std::size_t frames = agent.sent("remote_desktop_frame", session).size();
  agent.type(relay_request(session));
  EXPECT_TRUE(agent.wait_sent("remote_desktop_frame", session, frames + 1)) << agent.log();
  for (pid_t pid : agent.helpers())
    if (std::find(before.begin(), before.end(), pid) == before.end()) return pid;
  ADD_FAILURE() << "no new helper";
  return -1;
}

double seconds_between(const wire::Timestamp& a, const wire::Timestamp& b) {
  return static_cast<double>(b.secs - a.secs) + (static_cast<double>(b.nanos) - static_cast<double>(a.nanos)) / 1e9;
}

// The longest time between consecutive heartbeats (by their stamps) that were sent after `from`.
double longest_heartbeat_gap(const ConsoleAgent& agent, const wire::Timestamp& from) {
  std::vector<wire::Timestamp> stamps;
  for (const auto& m : agent.sent("heartbeat"))
    if (const auto& ts = std::get<agent_msg::Heartbeat>(m).envelope.ts; ts >= from) stamps.push_back(ts);
  double longest = 0;
  for (std::size_t i = 1; i < stamps.size(); ++i) longest = std::max(longest, seconds_between(stamps[i - 1], stamps[i]));
  return stamps.size() < 2 ? 1e9 : longest;
}

// One command answered at once by the daemon itself, and how long its answer took.
std::chrono::milliseconds roots_round_trip(ConsoleAgent& agent, std::string_view probe) {
  const auto asked = Clock::now();
  agent.type(fmt::format(R"({{"type":"remote_files_request","session_id":"{}","operator_name":"t"}})", probe));
  EXPECT_TRUE(agent.wait_sent("remote_fs_roots_result", probe, 1)) << agent.log();
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked);
}

class HelperDaemonEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the helper runs as nobody";
    agent_.emplace();
    // A heartbeat a second, so a hold-up shows as a gap between their stamps.
    agent_->type(R"({"type":"config","heartbeat_interval_secs":1})");
  }

  std::optional<ConsoleAgent> agent_;
};

TEST_F(HelperDaemonEndToEnd, AStoppedHelperHoldsUpNeitherTheHeartbeatNorTheNextCommand) {
  const pid_t helper = start_session(*agent_, "rd-stop");
  ASSERT_GT(helper, 0);
  // The server's input is written on a thread of its own, since the agent may stop reading it.
  std::thread flood;
  struct Join {
    std::thread& t;
    ~Join() {
      if (t.joinable()) t.join();
    }
  } join{flood};
  ASSERT_EQ(::kill(helper, SIGSTOP), 0);
  // Whatever happens, the helper runs again before the flood is waited for.
  struct Resume {
    pid_t pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{helper};
  const wire::Timestamp stopped = wire::Timestamp::now();

  // Uploads for the stopped helper until its socket and its command queue are full, then a command
  // the daemon answers itself (on the same thread: lines to the server must not interleave).
  const std::string data(96 * 1024 * 4 / 3, 'A');
  std::atomic<Clock::rep> probe_asked{0};
  flood = std::thread([&] {
    for (int i = 0; i < 160; ++i) {
      (void)agent_->server().write_line(fmt::format(
          R"({{"type":"file_transfer_request","session_id":"rd-stop","name":"f{}","data_base64":"{}","remote_dest_dir":"{}"}})",
          i, data, agent_->work().path()));
    }
    probe_asked = Clock::now().time_since_epoch().count();
    (void)agent_->server().write_line(R"({"type":"remote_files_request","session_id":"probe-stop","operator_name":"t"})");
  });

  // While the helper stays stopped, the command is answered and the heartbeat keeps its rhythm.
  ASSERT_TRUE(agent_->wait_sent("remote_fs_roots_result", "probe-stop", 1)) << agent_->log();
  const auto answered_in = std::chrono::duration_cast<std::chrono::milliseconds>(
      Clock::now() - Clock::time_point(Clock::duration(probe_asked.load())));
  std::printf("roots answered in %lld ms with the helper stopped\n", static_cast<long long>(answered_in.count()));
  EXPECT_LT(answered_in, kSendLimit + kBehindFlood);
  std::this_thread::sleep_for(4s);
  const double gap = longest_heartbeat_gap(*agent_, stopped);
  std::printf("longest heartbeat gap %.2f s with the helper stopped\n", gap);
  EXPECT_LT(gap, std::chrono::duration<double>(1s + kSendLimit + kSlack).count()) << agent_->log();
  EXPECT_TRUE(agent_->server().wait_for_output(
      [](const auto& lines) { return ConsoleAgent::count(lines, "remote_desktop_closed", "rd-stop") == 1; },
      ConsoleAgent::kPatience))
      << "the helper that took nothing is cut off and its session closed once";
}

TEST_F(HelperDaemonEndToEnd, AHelperHeldUnderPtraceByItsUserDoesNotFreezeTheAgentWhenItEnds) {
  const pid_t helper = start_session(*agent_, "rd-trace");
  ASSERT_GT(helper, 0);
  // The console user's tracer: seizes the helper, never waits for it, and lets go when its pipe
  // closes.
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  int hold[2], ready[2];
  ASSERT_EQ(::pipe(hold), 0);
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t tracer = ::fork();
  ASSERT_GE(tracer, 0);
  if (tracer == 0) {
    ::close(hold[1]);
    ::close(ready[0]);
    char ok = (::setgid(nobody->pw_gid) == 0 && ::setuid(nobody->pw_uid) == 0 &&
               ::ptrace(PTRACE_SEIZE, helper, nullptr, nullptr) == 0)
                  ? 'y'
                  : 'n';
    (void)!::write(ready[1], &ok, 1);
    char c;
    while (::read(hold[0], &c, 1) < 0 && errno == EINTR) {
    }
    ::_exit(0);
  }
  ::close(hold[0]);
  ::close(ready[1]);
  struct Release {
    int fd;
    pid_t pid;
    void let_go() {
      if (fd < 0) return;
      ::close(std::exchange(fd, -1));
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
    ~Release() { let_go(); }
  } release{hold[1], tracer};
  char ok = 0;
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(ok, 'y') << "the tracer could not seize the helper";

  // The operator closes; the helper answers and exits, and stays a zombie its tracer holds. The
  // agent's kill timer (5 s) then ends it.
  const wire::Timestamp closed_at = wire::Timestamp::now();
  agent_->type(close_command("rd-trace"));
  ASSERT_TRUE(agent_->wait_sent("remote_desktop_closed", "rd-trace", 1)) << agent_->log();
  std::this_thread::sleep_for(7s);
  const auto answered_in = roots_round_trip(*agent_, "probe-trace");
  std::printf("roots answered in %lld ms after the traced helper's kill\n", static_cast<long long>(answered_in.count()));
  EXPECT_LT(answered_in, 1s + kSlack);
  std::this_thread::sleep_for(2s);
  const double gap = longest_heartbeat_gap(*agent_, closed_at);
  std::printf("longest heartbeat gap %.2f s around the traced helper's kill\n", gap);
  EXPECT_LT(gap, std::chrono::duration<double>(1s + kSlack).count()) << agent_->log();

  // Once the tracer lets go, the agent reaps its child.
  release.let_go();
  const auto until = Clock::now() + 30s;
  while (Clock::now() < until && testing::proc_state(helper)) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(testing::proc_state(helper), std::nullopt) << "the helper was never reaped";
  EXPECT_EQ(ConsoleAgent::count(agent_->server().output(), "remote_desktop_closed", "rd-trace"), 1U);
}

TEST_F(HelperDaemonEndToEnd, ARequestReusingALiveSessionIdReplacesItsHelperWithOneClose) {
  const pid_t first = start_session(*agent_, "rd-twice");
  ASSERT_GT(first, 0);
  const std::size_t frames = agent_->sent("remote_desktop_frame", "rd-twice").size();
  agent_->type(relay_request("rd-twice"));
  // The first helper's session ends once; the second streams on.
  ASSERT_TRUE(agent_->wait_sent("remote_desktop_closed", "rd-twice", 1)) << agent_->log();
  EXPECT_TRUE(testing::ends_soon(first));
  EXPECT_TRUE(agent_->wait_sent("remote_desktop_frame", "rd-twice", frames + 10)) << agent_->log();
  EXPECT_EQ(ConsoleAgent::count(agent_->server().output(), "remote_desktop_closed", "rd-twice"), 1U) << agent_->log();
  const auto live = agent_->helpers();
  ASSERT_EQ(live.size(), 1U);
  EXPECT_NE(live[0], first);

  // Its own close ends the second session: one more close, no helper left.
  agent_->type(close_command("rd-twice"));
  EXPECT_TRUE(agent_->wait_sent("remote_desktop_closed", "rd-twice", 2)) << agent_->log();
  EXPECT_TRUE(testing::ends_soon(live[0]));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(ConsoleAgent::count(agent_->server().output(), "remote_desktop_closed", "rd-twice"), 2U);
}

TEST_F(HelperDaemonEndToEnd, ACloseThatCameAfterItsSessionEndedDoesNotEndTheNextSessionOfThatId) {
  const pid_t first = start_session(*agent_, "rd-late");
  ASSERT_GT(first, 0);
  agent_->type(close_command("rd-late"));
  ASSERT_TRUE(agent_->wait_sent("remote_desktop_closed", "rd-late", 1)) << agent_->log();
  EXPECT_TRUE(testing::ends_soon(first));
  // The same close again, as a server whose close crossed the helper's report sends it.
  agent_->type(close_command("rd-late"));
  const std::size_t frames = agent_->sent("remote_desktop_frame", "rd-late").size();
  const pid_t second = start_session(*agent_, "rd-late");
  ASSERT_GT(second, 0);
  EXPECT_TRUE(agent_->wait_sent("remote_desktop_frame", "rd-late", frames + 10)) << agent_->log();
  EXPECT_TRUE(testing::still_running(second));
  EXPECT_EQ(ConsoleAgent::count(agent_->server().output(), "remote_desktop_closed", "rd-late"), 1U) << agent_->log();
}

}  // namespace
}  // namespace jorv
