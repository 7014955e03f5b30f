/*
 * Runs script steps with the machine's own shells and checks the messages they report, the files
 * they write and the processes they leave behind. Most cases go through `run_step`, which starts
 * an attached or detached task, gathers its output and result from a queue until the task lets go
 * of its sender, and can keep the event loop turning afterwards. `TempScripts` has to exist before
 * a step starts, since it points TMPDIR at a fresh directory where script files can be counted.
 * The tracer case builds its own loop and queue, because it must act on the interpreter while the
 * step is still being reported.
 */
#include "agent/shell/script_step.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "agent/async/blocking_pool.h"
#include "agent/async/bounded_queue.h"
#include "tests/agent/support/fake_tools.h"
#include "tests/agent/support/proc_state.h"
#include "tests/agent/support/run_io.h"
#include "tests/agent/support/temp_dir.h"
#include "tests/agent/support/trace_holder.h"

namespace jorv {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What one step reported. `result` stays empty if none came, and `output_after_result` records a
// break in the order, since output must precede the result.
struct StepRun {
  std::vector<agent_msg::ScriptOutput> outputs;
  std::optional<agent_msg::ScriptResult> result;
  bool output_after_result = false;
  std::chrono::steady_clock::duration took{};

  // Joins one stream's chunks in order of arrival, so tests can compare text without depending on
  // where the reads split it.
  std::string stream(const std::string& name) const {
    std::string all;
    for (auto& o : outputs)
      if (o.stream == name) all += o.chunk;
    return all;
  }
};

// The time limit test counts on the 2 s grace in its upper bound. The systemd directory is a path
// that does not exist, whatever the host runs.
ScriptSettings test_settings() {
  ScriptSettings s;
  s.drain_grace = 2s;
  s.systemd_dir = "/nonexistent/systemd";
  return s;
}

// Runs one step against a queue of its own, as the handler starts it, until the queue closes.
// `after` runs on the same event loop once the step has reported (the exit watcher needs it).
StepRun run_step(ScriptStep step, bool detached = false, const std::function<bool()>& keep_running = {}) {
  asio::io_context io;
  async::BlockingPool pool;
  // The sender moves into the task below, so the queue closes when the task is done with it, and
  // that ends the receive loop.
  auto [tx, rx] = async::make_bounded_queue<AgentMessage>(64);
  StepRun run;
  const auto start = std::chrono::steady_clock::now();
  auto task = detached ? detached_script_task(std::move(step), std::move(tx), pool.get_executor(), test_settings())
                       : script_run_task(std::move(step), std::move(tx), pool.get_executor(), test_settings());
  asio::co_spawn(io, std::move(task), asio::detached);
  testing::run_io(io, [](async::Receiver<AgentMessage>& rx, StepRun& run) -> asio::awaitable<void> {
    while (auto m = co_await rx.receive()) {
      if (auto* o = std::get_if<agent_msg::ScriptOutput>(&*m)) {
        // Or-ing keeps the flag set once any output has come after a result.
        run.output_after_result |= run.result.has_value();
        run.outputs.push_back(*o);
      } else if (auto* r = std::get_if<agent_msg::ScriptResult>(&*m)) {
        EXPECT_FALSE(run.result) << "a second result";
        run.result = *r;
      }
    }
  }(rx, run));
  // Taken before the extra turns of the loop below, so the time covers the reporting alone and not
  // the wait for a detached process.
  run.took = std::chrono::steady_clock::now() - start;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (keep_running && keep_running() && std::chrono::steady_clock::now() < deadline) {
    // A context that has stopped returns from `run_for` at once unless restarted. Slices of 20 ms
    // let `keep_running` be asked again in between, and the 10 s deadline keeps a process that
    // never ends from hanging the test.
    io.restart();
    io.run_for(20ms);
  }
  pool.join();
  return run;
}

// The agent's temporary directory, redirected to a fresh one.
struct TempScripts {
  // Declared before `tmpdir`, which takes its path from here; being destroyed in reverse order,
  // the directory outlives the override.
  testing::TempDir dir;
  testing::ScopedEnv tmpdir{"TMPDIR", dir.path()};
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(dir.path())) {
      const std::string name = e.path().filename().string();
      // `rfind` from position 0 matches only at the start of the name, so other files in the
      // directory are not counted.
      if (name.rfind("jorv-script-", 0) == 0) names.push_back(name);
    }
    return names;
  }
};

