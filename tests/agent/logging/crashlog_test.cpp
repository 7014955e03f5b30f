/*
 * Checks what is reported when the process fails: an exception payload becomes text, a panic
 * becomes one log event plus text on stderr, and a fatal signal writes a fixed line before the
 * process dies of it. The reporting functions are called directly where they return. Whatever ends
 * the process runs in the child of a death test, so the handlers installed there do not reach the
 * test process.
 */
#include "agent/logging/crashlog.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "agent/logging/log.h"

namespace jorv {
namespace {

// Exceptions with a message, strings and C strings give their text; an int and a null
// exception_ptr both give the placeholder.
TEST(PanicPayload, TextPayloadsAndOthers) {
  EXPECT_EQ(panic_payload_text(std::make_exception_ptr(std::runtime_error("boom"))), "boom");
  EXPECT_EQ(panic_payload_text(std::make_exception_ptr(std::string("owned"))), "owned");
  EXPECT_EQ(panic_payload_text(std::make_exception_ptr("static")), "static");
  EXPECT_EQ(panic_payload_text(std::make_exception_ptr(42)), "non-string panic payload");
  EXPECT_EQ(panic_payload_text(nullptr), "non-string panic payload");
}

// Without a text payload the display form is the location line alone: no placeholder and no
// trailing newline.
TEST(PanicPayload, DisplayFormWithAndWithoutText) {
  EXPECT_EQ((PanicInfo{"src/a.cpp", 10, 5, "boom"}).display(), "panicked at src/a.cpp:10:5:\nboom");
  const auto numeric = panic_info_from(std::make_exception_ptr(7), std::source_location::current());
  EXPECT_FALSE(numeric.payload);
  EXPECT_TRUE(numeric.display().starts_with("panicked at ")) << numeric.display();
  EXPECT_EQ(numeric.display().find('\n'), std::string::npos);
}

TEST(PanicHook, LogsProcessPanickedWithTheLocationOfThePanic) {
  std::vector<std::string> lines;
  std::mutex mu;
  log::set_test_sink([&](log::Level, std::string_view, std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  });
  unsigned thrown_at = 0;
  try {
    // The panic must stay on the very next line, with not even a comment between, because its
    // expected line number is computed as this one plus 1.
    thrown_at = std::source_location::current().line() + 1;
    panic("boom");
  } catch (...) {
    ::testing::internal::CaptureStderr();
    report_panic(panic_info_from(std::current_exception()), "worker");
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("thread 'worker' panicked at "), std::string::npos) << err;
    EXPECT_NE(err.find(":\nboom\n"), std::string::npos) << err;
  }
  // Removed before the assertions, since a failing ASSERT returns at once and would leave a sink
  // that refers to dead locals.
  log::set_test_sink({});
  ASSERT_EQ(lines.size(), 1u);
  const std::string expected = "ERROR jorv_agent::crashlog: process panicked panic=panicked at ";
  EXPECT_NE(lines[0].find(expected), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("crashlog_test.cpp:" + std::to_string(thrown_at) + ":"), std::string::npos) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(":\nboom")) << lines[0];
}

struct SignalCase {
  int signal;
  // A regular expression matched against the child's stderr, which is why the parentheses are
  // escaped.
  const char* line;
};

TEST(FatalSignalDeathTest, WritesItsLineThenDiesOfTheSignal) {
  // This style starts the test binary afresh for the child instead of continuing in a plain fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const SignalCase cases[] = {
      {SIGSEGV, "jorv-agent: fatal signal SIGSEGV \\(segmentation fault\\)\n"},
      {SIGABRT, "jorv-agent: fatal signal SIGABRT \\(abort\\)\n"},
      {SIGBUS, "jorv-agent: fatal signal SIGBUS\n"},
      {SIGILL, "jorv-agent: fatal signal SIGILL\n"},
      {SIGFPE, "jorv-agent: fatal signal SIGFPE\n"},
  };
  for (const auto& c : cases) {
    // The child must be killed by the signal itself; a handler that wrote its line and then exited
    // with a status would fail.
    EXPECT_EXIT(
        {
          install_crash_handlers();
          ::raise(c.signal);
        },
        ::testing::KilledBySignal(c.signal), c.line)
        << c.signal;
  }
  // Sizes include the newline but no terminating NUL: for SIGILL, 31 characters plus the newline
  // make 32.
  EXPECT_EQ(fatal_signal_line(SIGSEGV).size(), 54u);
  EXPECT_EQ(fatal_signal_line(SIGABRT).size(), 41u);
  EXPECT_EQ(fatal_signal_line(SIGILL).size(), 32u);
  EXPECT_EQ(fatal_signal_line(SIGUSR1), "jorv-agent: fatal signal\n");
}

// The anchored pattern allows nothing on stderr besides "before", so a handler that reported
// SIGTERM would fail.
TEST(FatalSignalDeathTest, StopSignalsAreLeftToTheirDefault) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        install_crash_handlers();
        std::fputs("before\n", stderr);
        ::raise(SIGTERM);
      },
      ::testing::KilledBySignal(SIGTERM), "^before\n$");
}

// An exception leaving a thread calls std::terminate, which by default aborts. The installed
// handlers must turn that into the report and the exit status instead.
TEST(PanicDeathTest, AnExceptionEscapingAThreadEndsTheProcessWith101) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        install_crash_handlers();
        std::thread([] { throw std::runtime_error("worker failed"); }).join();
      },
      ::testing::ExitedWithCode(kPanicExitStatus), "thread '.*' panicked at .*:\nworker failed\n");
}

}  // namespace
}  // namespace jorv
