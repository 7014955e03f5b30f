// Input injection through the stand-in's event log, and the clipboard through fake pbcopy and
// pbpaste first on PATH.

#include "agent/media/input/input_sink.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "agent/media/input/clipboard.h"
#include "agent/media/media_timings.h"
#include "platform/input_events.h"
#include "platform/permissions.h"
#include "platform/standin/fixture.h"
#include "platform/standin/settings.h"
#include "tests/agent/support/fake_tools.h"
#include "tests/agent/support/log_capture.h"
#include "tests/agent/support/temp_dir.h"

namespace jorv::media {
namespace {

using namespace std::chrono_literals;
using testing::ScopedEnv;

// Reads the whole file byte for byte. A path that cannot be opened gives an empty string, not an
// error, and posted() relies on that when no event was logged.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The stream is a temporary, so the text is flushed and the file closed before the mode is set.
// That order matters for scripts, which are run soon after being written.
void write_file(const std::string& path, const std::string& text, std::filesystem::perms mode = std::filesystem::perms(0644)) {
  std::ofstream(path, std::ios::binary) << text;
  std::filesystem::permissions(path, mode);
}

// The stand-in input log in a fresh folder, Accessibility granted unless a test says otherwise.
class InputLog : public ::testing::Test {
 protected:
  // The base class and the members below are set up before this body runs, so the log path is
  // already in the environment when the fixture is installed.
  InputLog() { platform::standin::set_fixture(platform::standin::Fixture{.accessibility = true}); }
  // The fixture outlives the test object, so without this reset a granted or refused permission
  // would carry over into later tests.
  ~InputLog() override { platform::standin::reset_fixture(); }
  // The lines posted since the last call.
  std::vector<std::string> posted() {
    // Reading and then deleting the log is what limits each call to new events. With nothing
    // posted there is no file: the read gives no lines and remove() just returns false, so the
    // result is an empty list.
    std::vector<std::string> lines;
    std::istringstream in(read_file(log_path_));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::filesystem::remove(log_path_);
    return lines;
  }
  // Declaration order matters: log_path_ is built from dir_, and log_env_ from log_path_. They go
  // in reverse, so the variable is restored before the folder is destroyed.
  testing::TempDir dir_;
  std::string log_path_ = dir_.file("input.log");
  ScopedEnv log_env_{std::string(platform::standin::kInputLogEnv), log_path_};
};

using Lines = std::vector<std::string>;

TEST_F(InputLog, PointerEventsLandOnTheActiveDisplay) {
  MacInputSink sink(DisplayRect{0, 0, 1920, 1080});
  struct Case {
    const char* name;
    std::function<Result<Unit>(MacInputSink&)> call;
    Lines want;
  };
  // The 0 to 65535 scale maps onto 0 to size minus one. On this display 32767 * 1919 / 65535 is
  // about 959.49 and gives 959, while 32768 * 1079 / 65535 is about 539.51 and gives 540. An empty
  // `want` means the call must succeed and log nothing.
  const Case cases[] = {
      {"move to the origin", [](auto& s) { return s.pointer_move(0, 0); }, {R"({"kind":"move","x":0,"y":0})"}},
      {"move to the far corner", [](auto& s) { return s.pointer_move(65535, 65535); },
       {R"({"kind":"move","x":1919,"y":1079})"}},
      {"left down", [](auto& s) { return s.pointer_button(32767, 32768, MouseButton::Left, true); },
       {R"({"kind":"button","x":959,"y":540,"button":"left","down":true})"}},
      {"right up", [](auto& s) { return s.pointer_button(0, 0, MouseButton::Right, false); },
       {R"({"kind":"button","x":0,"y":0,"button":"right","down":false})"}},
      {"middle down", [](auto& s) { return s.pointer_button(0, 0, MouseButton::Middle, true); },
       {R"({"kind":"button","x":0,"y":0,"button":"other","down":true})"}},
      {"x1 up carries button number 3", [](auto& s) { return s.pointer_button(0, 0, MouseButton::X1, false); },
       {R"({"kind":"button","x":0,"y":0,"button":"other","down":false,"number":3})"}},
      {"x2 down carries button number 4", [](auto& s) { return s.pointer_button(0, 0, MouseButton::X2, true); },
       {R"({"kind":"button","x":0,"y":0,"button":"other","down":true,"number":4})"}},
      {"no button posts nothing", [](auto& s) { return s.pointer_button(0, 0, MouseButton::None, true); }, {}},
      {"wheel moves there first, deltas unchanged", [](auto& s) { return s.pointer_wheel(65535, 0, 7, -120); },
       {R"({"kind":"move","x":1919,"y":0})", R"({"kind":"scroll","dx":7,"dy":-120})"}},
      {"still wheel posts nothing", [](auto& s) { return s.pointer_wheel(5, 5, 0, 0); }, {}},
  };
  // One sink serves all the cases. posted() drains the log after each call, so a stray extra event
  // fails the case that caused it and not the next one.
  for (const auto& c : cases) {
    auto r = c.call(sink);
    EXPECT_TRUE(r) << c.name;
    EXPECT_EQ(posted(), c.want) << c.name;
  }

  // The display's origin is added after scaling, so the right edge of a display at -1440 is -1440
  // + 1439 = -1.
  sink.set_active_display(DisplayRect{-1440, 0, 1440, 900});
  ASSERT_TRUE(sink.pointer_move(65535, 0));
  EXPECT_EQ(posted(), Lines{R"({"kind":"move","x":-1,"y":0})"});
  // Without a display the coordinates are taken as global points: 100, 200 arrives unscaled.
  sink.set_active_display(std::nullopt);
  ASSERT_TRUE(sink.pointer_move(100, 200));
  EXPECT_EQ(posted(), Lines{R"({"kind":"move","x":100,"y":200})"});
}

TEST_F(InputLog, KeysByNameAndByCharacter) {
  MacInputSink sink;
  struct Case {
    const char* name;
    KeyName key;
    bool down;
    std::string text;
    Lines want;
  };
  // Code 0 is the real key for "a" and also the code that goes with events sent as text, so the
  // `text` field is what tells the two apart. "A" gives code 0 with Shift and no text; "é" gives
  // code 0 without Shift and with its text.
  const Case cases[] = {
      {"upper-case letter: its key with Shift", KeyName::Printable, true, "A",
       {R"({"kind":"key","code":0,"down":true,"shift":true})"}},
      {"digit", KeyName::Printable, false, "7", {R"({"kind":"key","code":26,"down":false,"shift":false})"}},
      {"accented letter goes as text", KeyName::Printable, true, "é",
       {R"({"kind":"key","code":0,"down":true,"shift":false,"text":"é"})"}},
      {"punctuation goes as text", KeyName::Printable, true, ";",
       {R"({"kind":"key","code":0,"down":true,"shift":false,"text":";"})"}},
      {"only the first of two letters", KeyName::Printable, true, "ab",
       {R"({"kind":"key","code":0,"down":true,"shift":false})"}},
      {"emoji beyond the BMP whole", KeyName::Printable, true, "😀x",
       {R"({"kind":"key","code":0,"down":true,"shift":false,"text":"😀x"})"}},
      {"empty text posts nothing", KeyName::Printable, true, "", {}},
      {"escape", KeyName::Escape, true, "", {R"({"kind":"key","code":53,"down":true,"shift":false})"}},
      {"named key ignores its text", KeyName::ArrowLeft, false, "x",
       {R"({"kind":"key","code":123,"down":false,"shift":false})"}},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(sink.key(c.key, c.down, c.text)) << c.name;
    EXPECT_EQ(posted(), c.want) << c.name;
  }
  // input_text() reports success although it posts no event, so its result alone does not show
  // that anything was typed.
  EXPECT_TRUE(sink.input_text("typed"));
  EXPECT_EQ(posted(), Lines{});
}

TEST_F(InputLog, WithoutAccessibilityNothingIsPostedAndTheWarningIsLoggedOncePerSink) {
  // This replaces the fixture set by the constructor. A default Fixture leaves Accessibility
  // ungranted, which is what makes the calls below fail.
  platform::standin::set_fixture(platform::standin::Fixture{});
  testing::LogCapture logs;
  MacInputSink sink(DisplayRect{0, 0, 100, 100});
  const std::string refusal(platform::kAccessibilityRefusalText);
  // Two rounds of four calls make eight refusals, and the single warning expected afterwards shows
  // that repeats on one sink stay silent.
  for (int i = 0; i < 2; ++i) {
    // All four calls are made while the list is built, before the first result is checked.
    for (auto r : {sink.pointer_move(1, 1), sink.pointer_button(1, 1, MouseButton::Left, true),
                   sink.pointer_wheel(1, 1, 0, 3), sink.key(KeyName::Printable, true, "a")}) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().full(), refusal);
    }
  }
  // These two never reach the gate.
  EXPECT_TRUE(sink.pointer_button(1, 1, MouseButton::None, true));
  EXPECT_TRUE(sink.pointer_wheel(1, 1, 0, 0));
  EXPECT_EQ(posted(), Lines{});
  EXPECT_EQ(logs.matching("macOS Accessibility permission is not granted").size(), 1U);
  // A second sink warns again, taking the count from one to two: the record of having warned
  // belongs to the sink and not to the process.
  MacInputSink another;
  EXPECT_FALSE(another.pointer_move(1, 1));
  EXPECT_EQ(logs.matching("macOS Accessibility permission is not granted").size(), 2U);
}