// The order of the checks matters, as the names overlap: "pwsh-cmd" is refused although it
// contains "sh", and "powershell" and "bash" contain "sh" too, so both must be tried before it.
// "pwsh" does not contain "powershell" and ends up as Sh. A name that matches nothing, even an
// empty one, gets Bash.
TEST(ScriptStep, InterpreterIsChosenBySubstringOfTheLowerCasedName) {
  const std::pair<std::string, ScriptInterpreter> cases[] = {
      {"cmd", ScriptInterpreter::Refused},         {"CMD.EXE", ScriptInterpreter::Refused},
      {"pwsh-cmd", ScriptInterpreter::Refused},    {"PowerShell 7", ScriptInterpreter::PowerShell},
      {"powershell", ScriptInterpreter::PowerShell}, {"/bin/bash", ScriptInterpreter::Bash},
      {"sh", ScriptInterpreter::Sh},               {"zsh", ScriptInterpreter::Sh},
      {"pwsh", ScriptInterpreter::Sh},             {"fish", ScriptInterpreter::Sh},
      {"perl", ScriptInterpreter::Bash},           {"", ScriptInterpreter::Bash},
  };
  for (auto& [name, want] : cases) EXPECT_EQ(choose_interpreter(name), want) << name;
}

TEST(ScriptStep, StepIdKeepsOnlyLettersDigitsUnderscoreAndHyphen) {
  // Dropping dots and slashes keeps an id from leading out of the directory. The accented letter
  // is two bytes in UTF-8 and both go, and an id may end up empty.
  const std::pair<std::string, std::string> cases[] = {
      {"a/b c", "abc"}, {"../x_1", "x_1"}, {"./ /", ""}, {"Stép-9", "Stp-9"}, {"id\n;rm", "idrm"}};
  for (auto& [id, want] : cases) EXPECT_EQ(sanitize_step_id(id), want) << id;
}

TEST(ScriptStep, ScriptFileIsFreshPrivateAndNeverFollowsAPlantedLink) {
  TempScripts tmp;
  testing::TempDir elsewhere;
  const std::string target = elsewhere.file("victim");
  std::ofstream(target) << "original";
  // The predictable name a local user could plant.
  fs::create_symlink(target, tmp.dir.file("jorv-script-abc.sh"));
  // Both ids sanitise to "abc", the name the planted link uses, so only the random-looking suffix
  // can keep the files apart.
  auto a = build_script_command("bash", "a/b c", "echo one");
  auto b = build_script_command("bash", "a/b c", "echo two");
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->path, b->path) << "steps whose ids sanitise alike get files of their own";
  EXPECT_EQ(a->path.parent_path(), fs::path(tmp.dir.path()));
  EXPECT_EQ(a->path.filename().string().rfind("jorv-script-abc-", 0), 0u);
  // Compares lengths only: the suffix is 16 characters, whatever they are.
  EXPECT_EQ(a->path.filename().string().size(), std::string("jorv-script-abc-0123456789abcdef.sh").size());
  struct stat st {};
  // `lstat` looks at the entry itself, so a link would show its own mode and not its target's. The
  // mask includes the setuid, setgid and sticky bits, which must be clear.
  ASSERT_EQ(::lstat(a->path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(a->program, "bash");
  EXPECT_EQ(a->args, std::vector<std::string>{a->path.string()});
  // The target keeps its text and the link is still a link, so the planted name was neither
  // written through nor replaced.
  std::ifstream in(target);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "original");
  EXPECT_TRUE(fs::is_symlink(tmp.dir.file("jorv-script-abc.sh")));
}

TEST(ScriptStep, StreamsBothOutputsWithTheirOwnSequenceThenOneResult) {
  TempScripts tmp;
  // The pauses spread the writes over several reads, so a stream can have more than one chunk to
  // number. `\377` is the byte 0xFF, never valid in UTF-8, and must come out as U+FFFD, the bytes
  // EF BF BD.
  auto run = run_step({"st/1", "bash",
                       "printf 'out1'; sleep 0.1; printf 'err1' >&2; sleep 0.1; printf 'bad \\377 byte'; sleep 0.1;"
                       "printf 'err2' >&2; exit 7",
                       10});
  ASSERT_TRUE(run.result);
  // The result carries the id as it was given; sanitising is for the file name only.
  EXPECT_EQ(run.result->step_id, "st/1");
  EXPECT_EQ(run.result->exit_code, 7);
  EXPECT_FALSE(run.result->timed_out);
  EXPECT_EQ(run.result->error, std::nullopt);
  EXPECT_FALSE(run.output_after_result);
  EXPECT_EQ(run.stream("stdout"), "out1bad \xEF\xBF\xBD byte");
  EXPECT_EQ(run.stream("stderr"), "err1err2");
  for (const char* name : {"stdout", "stderr"}) {
    // Each stream counts from 0 without gaps, whatever the other stream sent in between.
    uint32_t next = 0;
    for (auto& o : run.outputs)
      if (o.stream == name) EXPECT_EQ(o.seq, next++) << name;
    EXPECT_GE(next, 1u);
  }
  EXPECT_TRUE(tmp.files().empty()) << "the script file is removed";
}

