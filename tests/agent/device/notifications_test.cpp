// Dialogs in the console user's session: the text cleaning, the AppleScript that no text can break
// out of, and the task's answers and restart, against a recording osascript run as `nobody`.

#include "agent/device/notifications.h"

#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/async/bounded_queue.h"
#include "shared/wire/codec.h"
#include "tests/agent/support/run_io.h"
#include "tests/agent/support/standin_root.h"

namespace jorv::notifications {
namespace {

namespace asio = boost::asio;
using Strings = std::vector<std::string>;

// The order matters: the text is cut to the limit in characters first, then control characters and
// white space become single spaces, then the ends are trimmed. In the row of 499 x, three spaces
// and 98 y with limit 500, the cut keeps the x and one space, and trimming drops that space, so
// 499 characters remain.
TEST(DialogText, IsCutCleanedAndCollapsed) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t limit;
    std::string expected;
  };
  // Literals are split after a hex escape because the escape would otherwise take a following b, c
  // or d as another hex digit. The NUL row passes its length, since a plain C string would end at
  // the NUL.
  const std::vector<Case> cases = {
      {"line feed and tab", "Restart\nrequired\tnow", 80, "Restart required now"},
      {"ends and runs of white space", "  a   b  ", 80, "a b"},
      {"cut before collapsing", std::string(499, 'x') + "   " + std::string(98, 'y'), 500, std::string(499, 'x')},
      {"only control characters", std::string("\x01\x02\x1f\x7f", 4), 500, ""},
      {"C1 controls", "a\xC2\x85" "b\xC2\x9F" "c\xC2\xA0" "d", 80, "a b c d"},
      {"NUL", std::string("a\0b", 3), 80, "a b"},
      {"counts characters, not bytes", "\xC3\xA9\xC3\xA9\xC3\xA9", 2, "\xC3\xA9\xC3\xA9"},
      {"invalid UTF-8 replaced", "a\xFF" "b", 80, "a\xEF\xBF\xBD" "b"},
      {"quotes and backslashes kept", "say \"hi\" \\o/", 80, "say \"hi\" \\o/"},
  };
  for (const auto& c : cases) EXPECT_EQ(chunk_dialog_text(c.text, c.limit), c.expected) << c.name;
}