// The warning is once per process, so it is watched in a process of its own.
TEST(KeyLayoutWarning, ComesOnceAtTheFirstNamedKeyOfTheProcess) {
  // The threadsafe style starts the test binary afresh for the child, so a named key sent by an
  // earlier test cannot have used up the warning already.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child can report back only through its exit code. It is 0 when the printable key logged no
  // warning and the three named keys, the last of them on a second sink, logged one between them.
  // The empty pattern accepts any stderr output.
  EXPECT_EXIT(
      {
        platform::standin::set_fixture(platform::standin::Fixture{.accessibility = true});
        testing::LogCapture logs;
        MacInputSink sink;
        (void)sink.key(KeyName::Printable, true, "q");
        const std::size_t after_printable = logs.matching(kKeyLayoutWarning).size();
        (void)sink.key(KeyName::Escape, true, "");
        (void)sink.key(KeyName::Tab, true, "");
        MacInputSink another;
        (void)another.key(KeyName::Enter, false, "");
        std::_Exit(after_printable == 0 && logs.matching(kKeyLayoutWarning).size() == 1 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The fake clipboard tools of tests/agent/fake_bin_helper, plus any the test writes itself.
class FakeClipboard : public ::testing::Test {
 protected:
  // PATH already names bin_ when this body runs, because the members are initialised first; the
  // folder itself is created and filled here.
  FakeClipboard() {
    // As in every agent process: a tool that stops reading makes the write fail, not end the test.
    struct sigaction ignore {};
    // With SIGPIPE ignored, a write to a closed pipe returns EPIPE, which the code under test can
    // turn into an error. The old action is saved for the destructor to put back.
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &old_pipe_);
    std::filesystem::create_directories(bin_);
    for (const char* tool : {"pbcopy", "pbpaste"}) {
      std::filesystem::copy_file(std::filesystem::path(JORV_SOURCE_DIR) / "tests/agent/fake_bin_helper" / tool,
                                 bin_ + "/" + tool);
      // The mode is set explicitly so that the copies can be executed whatever mode the source
      // files have.
      std::filesystem::permissions(bin_ + "/" + tool, std::filesystem::perms(0755));
    }
  }
  ~FakeClipboard() override {
    // One test shortens the tool limit through this shared setting, so the defaults are put back
    // after each test.
    set_media_timings(MediaTimings{});
    ::sigaction(SIGPIPE, &old_pipe_, nullptr);
  }
  // Overwrites any tool of that name. `script` is the body only, since the interpreter line is
  // added here.
  void replace_tool(const char* name, const std::string& script) {
    write_file(bin_ + "/" + name, "#!/bin/sh\n" + script, std::filesystem::perms(0755));
  }
  struct sigaction old_pipe_ {};
  testing::TempDir dir_;
  std::string bin_ = dir_.file("bin");
  // The fakes come first and so win the lookup. The system folders stay on the path because the
  // scripts need cat and sleep.
  ScopedEnv path_{"PATH", bin_ + ":/usr/bin:/bin"};
  ScopedEnv state_{"JORV_FAKE_STATE", dir_.path()};
};

TEST_F(FakeClipboard, SetHandsTheBytesToPbcopyAndGetReadsPbpaste) {
  // The blank line, the trailing spaces and the missing final newline would expose any trimming,
  // and the accented letters any re-encoding.
  const std::string text = "line one\nligne deux: été\n\n  trailing  ";
  ASSERT_TRUE(clipboard_set(text));
  EXPECT_EQ(read_file(dir_.file("clipboard")), text);
  auto got = clipboard_get();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, text);

  // An empty clipboard is a present but empty string, distinct from the nullopt expected further
  // down.
  write_file(dir_.file("clipboard"), "");
  got = clipboard_get();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::optional<std::string>(""));

  // The byte 0xFF can never occur in UTF-8. It comes back as U+FFFD, whose encoding is EF BF BD,
  // and the text around it is kept.
  write_file(dir_.file("clipboard"), "bad \xff byte");
  got = clipboard_get();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::optional<std::string>("bad \xEF\xBF\xBD byte"));

  // With this marker file in the state folder the read still succeeds but yields no text. A
  // pbpaste that cannot be started at all is an error instead, as the next test shows.
  write_file(dir_.file("pbpaste_fail"), "");
  got = clipboard_get();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::nullopt);
}

