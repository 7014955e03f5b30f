#pragma once

// The command line: one struct per subcommand and a pure parser over the argument vector.
// The parser never writes or exits itself; it returns either the parsed command or the outcome
// the process must show (text, stream, exit status), so tests can drive it as a table.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace jorv::cli {

// Path values keep the argument's bytes unchanged; they need not be valid UTF-8.
struct EnrollArgs {
  std::string server;
  std::string code;
  std::optional<std::string> config;
  std::string support_mode = "persistent";
  bool operator==(const EnrollArgs&) const = default;
};
struct RunArgs {
  std::optional<std::string> config;
  bool operator==(const RunArgs&) const = default;
};
struct InstallArgs {
  std::optional<std::string> binary;
  std::optional<std::string> config;
  bool operator==(const InstallArgs&) const = default;
};
struct UninstallArgs {
  bool operator==(const UninstallArgs&) const = default;
};
struct PrintLaunchdaemonPlistArgs {
  bool operator==(const PrintLaunchdaemonPlistArgs&) const = default;
};
struct RemoteHelperArgs {
  std::string connect;
  std::string device_id;
  bool operator==(const RemoteHelperArgs&) const = default;
};
struct PowerHelperArgs {
  std::string action;
  bool operator==(const PowerHelperArgs&) const = default;
};
struct JigglerHelperArgs {
  bool operator==(const JigglerHelperArgs&) const = default;
};
struct MacosDesktopHelperArgs {
  bool operator==(const MacosDesktopHelperArgs&) const = default;
};
struct VersionArgs {
  bool operator==(const VersionArgs&) const = default;
};
struct DiagArgs {
  bool operator==(const DiagArgs&) const = default;
};

using Commands = std::variant<EnrollArgs, RunArgs, InstallArgs, UninstallArgs, PrintLaunchdaemonPlistArgs,
                              RemoteHelperArgs, PowerHelperArgs, JigglerHelperArgs, MacosDesktopHelperArgs,
                              VersionArgs, DiagArgs>;

struct Cli {
  Commands command;
  bool operator==(const Cli&) const = default;
};

// What the process shows instead of running a subcommand: help, version or a usage error.
struct Exit {
  int status = 0;      // 0 help/version, 2 usage error or empty command line
  bool to_stderr = false;
  std::string text;    // written as is; ends with a newline
  bool operator==(const Exit&) const = default;
};

using ParseOutcome = std::variant<Cli, Exit>;

// `args` is the whole argument vector, program name first.
ParseOutcome parse(std::span<const std::string> args);

// The subcommand's name as written on the command line ("enroll", "remote-helper", ...).
std::string_view command_name(const Commands& command);

}  // namespace jorv::cli