TEST(ScriptStep, ChunksFollowReadsOfAtMost8192Bytes) {
  TempScripts tmp;
  auto run = run_step({"big", "sh", "head -c 100000 /dev/zero | tr '\\0' x", 10});
  ASSERT_TRUE(run.result);
  // 100000 bytes need at least 13 chunks of up to 8192, and none may be lost or reordered between
  // them.
  EXPECT_EQ(run.stream("stdout"), std::string(100000, 'x'));
  for (auto& o : run.outputs) EXPECT_LE(o.chunk.size(), 8192u);
}

TEST(ScriptStep, FailuresEndInTheirResult) {
  TempScripts tmp;
  // In order: refused before any start, an interpreter that cannot be found, an end by signal,
  // which has neither code nor error, and plain success. The second case needs a machine without
  // PowerShell.
  struct Case {
    std::string interpreter;
    std::string script;
    std::optional<int32_t> code;
    std::optional<std::string> error;
  } cases[] = {
      {"cmd.exe", "dir", 1, "preparing script: interpreter not found: cmd is Windows-only"},
      {"PowerShell", "Write-Output 1", 127, "spawning interpreter: No such file or directory (os error 2)"},
      {"sh", "kill -TERM $$", std::nullopt, std::nullopt},
      {"sh", ":", 0, std::nullopt},
  };
  for (auto& c : cases) {
    auto run = run_step({"f", c.interpreter, c.script, 10});
    ASSERT_TRUE(run.result) << c.interpreter;
    EXPECT_EQ(run.result->exit_code, c.code) << c.interpreter;
    EXPECT_EQ(run.result->error, c.error) << c.interpreter;
    EXPECT_TRUE(run.outputs.empty()) << c.interpreter;
    EXPECT_TRUE(tmp.files().empty()) << c.interpreter << ": nothing written, or the file removed";
  }
}

TEST(ScriptStep, TimeLimitEndsTheWholeGroupAndReportsByTheLimitPlusTheDrainGrace) {
  TempScripts tmp;
  testing::TempDir work;
  const std::string pid_file = work.file("bg.pid");
  // Limit 0 counts as 1 s; the background sleep holds both pipes and would hold the result 300 s.
  auto run = run_step({"slow", "bash", "sleep 300 & echo $! > " + pid_file + "; echo started; sleep 300", 0});
  ASSERT_TRUE(run.result);
  EXPECT_EQ(run.result->exit_code, 124);
  EXPECT_TRUE(run.result->timed_out);
  EXPECT_EQ(run.result->error, "script timed out");
  EXPECT_GE(run.took, 1s);
  // The 1 s limit, the 2 s drain grace and 2 s to spare: far below the 300 s for which the
  // background sleep would hold the pipes.
  EXPECT_LT(run.took, 1s + 2s + 2s);
  EXPECT_GE(run.result->duration_ms, 1000u);
  // Output from before the limit is still delivered.
  EXPECT_EQ(run.stream("stdout"), "started\n");
  pid_t bg = 0;
  std::ifstream(pid_file) >> bg;
  ASSERT_GT(bg, 0);
  EXPECT_TRUE(testing::ends_soon(bg)) << "the background child is gone";
}

TEST(ScriptStep, InterpreterThatExitedInTimeKeepsItsCodeWhenItsBackgroundIsEndedAtTheLimit) {
  TempScripts tmp;
  // The shell exits with 5 at once, but its background sleep keeps the pipes open until the 1 s
  // limit. Ending that sleep must not turn the result into 124 and a timeout.
  auto run = run_step({"bg", "sh", "sleep 300 & exit 5", 1});
  ASSERT_TRUE(run.result);
  EXPECT_EQ(run.result->exit_code, 5);
  EXPECT_FALSE(run.result->timed_out);
  EXPECT_LT(run.took, 5s);
}