TEST_F(FakeClipboard, ToolFailuresAreErrorsWithTheirPhase) {
  struct Case {
    const char* name;
    const char* tool;
    std::optional<std::string> script;  // none: the tool is missing
    bool set;
    std::string want_prefix;
  };
  // Each script picks the phase that fails. Draining stdin before `exit 3` lets the write finish,
  // so the exit status is reported. Closing stdin and then sleeping keeps the tool alive, so the
  // error has to come from the write.
  const Case cases[] = {
      {"pbcopy missing", "pbcopy", std::nullopt, true, "spawning pbcopy: No such file or directory"},
      {"pbcopy fails", "pbcopy", "cat >/dev/null; exit 3\n", true, "pbcopy exited with exit status: 3"},
      {"pbcopy stops reading", "pbcopy", "exec 0<&-; sleep 30\n", true, "writing to pbcopy: "},
      {"pbpaste missing", "pbpaste", std::nullopt, false, "running pbpaste: No such file or directory"},
  };
  for (const auto& c : cases) {
    // Removing the tool first clears what the previous case left behind; for a case without a
    // script, that is the whole setup.
    std::filesystem::remove(bin_ + "/" + c.tool);
    if (c.script) replace_tool(c.tool, *c.script);
    if (c.set) {
      // 256 KiB is more than a pipe holds by default on Linux (64 KiB), so the write cannot
      // complete unless the tool reads.
      auto r = clipboard_set(std::string(256 * 1024, 'x'));
      ASSERT_FALSE(r) << c.name;
      // rfind() from position 0 is a starts-with test. The rest of the message is left open, as
      // with the system's own wording after "writing to pbcopy: ".
      EXPECT_EQ(r.error().full().rfind(c.want_prefix, 0), 0U) << c.name << ": " << r.error().full();
    } else {
      auto r = clipboard_get();
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().full().rfind(c.want_prefix, 0), 0U) << c.name << ": " << r.error().full();
    }
  }
}

