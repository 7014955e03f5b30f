/*
 * Checks what the agent prints or returns when something goes wrong: the layout of an error with
 * its causes, the wording of refused helper subcommands, and the report and exit status left by an
 * exception that escapes the main body. The first two compare whole texts from tables of cases.
 * The last captures standard error and the log together, since one escape must show up in both.
 */
#include "agent/app/subcommands.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "agent/logging/crashlog.h"
#include "agent/logging/log.h"

namespace jorv {
namespace {

// Builds the error from its root cause outwards, since context wraps what is already there: for
// enrolling, posting, connection refused it starts with the last text, then adds posting, then
// enrolling. The list must not be empty, as back() needs an element.
Error chain(std::vector<std::string> texts) {
  Error e(texts.back());
  for (auto it = texts.rbegin() + 1; it != texts.rend(); ++it) e = std::move(e).context(*it);
  return e;
}

TEST(ErrorReport, OutermostMessageThenNumberedOrIndentedCauses) {
  struct Case {
    std::vector<std::string> chain;
    std::string report;
  };
  // A single cause is indented without a number; two or more count from 0, and further lines of a
  // cause line up under its first.
  const std::vector<Case> cases = {
      {{"jiggler-helper is only supported on Windows"}, "Error: jiggler-helper is only supported on Windows\n"},
      {{"loading config", "No such file or directory (os error 2)"},
       "Error: loading config\n\nCaused by:\n    No such file or directory (os error 2)\n"},
      {{"enrolling", "posting", "connection refused"},
       "Error: enrolling\n\nCaused by:\n    0: posting\n    1: connection refused\n"},
      {{"outer", "first line\nsecond line", "last"},
       "Error: outer\n\nCaused by:\n    0: first line\n       second line\n    1: last\n"},
      {{"one\ntwo", "cause\nmore"}, "Error: one\ntwo\n\nCaused by:\n    cause\n    more\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_report(chain(c.chain)), c.report);
}

TEST(Subcommands, PowerHelperRefusalsAndUnbuiltFeatures) {
  struct Case {
    std::string action;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"sas", "Ctrl+Alt+Del has no macOS equivalent"},
      {"LOCK", "unsupported power-helper action: LOCK"},
      {"", "unsupported power-helper action: "},
      {"lock",
       "refusing to run /System/Library/CoreServices/Menu Extras/User.menu/Contents/Resources/CGSession: "
       "JORV_STANDIN_ROOT is not set, and this machine's own files and programs never stand in for the Mac's"},
  };
  for (const auto& c : cases) {
    auto r = run_power_helper(cli::PowerHelperArgs{c.action});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full(), c.error);
  }
  auto jiggler = run_jiggler_helper({});
  ASSERT_FALSE(jiggler);
  EXPECT_EQ(jiggler.error().full(), "jiggler-helper is only supported on Windows");
}

TEST(MainGuard, AnEscapeFromTheMainThreadIsAPanicWithStatus101) {
  std::vector<std::string> lines;
  std::mutex mu;
  log::set_test_sink([&](log::Level, std::string_view, std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  });
  ::testing::internal::CaptureStderr();
  const int status = run_main_guarded([]() -> int { throw std::runtime_error("main failed"); });
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The sink holds references to lines and mu, so it must not outlive them.
  log::set_test_sink({});
  EXPECT_EQ(status, kPanicExitStatus);
  EXPECT_NE(err.find("thread 'main' panicked at "), std::string::npos) << err;
  EXPECT_TRUE(err.ends_with(":\nmain failed\n")) << err;
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("ERROR jorv_agent::crashlog: process panicked panic=panicked at "), std::string::npos);
  // A body that returns normally keeps its own status.
  EXPECT_EQ(run_main_guarded([] { return 7; }), 7);
}

}  // namespace
}  // namespace jorv
