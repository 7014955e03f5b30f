// The command-line parser: the option table of each subcommand, help and version texts, and the
// error and hint wording.

#include "agent/app/cli.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "agent/base/version.h"
#include "shared/wire/utf8.h"

namespace jorv::cli {
namespace {

constexpr std::string_view kProgram = "jorv-agent";
constexpr std::string_view kAbout = "Jorv endpoint agent";
constexpr std::string_view kHint = "For more information, try '--help'.";
constexpr std::string_view kHelpHelp = "Print help";
constexpr std::string_view kVersionHelp = "Print version";
constexpr std::string_view kHelpCommandHelp = "Print this message or the help of the given subcommand(s)";

// The enumerator's position is the index into the value array that parse_command() fills and
// build() empties. Both spell that array's size as 8, so another enumerator means raising both
// sizes.
enum class Slot { Server, Code, Config, SupportMode, Binary, Connect, DeviceId, Action };

struct OptionSpec {
  std::string_view name;
  std::string_view value_name;
  bool required;
  bool is_path;  // accepts any bytes
  // Help text only: command_help() prints it as "[default: ...]", and the parser never stores it.
  // The value a command really gets when the option is absent comes from its argument struct, so
  // the two must be changed together.
  std::string_view default_value;
  std::string_view help;
  Slot slot;
};

struct CommandSpec {
  std::string_view name;
  // Leaves the command out of the listing in root_help(). It still parses, and its own `--help`
  // still works.
  bool hidden;
  std::string_view help;
  std::vector<OptionSpec> options;
};

constexpr std::string_view kConfigHelp = "Override the config file path (defaults to platform standard)";

// Every command and option with its texts, in the order of the help listing.
const std::vector<CommandSpec>& command_table() {
  // Built on the first call and unchanged from then on, which is what lets find_command() hand out
  // pointers into it and lets those pointers stay valid.
  static const std::vector<CommandSpec> table = {
      {"enroll", false, "Enroll this device with the server using a one-shot code",
       {{"server", "SERVER", true, false, "", "Base URL of the Jorv server (e.g. https://jorv.example.com)", Slot::Server},
        {"code", "CODE", true, false, "", "Enrollment code from the portal", Slot::Code},
        {"config", "CONFIG", false, true, "", kConfigHelp, Slot::Config},
        {"support-mode", "SUPPORT_MODE", false, false, "persistent",
         "Support lifecycle mode: \"persistent\" (default) or \"ad_hoc\". Ad-hoc agents self-uninstall after the "
         "first support session ends. Stamped into installers/scripts by the portal's support-code download path",
         Slot::SupportMode}}},
      {"run", false, "Run the agent (foreground service)", {{"config", "CONFIG", false, true, "", kConfigHelp, Slot::Config}}},
      {"install", false, "Install Jorv as a macOS LaunchDaemon (requires root)",
       {{"binary", "BINARY", false, true, "",
         "Path to the jorv-agent binary to install (defaults to the currently-running executable)", Slot::Binary},
        {"config", "CONFIG", false, true, "",
         "Config file path to pass to `run` via the LaunchDaemon plist (defaults to the platform-standard path)",
         Slot::Config}}},
      {"uninstall", false, "Uninstall the macOS LaunchDaemon (requires root)", {}},
      {"print-launchdaemon-plist", true,
       "Print the LaunchDaemon plist for the .app bundle binary to stdout. Internal use only — "
       "`packaging/macos/build-pkg` calls this so the .pkg's staged plist always matches "
       "`platform::macos::launchdaemon_plist()` instead of a second copy of the template drifting in a shell script",
       {}},
      {"remote-helper", true,
       "Serve one remote-desktop session for the service process. Spawned by the agent into the user's console "
       "session; connects back over loopback. Internal use only",
       {{"connect", "CONNECT", true, false, "", "Loopback address of the service's listener (127.0.0.1:<port>)",
         Slot::Connect},
        {"device-id", "DEVICE_ID", true, false, "", "Device id to stamp on outgoing protocol messages", Slot::DeviceId}}},
      {"power-helper", true,
       "Run a single power action (lock or sas) on the interactive desktop. Spawned by the service into the user's "
       "console session, since `LockWorkStation`/`SendSAS` from a session-0 service have no visible effect on the "
       "user's screen. Internal use only",
       {{"action", "ACTION", true, false, "", "\"lock\" or \"sas\"", Slot::Action}}},
      {"jiggler-helper", true,
       "Keep the console session's input-idle timer reset for the mouse jiggler. Long-lived: spawned by the "
       "session-0 service into the interactive session, because SendInput from session 0 never reaches the user's "
       "desktop (the same isolation that routes remote-desktop input through console-session helpers). Internal "
       "use only",
       {}},
      {"macos-desktop-helper", true,
       "Run as the per-user macOS desktop helper. Spawned by the root LaunchDaemon (via `launchctl asuser <uid>`) "
       "into the console user's GUI bootstrap session, where Screen Recording / Accessibility / Input Monitoring "
       "TCC grants actually apply — the daemon itself runs as root and can never hold them. Internal use only",
       {}},
      {"version", false, "Print version and exit", {}},
      {"diag", false,
       "Print a JSON diagnostic snapshot (service status, PIDs, config, recent log lines) for pasting into support "
       "requests",
       {}},
  };
  return table;
}

// Exact, case-sensitive match that also finds hidden commands. "help" is not in the table and
// gives null here, so parse() has to deal with it first.
const CommandSpec* find_command(std::string_view name) {
  for (const CommandSpec& c : command_table()) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

std::string option_display(const OptionSpec& o) { return fmt::format("--{} <{}>", o.name, o.value_name); }

// A null command gives the program-wide form. Otherwise the required options are spelled out and
// the optional ones are folded into [OPTIONS]: enroll gives "jorv-agent enroll [OPTIONS] --server
// <SERVER> --code <CODE>", while power-helper, whose one option is required, gets no [OPTIONS].
std::string usage_line(const CommandSpec* cmd) {
  if (!cmd) return fmt::format("{} <COMMAND>", kProgram);
  std::string out = fmt::format("{} {}", kProgram, cmd->name);
  const bool has_optional = std::any_of(cmd->options.begin(), cmd->options.end(), [](auto& o) { return !o.required; });
  if (has_optional) out += " [OPTIONS]";
  for (const OptionSpec& o : cmd->options) {
    if (o.required) out += " " + option_display(o);
  }
  return out;
}

// Two-column listing: items indented by two, descriptions aligned two columns after the widest item.
void append_listing(std::string& out, const std::vector<std::pair<std::string, std::string>>& rows) {
  std::size_t width = 0;
  for (const auto& r : rows) width = std::max(width, r.first.size());
  for (const auto& r : rows) {
    out += "  ";
    out += r.first;
    // The subtraction cannot wrap, because width is the largest size among these same rows. In the
    // command listing the widest name is "uninstall" with 9 characters, so "run" is followed by 9
    // - 3 + 2 = 8 spaces. Sizes are bytes, which equal columns only for ASCII items.
    out.append(width - r.first.size() + 2, ' ');
    out += r.second;
    out += '\n';
  }
}

std::string root_help() {
  std::string out = fmt::format("{}\n\nUsage: {}\n\nCommands:\n", kAbout, usage_line(nullptr));
  std::vector<std::pair<std::string, std::string>> rows;
  for (const CommandSpec& c : command_table()) {
    if (!c.hidden) rows.emplace_back(std::string(c.name), std::string(c.help));
  }
  // Added by hand because `help` has no table entry; parse() handles it directly.
  rows.emplace_back("help", std::string(kHelpCommandHelp));
  append_listing(out, rows);
  out += "\nOptions:\n";
  append_listing(out, {{"-h, --help", std::string(kHelpHelp)}, {"-V, --version", std::string(kVersionHelp)}});
  return out;
}

std::string command_help(const CommandSpec& cmd) {
  std::string out = fmt::format("{}\n\nUsage: {}\n\nOptions:\n", cmd.help, usage_line(&cmd));
  std::vector<std::pair<std::string, std::string>> rows;
  for (const OptionSpec& o : cmd.options) {
    std::string help(o.help);
    if (!o.default_value.empty()) help += fmt::format(" [default: {}]", o.default_value);
    // The four spaces are as wide as "-h, ", so the long option names line up under "--help" in
    // the last row.
    rows.emplace_back("    " + option_display(o), std::move(help));
  }
  rows.emplace_back("-h, --help", std::string(kHelpHelp));
  append_listing(out, rows);
  return out;
}

// Shared form of most refusals: status 2 on the error stream. A null command shows the
// program-wide usage line, which suits errors found before a subcommand is known.
Exit usage_error(std::string_view message, const CommandSpec* cmd) {
  return Exit{2, true, fmt::format("error: {}\n\nUsage: {}\n\n{}\n", message, usage_line(cmd), kHint)};
}

Exit help_exit(std::string text) { return Exit{0, false, std::move(text)}; }

// Arguments can hold any bytes, so they are made valid UTF-8 before they are quoted in a message.
std::string shown(std::string_view arg) { return wire::utf8_lossy(arg); }

constexpr std::string_view kInvalidUtf8 = "invalid UTF-8 was detected in one or more arguments";

// Receives what follows the word `help`. The count is tested before the name is looked up, so
// `help nosuch extra` complains about "extra" and not about "nosuch".
ParseOutcome parse_help_command(std::span<const std::string> rest) {
  if (rest.empty()) return help_exit(root_help());
  if (rest.size() > 1) return usage_error(fmt::format("unexpected argument '{}' found", shown(rest[1])), nullptr);
  if (rest[0] == "help") return help_exit(root_help());
  const CommandSpec* cmd = find_command(rest[0]);
  if (!cmd) return usage_error(fmt::format("unrecognized subcommand '{}'", shown(rest[0])), nullptr);
  return help_exit(command_help(*cmd));
}

// Turns the collected values into the variant alternative for the command. It relies on
// parse_command() having checked that the required options are present. Values are moved out, so a
// slot can be taken only once.
ParseOutcome build(const CommandSpec& cmd, std::array<std::optional<std::string>, 8>& values) {
  auto take = [&](Slot s) { return std::move(values[static_cast<std::size_t>(s)]); };
  // The empty fallback is not reached by way of parse_command(), since the slots read through this
  // helper belong to required options.
  auto take_text = [&](Slot s) { return take(s).value_or(std::string()); };
  const std::string_view n = cmd.name;
  Commands command;
  if (n == "enroll") {
    EnrollArgs a;
    a.server = take_text(Slot::Server);
    a.code = take_text(Slot::Code);
    a.config = take(Slot::Config);
    // Assigned only when the option was given; otherwise the struct's own "persistent" stays.
    if (auto mode = take(Slot::SupportMode)) a.support_mode = std::move(*mode);
    command = std::move(a);
  } else if (n == "run") {
    command = RunArgs{take(Slot::Config)};
  } else if (n == "install") {
    InstallArgs a;
    a.binary = take(Slot::Binary);
    a.config = take(Slot::Config);
    command = std::move(a);
  } else if (n == "uninstall") {
    command = UninstallArgs{};
  } else if (n == "print-launchdaemon-plist") {
    command = PrintLaunchdaemonPlistArgs{};
  } else if (n == "remote-helper") {
    command = RemoteHelperArgs{take_text(Slot::Connect), take_text(Slot::DeviceId)};
  } else if (n == "power-helper") {
    command = PowerHelperArgs{take_text(Slot::Action)};
  } else if (n == "jiggler-helper") {
    command = JigglerHelperArgs{};
  } else if (n == "macos-desktop-helper") {
    command = MacosDesktopHelperArgs{};
  } else if (n == "version") {
    command = VersionArgs{};
  } else {
    // The last branch catches each name not tested above, not just "diag". A new table entry
    // without its own branch would therefore run as diag.
    command = DiagArgs{};
  }
  return Cli{std::move(command)};
}

// Reads the arguments after the subcommand name from left to right and stops at the first error.
// Required options are checked only after the loop, so a bad argument is reported ahead of a
// missing one.
ParseOutcome parse_command(const CommandSpec& cmd, std::span<const std::string> rest) {
  std::array<std::optional<std::string>, 8> values;
  bool options_ended = false;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const std::string& arg = rest[i];
    // Help wins over whatever comes later and over missing required options, but not over an
    // earlier error: `run --bogus --help` reports "--bogus".
    if (!options_ended && (arg == "-h" || arg == "--help")) return help_exit(command_help(cmd));
    if (!options_ended && arg == "--") {
      // After "--" the remaining arguments count as positional, and those are refused. `run --`
      // alone is therefore accepted, while `run -- --config` is not.
      options_ended = true;
      continue;
    }
    // No subcommand takes positional arguments or short options.
    if (options_ended || !arg.starts_with("--")) {
      return usage_error(fmt::format("unexpected argument '{}' found", shown(arg)), &cmd);
    }
    const std::string_view body = std::string_view(arg).substr(2);
    const auto eq = body.find('=');
    // The first '=' splits name from value, so `--config=a=b` gives the name "config" and the
    // value "a=b". Without '=' the position is npos and substr() keeps the whole body.
    const std::string_view name = body.substr(0, eq);
    const auto opt = std::find_if(cmd.options.begin(), cmd.options.end(), [&](auto& o) { return o.name == name; });
    if (opt == cmd.options.end()) {
      // The position counts from after the two dashes, so adding 2 turns it into a length in the
      // full argument: for `--foo=1` it is 3, and the first 5 characters give "--foo". The value
      // is left out of the message.
      const std::string_view head = eq == std::string_view::npos ? std::string_view(arg) : std::string_view(arg).substr(0, eq + 2);
      return usage_error(fmt::format("unexpected argument '{}' found", shown(head)), &cmd);
    }
    std::string value;
    if (eq != std::string_view::npos) {
      // This form takes the text as it is: `--config=` yields an empty value, and `--code=-x` is
      // the way to pass a value that begins with a dash.
      value = std::string(body.substr(eq + 1));
    } else if (i + 1 < rest.size() && !(rest[i + 1].size() > 1 && rest[i + 1][0] == '-')) {
      // The increment consumes the value, so the loop does not read it again as an argument.
      value = rest[++i];
    } else {
      // Built directly instead of through usage_error() because this message carries no usage
      // line.
      return Exit{2, true,
                  fmt::format("error: a value is required for '{}' but none was supplied\n\n{}\n",
                              option_display(*opt), kHint)};
    }
    auto& slot = values[static_cast<std::size_t>(opt->slot)];
    // Tested once the value has been read, so `--code a --code` reports the missing value and not
    // the repetition. An option given empty counts as given, because the optional is set.
    if (slot) {
      return usage_error(fmt::format("the argument '{}' cannot be used multiple times", option_display(*opt)), &cmd);
    }
    if (!opt->is_path && !wire::is_valid_utf8(value)) return usage_error(kInvalidUtf8, &cmd);
    slot = std::move(value);
  }
  std::string missing;
  // Gathers the missing options first so that one message names them all, each on its own line: a
  // bare `enroll` lists both --server and --code.
  for (const OptionSpec& o : cmd.options) {
    if (o.required && !values[static_cast<std::size_t>(o.slot)]) missing += "\n  " + option_display(o);
  }
  if (!missing.empty()) {
    return usage_error(fmt::format("the following required arguments were not provided:{}", missing), &cmd);
  }
  return build(cmd, values);
}

}  // namespace

ParseOutcome parse(std::span<const std::string> args) {
  // An empty command line shows the same text as `--help`, but on the error stream and with status
  // 2. Handling sizes 0 and 1 here makes args[1] and subspan(2) valid below; with exactly two
  // arguments the subspan is empty.
  if (args.size() <= 1) return Exit{2, true, root_help()};
  const std::string& first = args[1];
  if (first == "-h" || first == "--help") return help_exit(root_help());
  if (first == "-V" || first == "--version") return help_exit(fmt::format("{} {}\n", kProgram, kAgentVersion));
  // A lone "-" passes this test and is then reported as an unrecognized subcommand.
  if (first.starts_with("-") && first != "-") {
    return usage_error(fmt::format("unexpected argument '{}' found", shown(first)), nullptr);
  }
  if (first == "help") return parse_help_command(args.subspan(2));
  const CommandSpec* cmd = find_command(first);
  if (!cmd) return usage_error(fmt::format("unrecognized subcommand '{}'", shown(first)), nullptr);
  return parse_command(*cmd, args.subspan(2));
}

// Indexed by the variant's alternative, so the order here must follow that of Commands exactly. A
// new alternative needs its name at the same position, spelled as in the command table.
std::string_view command_name(const Commands& command) {
  static constexpr std::array<std::string_view, 11> kNames = {
      "enroll", "run", "install", "uninstall", "print-launchdaemon-plist", "remote-helper", "power-helper",
      "jiggler-helper", "macos-desktop-helper", "version", "diag"};
  return kNames[command.index()];
}

}  // namespace jorv::cli