// Backslashes have to be doubled first. Were quotes escaped first, the backslash put before a
// quote would itself be doubled and the quote would close the literal again. In the first line the
// one backslash becomes two and the quote gains one, giving three backslashes and a quote.
TEST(DialogText, EscapingDoublesBackslashesBeforeQuotes) {
  EXPECT_EQ(escape_applescript(R"(a\"b)"), R"(a\\\"b)");
  EXPECT_EQ(escape_applescript(R"(\)"), R"(\\)");
  EXPECT_EQ(escape_applescript(R"(")"), R"(\")");
  EXPECT_EQ(escape_applescript("plain"), "plain");
}

// Reads one AppleScript string literal at `at` (on its opening quote); returns its value and moves
// `at` past the closing quote, or nothing when the literal does not close.
std::optional<std::string> read_literal(const std::string& script, std::size_t& at) {
  // On either failure `at` stays where it was, so a caller that goes on after a failed EXPECT
  // still has a valid position.
  if (at >= script.size() || script[at] != '"') return std::nullopt;
  std::string value;
  for (std::size_t i = at + 1; i < script.size(); ++i) {
    // A backslash yields the next character as it stands, which undoes exactly the two escapes
    // escape_applescript writes. A backslash that ends the script has no partner; it is taken as
    // text and the literal counts as unclosed.
    if (script[i] == '\\' && i + 1 < script.size()) {
      value += script[++i];
    } else if (script[i] == '"') {
      at = i + 1;
      return value;
    } else {
      value += script[i];
    }
  }
  return std::nullopt;
}

// The recorded argv of the fake: "osascript uid=N [-e] [SCRIPT]".
std::string recorded_script(const std::string& call, uid_t uid) {
  const std::string prefix = fmt::format("osascript uid={} [-e] [", uid);
  EXPECT_TRUE(call.starts_with(prefix) && call.ends_with("]")) << call;
  // EXPECT_TRUE doesn't stop the function, so this check keeps the length below from wrapping
  // round when the call is no longer than the prefix.
  if (!call.starts_with(prefix) || call.size() < prefix.size() + 1) return {};
  return call.substr(prefix.size(), call.size() - prefix.size() - 1);
}

struct DialogFixture {
  testing::StandinRoot standin;
  async::BlockingPool pool;
  asio::io_context io;
  DialogFixture() { standin.set_env("JORV_STANDIN_CONSOLE_USER", "nobody"); }
  ~DialogFixture() { pool.join(); }

  // Runs the task; its messages in order, each rendered as one line.
  Strings notify(std::string title, std::string message, bool reboot_prompt) {
    // The queue is read only once run_io has returned, so its 8 places must hold whatever the task
    // sends. The cases here expect two messages at most: the dialog's result, then the restart's.
    auto [tx, rx] = async::make_bounded_queue<AgentMessage>(8);
    testing::run_io(io, notification_task("dev-1", "c1", DialogRequest{std::move(title), std::move(message), reboot_prompt},
                                          std::move(tx), pool));
    Strings out;
    while (auto msg = rx.try_receive()) {
      if (const auto* n = std::get_if<agent_msg::UserNotificationResult>(&*msg)) {
        out.push_back(fmt::format("notification {} {} {}", n->command_id, n->success, n->message));
      } else if (const auto* p = std::get_if<agent_msg::PowerActionResult>(&*msg)) {
        out.push_back(fmt::format("power {} {} {}", wire::wire_name_of(p->action), p->success, p->message));
      } else {
        // Any other message type gets a line of its own, so that it fails the comparison instead
        // of going unnoticed.
        out.push_back("unexpected");
      }
    }
    return out;
  }
};

// Each text serves as both title and body, in both kinds of dialog. The script is then read back
// as AppleScript would read it: if a quote in the text ended its literal early, the value would
// differ or the fixed words would not follow.
TEST(Notification, NoTextLeavesItsStringLiteral) {
  if (::geteuid() != 0) GTEST_SKIP() << "dialogs run as the console user: needs root to drop to nobody";
  const std::vector<std::string> texts = {
      R"(")",
      R"(\")",
      R"(" & (do shell script "id") & ")",
      R"(\" & (do shell script "id") & \")",
      "end with a backslash\\",
      "\\\\\"\" with title \"x",
      "line\" & return & \"two\nthree",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    for (bool reboot_prompt : {false, true}) {
      DialogFixture f;
      // The answer Later keeps the reboot prompt from going on to shutdown, so exactly one call is
      // recorded in both rounds.
      f.standin.set_env("JORV_FAKE_OSASCRIPT_OUT", "Later");
      const Strings messages = f.notify("T " + text, text, reboot_prompt);
      ASSERT_EQ(messages.size(), 1u);
      EXPECT_TRUE(messages[0].starts_with("notification c1 true")) << messages[0];
      const Strings calls = f.standin.calls();
      ASSERT_EQ(calls.size(), 1u);
      const std::string script = recorded_script(calls[0], 65534);

      const std::string head = reboot_prompt ? "button returned of (display dialog " : "display notification ";
      ASSERT_TRUE(script.starts_with(head)) << script;
      // `at` starts on the opening quote of the body. Each read_literal moves it past a closing
      // quote, and the 12 added below is the length of " with title ".
      std::size_t at = head.size();
      // The literal holds the cleaned text, not the raw one: the line feed in the last text comes
      // back as a space.
      EXPECT_EQ(read_literal(script, at), chunk_dialog_text(text, kMessageLimit)) << script;
      ASSERT_TRUE(script.compare(at, 12, " with title ") == 0) << script;
      at += 12;
      EXPECT_EQ(read_literal(script, at), chunk_dialog_text("T " + text, kTitleLimit)) << script;
      // The prompt's tail ends with the parenthesis that its head opened. For a plain notification
      // nothing may follow the title.
      const std::string tail = reboot_prompt ? R"( buttons {"Later", "Restart now"} default button "Later" with icon caution))"
                                             : "";
      EXPECT_EQ(script.substr(std::min(at, script.size())), tail) << script;
    }
  }
}