TEST_F(FakeClipboard, ToolsThatHangAreKilledAtTheLimit) {
  MediaTimings timings;
  timings.clipboard_tool_limit = 300ms;
  set_media_timings(timings);
  const std::string pids = dir_.file("pids");
  struct Case {
    const char* name;
    const char* tool;
    std::string script;
    std::string want;
  };
  // Each script records its own pid and that of a background sleep. The sleep inherits pbpaste's
  // stdout, so killing the shell alone would leave that pipe open for 30 seconds. Running cat
  // first moves the pbcopy hang from the write to the wait.
  const Case cases[] = {
      {"pbpaste never ends", "pbpaste", "echo $$ >> " + pids + "; sleep 30 & echo $! >> " + pids + "; wait\n",
       "running pbpaste: did not finish within 300 ms; killed"},
      {"pbcopy never ends", "pbcopy", "echo $$ >> " + pids + "; cat >/dev/null; sleep 30 & echo $! >> " + pids + "; wait\n",
       "waiting on pbcopy: did not finish within 300 ms; killed"},
      {"pbcopy never reads", "pbcopy", "echo $$ >> " + pids + "; sleep 30 & echo $! >> " + pids + "; wait\n",
       "writing to pbcopy: did not finish within 300 ms; killed"},
  };
  for (const auto& c : cases) {
    // The scripts append to this file, so it is cleared to keep the count below to one case.
    std::filesystem::remove(pids);
    replace_tool(c.tool, c.script);
    const auto t0 = std::chrono::steady_clock::now();
    // 1 MiB overfills the pipe, so a pbcopy that never reads blocks the writer until the limit.
    const std::string error = std::string(c.tool) == "pbpaste" ? clipboard_get().error().full()
                                                              : clipboard_set(std::string(1024 * 1024, 'y')).error().full();
    EXPECT_EQ(error, c.want) << c.name;
    // Five seconds leaves ample slack over the 300 ms limit, yet is far short of the 30 second
    // sleep.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s) << c.name;
    // The tool and what it started are gone: the whole group was killed.
    std::istringstream in(read_file(pids));
    int count = 0;
    for (pid_t pid; in >> pid; ++count) {
      bool gone = false;
      // Processes may take a moment to vanish after the kill, so each pid gets up to 200 checks 10
      // ms apart, about two seconds.
      for (int i = 0; i < 200 && !gone; ++i) {
        // Signal 0 only probes for the process. A killed process that nobody has reaped still
        // answers the probe, so state Z, which follows the bracketed command name in stat, counts
        // as gone too.
        gone = ::kill(pid, 0) != 0 || read_file("/proc/" + std::to_string(pid) + "/stat").find(") Z ") != std::string::npos;
        if (!gone) std::this_thread::sleep_for(10ms);
      }
      EXPECT_TRUE(gone) << c.name << " pid " << pid;
    }
    // Had the script never written its pids, the loop would have checked nothing and passed.
    // Requiring two rules that out.
    EXPECT_EQ(count, 2) << c.name;
  }
}

}  // namespace
}  // namespace jorv::media
