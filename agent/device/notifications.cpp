// Notifications and restart prompts in the console user's session, through osascript.

#include "agent/device/notifications.h"

#include <exception>
#include <vector>

#include "agent/async/blocking.h"
#include "agent/base/text.h"
#include "agent/desktop/console_user.h"
#include "agent/device/power_actions.h"
#include "agent/logging/log.h"
#include "agent/logging/log_targets.h"
#include "agent/process/async_runner.h"
#include "platform/console_launcher.h"
#include "platform/system_paths.h"
#include "shared/wire/utf8.h"

namespace jorv::notifications {
namespace {

namespace asio = boost::asio;
using log::kv;

constexpr std::string_view kOsascriptProgram = "/usr/bin/osascript";
// Must stay letter for letter the button label in reboot_prompt_script, because run_dialog
// compares osascript's answer with it; with a differing label a click on that button would count
// as a refusal.
constexpr std::string_view kRestartNow = "Restart now";

// The length of the UTF-8 character that starts at s[i] (valid UTF-8 assumed).
std::size_t char_length(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  // The lead byte tells the length: 0x41 gives 1, 0xC3 gives 2, 0xE2 gives 3 and 0xF0 gives 4. The
  // clamp below keeps the view built from it inside the string.
  const std::size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  return std::min(n, s.size() - i);
}

bool is_control(std::string_view ch) {
  if (ch.size() == 1) return static_cast<unsigned char>(ch[0]) < 0x20 || ch[0] == 0x7F;
  // U+0080..U+009F: C2 80..C2 9F.
  return ch.size() == 2 && static_cast<unsigned char>(ch[0]) == 0xC2 && static_cast<unsigned char>(ch[1]) <= 0x9F;
}

// The system's reason alone when the program could not be started.
std::string start_error(const Error& error, std::string_view program) {
  // An error "spawning /bin/x: No such file" gives "No such file", to which run_dialog adds its
  // own context. Text without that prefix is kept whole.
  const std::string text = error.full();
  const std::string prefix = fmt::format("spawning {}: ", program);
  return text.starts_with(prefix) ? text.substr(prefix.size()) : text;
}

// The console user, looked up on the pool: on a Mac that runs `stat` and `id`.
asio::awaitable<std::optional<ConsoleUser>> find_console_user(async::BlockingPool& pool) {
  co_return co_await async::run_blocking(pool.get_executor(), [] { return console_user_uid(); });
}

asio::awaitable<Result<bool>> run_dialog(const ConsoleUser& user, std::string script, bool reboot_prompt) {
  const std::string context = reboot_prompt ? "launching reboot prompt in the macOS console session"
                                            : "launching osascript in the macOS console session";
  auto osascript = platform::machine_program(kOsascriptProgram);
  if (!osascript) co_return fail(std::move(osascript.error()).context(context));
  std::vector<std::string> args{"-e", std::move(script)};
  auto launch = platform::console_user_launch(user.uid, user.name, *osascript, std::move(args));
  if (!launch) co_return fail(std::move(launch.error()).context(context));
  // No time limit: the person may answer hours later, and nothing holds a thread meanwhile.
  auto out = co_await process::run_output_async(launch->program, launch->args);
  // The prefix to strip is built from launch->program, the program that was spawned here, not from
  // kOsascriptProgram.
  if (!out) co_return fail(Error(start_error(out.error(), launch->program)).context(context));
  // A failed exit becomes an error before any output is read, so it can never count as consent to
  // a restart.
  if (!out->status.success()) co_return fail("osascript exited with {}", out->status.describe());
  // A plain notification yields false whatever osascript printed, which keeps notification_task
  // from restarting the Mac after one.
  if (!reboot_prompt) co_return false;
  // osascript ends its output with a newline; untrimmed, the comparison below would never match.
  const std::string answer(text::trim_white_space(wire::utf8_lossy(out->stdout_text)));
  co_return answer == kRestartNow || answer == "restart";
}

// Discards the result of the send, so notification_task still goes on to the restart when its
// first answer could not be queued.
asio::awaitable<void> send(OutboundSender& tx, AgentMessage message) { (void)co_await tx.send(std::move(message)); }

}  // namespace

// The limit applies before white space is collapsed, so the result can be shorter than the text
// allows: "a", three spaces and "b" with limit 4 is cut to "a" and three spaces, and comes out as
// "a".
std::string chunk_dialog_text(std::string_view text, std::size_t limit) {
  // char_length trusts lead bytes, so the text has to be valid UTF-8 before the loop walks it.
  const std::string valid = wire::utf8_lossy(text);
  std::string cut;
  std::size_t taken = 0;
  // `i` counts bytes and `taken` counts characters, so the cut never falls inside a multi-byte
  // character.
  for (std::size_t i = 0; i < valid.size() && taken < limit; ++taken) {
    const std::string_view ch(valid.data() + i, char_length(valid, i));
    // A space instead of nothing keeps words apart: "a", a newline and "b" become "a b", not "ab".
    cut += is_control(ch) ? std::string_view(" ") : ch;
    i += ch.size();
  }
  std::string out;
  // Leading and trailing white space goes too, so a text of nothing but spaces and control
  // characters comes out empty.
  for (std::string_view word : text::split_white_space(cut)) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

// One pass over the input, so a backslash added before a quote is not doubled again. Going byte by
// byte is enough because no byte of a multi-byte UTF-8 character equals a backslash or a quote.
std::string escape_applescript(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else out += c;
  }
  return out;
}

std::string notification_script(std::string_view message, std::string_view title) {
  return fmt::format("display notification \"{}\" with title \"{}\"", message, title);
}

std::string reboot_prompt_script(std::string_view message, std::string_view title) {
  // "button returned of" makes osascript print just the chosen label, which run_dialog reads. The
  // doubled braces are fmt's escape for the literal braces of an AppleScript list. "Later" is the
  // default button, so pressing Return does not restart the Mac.
  return fmt::format(
      "button returned of (display dialog \"{}\" with title \"{}\" buttons {{\"Later\", \"Restart now\"}} "
      "default button \"Later\" with icon caution)",
      message, title);
}

asio::awaitable<Result<bool>> console_dialog_prompt(DialogRequest request, async::BlockingPool& pool) {
  const std::string title = chunk_dialog_text(request.title, kTitleLimit);
  const std::string message = chunk_dialog_text(request.message, kMessageLimit);
  // Only the body is required; an empty title goes through. The check precedes the user look-up,
  // so a blank request costs no work on the pool.
  if (message.empty()) co_return fail("notification body is empty");
  std::optional<ConsoleUser> user = co_await find_console_user(pool);
  if (!user) co_return fail("no interactive macOS console user");
  // Escaping comes after the cut: the other way round, the limit could split an escape pair and
  // leave a lone backslash before the closing quote.
  std::string script = request.reboot_prompt
                           ? reboot_prompt_script(escape_applescript(message), escape_applescript(title))
                           : notification_script(escape_applescript(message), escape_applescript(title));
  co_return co_await run_dialog(*user, std::move(script), request.reboot_prompt);
}

// The strings, request and sender are taken by value because the detached task outlives its
// caller's variables; `pool` is a reference and must outlive the task.
asio::awaitable<void> notification_task(std::string device_id, std::string command_id, DialogRequest request,
                                        OutboundSender tx, async::BlockingPool& pool) {
  // Saved here because `request` is moved into the prompt, while the result text still depends on
  // it.
  const bool reboot_prompt = request.reboot_prompt;
  agent_msg::UserNotificationResult result{device_id, command_id, false, {}, Envelope::now()};
  bool restart = false;
  try {
    Result<bool> answer = co_await console_dialog_prompt(std::move(request), pool);
    if (!answer) {
      log::warn(kDeviceTarget, "failed to show endpoint user notification", {kv("error", answer.error().full())});
      result.message = answer.error().full();
    } else {
      // False means either "Later" or a plain notification, hence the second test on reboot_prompt
      // for the message.
      restart = *answer;
      result.success = true;
      result.message = restart         ? "User selected Restart now"
                       : reboot_prompt ? "User selected Later"
                                       : "Notification displayed to the interactive user";
    }
  } catch (const std::exception& e) {
    result.message = fmt::format("notification task failed: {}", e.what());
  }
  // Stamped again because the dialog may have been open for hours since the first stamp.
  result.envelope = Envelope::now();
  AgentMessage notified = std::move(result);
  co_await send(tx, std::move(notified));
  if (!restart) co_return;

  // Runs only after the user's answer was handed to the queue, since a restart ends this process.
  Result<Unit> restarted = co_await async::run_blocking(
      pool.get_executor(), [] { return power::perform_power_action(PowerActionKind::Reboot); });
  AgentMessage power_result = agent_msg::PowerActionResult{device_id, PowerActionKind::Reboot, restarted.has_value(),
                                                           restarted ? "ok" : restarted.error().full(), Envelope::now()};
  co_await send(tx, std::move(power_result));
}

}  // namespace jorv::notifications