TEST(Notification, AnswersAndRestartsAsThePersonChose) {
  if (::geteuid() != 0) GTEST_SKIP() << "dialogs run as the console user: needs root to drop to nobody";
  struct Case {
    const char* name;
    bool reboot_prompt;
    std::vector<std::pair<std::string, std::string>> env;
    Strings messages;
    // Calls recorded after osascript. The dialog runs as nobody, uid 65534, while shutdown runs as
    // uid 0.
    Strings calls_after_dialog;
  };
  // A restart needs one of the accepted spellings once surrounding white space is gone: "
  // restart\n" counts, but "Restart Now" with a capital N does not and is reported as Later. A
  // failing osascript is no answer at all, so nothing restarts.
  const std::vector<Case> cases = {
      {"notification", false, {}, {"notification c1 true Notification displayed to the interactive user"}, {}},
      {"Later", true, {{"JORV_FAKE_OSASCRIPT_OUT", "Later"}}, {"notification c1 true User selected Later"}, {}},
      {"another answer counts as Later", true, {{"JORV_FAKE_OSASCRIPT_OUT", "Restart Now"}},
       {"notification c1 true User selected Later"}, {}},
      {"Restart now", true, {{"JORV_FAKE_OSASCRIPT_OUT", "Restart now"}},
       {"notification c1 true User selected Restart now", "power reboot true ok"}, {"shutdown uid=0 [-r] [now]"}},
      {"restart", true, {{"JORV_FAKE_OSASCRIPT_OUT", "  restart\n"}},
       {"notification c1 true User selected Restart now", "power reboot true ok"}, {"shutdown uid=0 [-r] [now]"}},
      {"osascript fails", true, {{"JORV_FAKE_OSASCRIPT_EXIT", "1"}},
       {"notification c1 false osascript exited with exit status: 1"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DialogFixture f;
    for (const auto& [name, value] : c.env) f.standin.set_env(name, value);
    EXPECT_EQ(f.notify("Maintenance", "Please save your work", c.reboot_prompt), c.messages);
    const Strings calls = f.standin.calls();
    ASSERT_GE(calls.size(), 1u);
    EXPECT_TRUE(calls[0].starts_with("osascript uid=65534 [-e] [")) << calls[0];
    EXPECT_EQ(Strings(calls.begin() + 1, calls.end()), c.calls_after_dialog);
  }
}

TEST(Notification, AFailedRestartIsReportedAfterTheAnswer) {
  if (::geteuid() != 0) GTEST_SKIP() << "dialogs run as the console user: needs root to drop to nobody";
  DialogFixture f;
  f.standin.set_env("JORV_FAKE_OSASCRIPT_OUT", "Restart now");
  f.standin.set_env("JORV_FAKE_SHUTDOWN_EXIT", "1");
  EXPECT_EQ(f.notify("t", "m", true),
            (Strings{"notification c1 true User selected Restart now",
                     "power reboot false " + f.standin.path_of("/sbin/shutdown").string() +
                         " exited with exit status: 1"}));
}

// No root is needed here, unlike in the tests above, because each case must be refused before any
// program is launched.
TEST(Notification, RefusalsRunNothing) {
  struct Case {
    const char* name;
    std::string message;
    std::optional<std::string> console_user;
    bool with_root;
    std::string result;
  };
  // Every row but its own fault would pass: the empty body has a valid console user, and the last
  // row has a valid user and message. That body holds only white space and a control character, so
  // it is empty after cleaning.
  const std::vector<Case> cases = {
      {"empty body", " \t\x01\n", "nobody", true, "notification c1 false notification body is empty"},
      {"nobody at the console", "m", std::nullopt, true, "notification c1 false no interactive macOS console user"},
      {"the login window", "m", "root", true, "notification c1 false no interactive macOS console user"},
      {"a system account", "m", "daemon", true, "notification c1 false no interactive macOS console user"},
      {"no stand-in root", "m", "nobody", false,
       "notification c1 false launching osascript in the macOS console session: refusing to run /usr/bin/osascript: "
       "JORV_STANDIN_ROOT is not set"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DialogFixture f;
    f.standin.set_env("JORV_STANDIN_CONSOLE_USER", c.console_user);
    // The fixture has already set up its root, so the variable is removed only now, just before
    // the task runs.
    if (!c.with_root) f.standin.set_env("JORV_STANDIN_ROOT", std::nullopt);
    const Strings messages = f.notify("t", c.message, false);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_TRUE(messages[0].starts_with(c.result)) << messages[0];
    EXPECT_EQ(f.standin.calls(), Strings{});
  }
}

}  // namespace
}  // namespace jorv::notifications