// A console user may trace the interpreter of a script run as them: once it has ended, its end is
// the tracer's until it lets go, and meanwhile the agent's loop must go on serving.
TEST(ScriptStep, AnInterpreterWhoseEndATracerHoldsLeavesTheLoopRunningAndIsReapedOnceLetGo) {
  if (::geteuid() != 0) GTEST_SKIP() << "tracing a child of this process from another needs root here";
  using namespace asio::experimental::awaitable_operators;
  TempScripts tmp;
  testing::TempDir work;
  const std::string pid_file = work.file("pid");
  asio::io_context io;
  async::BlockingPool pool;
  auto [tx, rx] = async::make_bounded_queue<AgentMessage>(64);
  asio::co_spawn(io,
                 script_run_task({"held", "sh", "echo $$ > " + pid_file + "; exec sleep 60", 60}, std::move(tx),
                                 pool.get_executor(), test_settings()),
                 asio::detached);
  auto result_of = [](async::Receiver<AgentMessage>& rx) -> asio::awaitable<std::optional<agent_msg::ScriptResult>> {
    std::optional<agent_msg::ScriptResult> result;
    // Reads until the queue closes, not just to the first result, so the task has let go of its
    // sender by the time this returns.
    while (auto m = co_await rx.receive())
      if (auto* r = std::get_if<agent_msg::ScriptResult>(&*m)) result = *r;
    co_return result;
  };
  auto hold_its_end = [](std::string file) -> asio::awaitable<bool> {
    pid_t pid = 0;
    // Up to 1000 tries 10 ms apart, about 10 s. A missing or empty file leaves `pid` at 0, and the
    // pause is awaited so the step can go on running on the same loop.
    for (int i = 0; i < 1000 && pid <= 0; ++i)
      if (!(std::ifstream(file) >> pid)) co_await testing::traced::pause_for(10ms);
    EXPECT_GT(pid, 0) << "the script never wrote its pid";
    // The check on `pid` comes first, so without a pid nothing is killed.
    co_return pid > 0 && co_await testing::traced::kill_while_held_and_keep_running(pid);
  };
  auto both = [&]() -> asio::awaitable<std::pair<std::optional<agent_msg::ScriptResult>, bool>> {
    auto reporting = result_of(rx);
    auto holding = hold_its_end(pid_file);
    // `&&` runs both on the one loop and waits for both, so the result is being awaited while the
    // interpreter's end is held.
    auto [result, ran] = co_await (std::move(reporting) && std::move(holding));
    co_return std::pair(std::move(result), ran);
  };
  const auto [result, ran_while_held] = testing::run_io(io, both());
  pool.join();
  EXPECT_TRUE(ran_while_held) << "the event loop stood still while the ended interpreter was held";
  ASSERT_TRUE(result);
  EXPECT_EQ(result->exit_code, std::nullopt) << "killed by a signal";
  // It was killed well within its 60 s limit, so this does not count as a timeout.
  EXPECT_FALSE(result->timed_out);
}

TEST(ScriptStep, DetachedStepReportsZeroAtOnceRunsInItsOwnSessionAndIsReaped) {
  TempScripts tmp;
  testing::TempDir work;
  const std::string pid_file = work.file("pid");
  const std::string done_file = work.file("done");
  pid_t pid = 0;
  // True while there is still something to wait for: the pid is not written yet, or the process
  // still has an entry. `run_step` keeps the loop turning for that long, which gives the exit
  // watcher its chance to reap.
  auto ended = [&] {
    if (pid == 0) std::ifstream(pid_file) >> pid;
    return pid == 0 || testing::proc_state(pid).has_value();  // a zombie still has its entry
  };
  auto run = run_step({"d", "sh",
                       "echo $$ > " + pid_file + ".tmp; mv " + pid_file + ".tmp " + pid_file +
                           "; ps -o sid= -p $$ > " + done_file + "; echo to-nobody; sleep 1",
                       1},
                      true, ended);
  ASSERT_TRUE(run.result);
  EXPECT_EQ(run.result->exit_code, 0);
  EXPECT_EQ(run.result->error, std::nullopt);
  EXPECT_LT(run.result->duration_ms, 1000u) << "reported at launch, not at the end";
  EXPECT_TRUE(run.outputs.empty());
  ASSERT_GT(pid, 0);
  std::ifstream sid_in(done_file);
  pid_t sid = 0;
  // Complete by now: `run_step` went on until the process was gone, and the script writes this
  // file before its last sleep.
  sid_in >> sid;
  EXPECT_EQ(sid, pid) << "the script leads a session of its own";
  EXPECT_FALSE(testing::proc_state(pid).has_value()) << "ended and reaped, not a zombie";
  EXPECT_EQ(tmp.files().size(), 1u) << "a detached step's file stays: " << ::testing::PrintToString(tmp.files());
}

TEST(ScriptStep, DetachedRefusedInterpreterReportsTheChain) {
  TempScripts tmp;
  auto run = run_step({"d", "cmd", "dir", 1}, true);
  ASSERT_TRUE(run.result);
  EXPECT_EQ(run.result->exit_code, 1);
  // The same refusal as in an attached step, but under the detached launch's own prefix instead of
  // "preparing script".
  EXPECT_EQ(run.result->error, "spawning detached script: interpreter not found: cmd is Windows-only");
}

}  // namespace
}  // namespace jorv
