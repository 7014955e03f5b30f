#pragma once

// Talking to the person at the Mac: a notification, or a dialog asking whether the Mac may restart
// now, shown through AppleScript inside the console user's own session and as that user. After
// "Restart now" the Mac restarts.
//
// Threading: `notification_task` is a detached task on the agent's runtime. A dialog may stay open
// for hours, so it is awaited through its exit descriptor and pipes, never on a pool thread; only
// the brief console-user look-up and the restart command use the blocking pool. Several dialogs
// may be open at once; they share nothing.
//
// The texts reach AppleScript inside string literals: `chunk_dialog_text` removes control
// characters and `escape_applescript` doubles backslashes before it escapes quotes, so no text can
// end the literal; the whole script is one argument of osascript, never passed through a shell.

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "agent/async/blocking_pool.h"
#include "agent/async/outbound_sender.h"
#include "shared/error.h"

namespace jorv::notifications {

inline constexpr std::string_view kDefaultTitle = "Jorv notification";
inline constexpr std::size_t kTitleLimit = 80;
inline constexpr std::size_t kMessageLimit = 500;

struct DialogRequest {
  std::string title;
  std::string message;
  bool reboot_prompt = false;
};

// At most `limit` characters of `text`, control characters (U+0000..U+001F, U+007F..U+009F) made
// spaces, then white space collapsed to single spaces between words. Invalid UTF-8 is replaced
// first.
std::string chunk_dialog_text(std::string_view text, std::size_t limit);

// For an AppleScript string literal: every backslash doubled, then every double quote escaped.
std::string escape_applescript(std::string_view text);

// The scripts, from texts already cleaned and escaped.
std::string notification_script(std::string_view message, std::string_view title);
std::string reboot_prompt_script(std::string_view message, std::string_view title);

// Shows the dialog and waits for it; true when the user chose to restart now (never for a plain
// notification). Errors: "notification body is empty", "no interactive macOS console user",
// "launching osascript in the macOS console session: ..." / "launching reboot prompt in the macOS
// console session: ...", "osascript exited with {status}".
boost::asio::awaitable<Result<bool>> console_dialog_prompt(DialogRequest request, async::BlockingPool& pool);

// Shows the dialog, answers with UserNotificationResult and, after "Restart now", restarts the Mac
// and answers with PowerActionResult (reboot). A closed queue drops a message.
boost::asio::awaitable<void> notification_task(std::string device_id, std::string command_id, DialogRequest request,
                                               OutboundSender tx, async::BlockingPool& pool);

}  // namespace jorv::notifications
