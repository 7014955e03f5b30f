#include "agent/app/cli.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace jorv::cli {
namespace {

std::vector<std::string> argv_of(std::initializer_list<std::string> rest) {
  std::vector<std::string> v{"jorv-agent"};
  v.insert(v.end(), rest.begin(), rest.end());
  return v;
}

std::string first_line(const std::string& s) { return s.substr(0, s.find('\n')); }

struct ParsedCase {
  std::vector<std::string> args;
  Commands expected;
};

TEST(CommandLine, AcceptedCommandLinesGiveTheirValues) {
  const std::string bad_utf8_path = "/tmp/\xff\xfe.toml";
  const std::vector<ParsedCase> cases = {
      {argv_of({"enroll", "--server", "https://s", "--code", "C1"}), EnrollArgs{"https://s", "C1", std::nullopt, "persistent"}},
      {argv_of({"enroll", "--code=C1", "--support-mode", "whatever", "--server=https://s", "--config", "/c.toml"}),
       EnrollArgs{"https://s", "C1", "/c.toml", "whatever"}},
      {argv_of({"enroll", "--server", "s", "--code", "remote-helper"}), EnrollArgs{"s", "remote-helper", std::nullopt, "persistent"}},
      {argv_of({"run"}), RunArgs{}},
      {argv_of({"run", "--config", bad_utf8_path}), RunArgs{bad_utf8_path}},
      {argv_of({"install", "--config=/etc/x.toml"}), InstallArgs{std::nullopt, "/etc/x.toml"}},
      {argv_of({"install", "--config", "/etc/x.toml"}), InstallArgs{std::nullopt, "/etc/x.toml"}},
      {argv_of({"install", "--binary", "/b", "--config", "/c"}), InstallArgs{"/b", "/c"}},
      {argv_of({"install", "--config="}), InstallArgs{std::nullopt, ""}},
      {argv_of({"uninstall"}), UninstallArgs{}},
      {argv_of({"print-launchdaemon-plist"}), PrintLaunchdaemonPlistArgs{}},
      {argv_of({"remote-helper", "--device-id", "d1", "--connect", "127.0.0.1:5000"}), RemoteHelperArgs{"127.0.0.1:5000", "d1"}},
      {argv_of({"power-helper", "--action", "LOCK"}), PowerHelperArgs{"LOCK"}},
      {argv_of({"jiggler-helper"}), JigglerHelperArgs{}},
      {argv_of({"macos-desktop-helper"}), MacosDesktopHelperArgs{}},
      {argv_of({"version"}), VersionArgs{}},
      {argv_of({"diag"}), DiagArgs{}},
  };
  for (const auto& c : cases) {
    const auto outcome = parse(c.args);
    const auto* cli = std::get_if<Cli>(&outcome);
    ASSERT_NE(cli, nullptr) << c.args[1] << ": " << std::get<Exit>(outcome).text;
    EXPECT_EQ(cli->command, c.expected) << c.args[1];
    EXPECT_EQ(command_name(cli->command), c.args[1]);
  }
}

struct ExitCase {
  std::vector<std::string> args;
  int status;
  bool to_stderr;
  std::string first_line;
};

TEST(CommandLine, HelpVersionAndUsageErrorsEndTheProcess) {
  const std::vector<ExitCase> cases = {
      {argv_of({}), 2, true, "Jorv endpoint agent"},
      {argv_of({"--version"}), 0, false, "jorv-agent 0.1.0"},
      {argv_of({"-V"}), 0, false, "jorv-agent 0.1.0"},
      {argv_of({"--help"}), 0, false, "Jorv endpoint agent"},
      {argv_of({"-h"}), 0, false, "Jorv endpoint agent"},
      {argv_of({"help"}), 0, false, "Jorv endpoint agent"},
      {argv_of({"help", "enroll"}), 0, false, "Enroll this device with the server using a one-shot code"},
      {argv_of({"help", "remote-helper"}), 0, false,
       "Serve one remote-desktop session for the service process. Spawned by the agent into the user's console "
       "session; connects back over loopback. Internal use only"},
      {argv_of({"help", "nope"}), 2, true, "error: unrecognized subcommand 'nope'"},
      {argv_of({"enroll", "--help"}), 0, false, "Enroll this device with the server using a one-shot code"},
      {argv_of({"diag", "-h"}), 0, false,
       "Print a JSON diagnostic snapshot (service status, PIDs, config, recent log lines) for pasting into support requests"},
      {argv_of({"enroll", "--server", "s"}), 2, true, "error: the following required arguments were not provided:"},
      {argv_of({"remote-helper", "--connect", "127.0.0.1:5000"}), 2, true,
       "error: the following required arguments were not provided:"},
      {argv_of({"power-helper", "--action", "lock", "--action", "sas"}), 2, true,
       "error: the argument '--action <ACTION>' cannot be used multiple times"},
      {argv_of({"version", "extra"}), 2, true, "error: unexpected argument 'extra' found"},
      {argv_of({"run", "--bogus"}), 2, true, "error: unexpected argument '--bogus' found"},
      {argv_of({"run", "-c", "x"}), 2, true, "error: unexpected argument '-c' found"},
      {argv_of({"run", "--config"}), 2, true, "error: a value is required for '--config <CONFIG>' but none was supplied"},
      {argv_of({"Run"}), 2, true, "error: unrecognized subcommand 'Run'"},
      {argv_of({"ru"}), 2, true, "error: unrecognized subcommand 'ru'"},
      {argv_of({"--bogus"}), 2, true, "error: unexpected argument '--bogus' found"},
      {argv_of({"power-helper", "--action", "\xff"}), 2, true,
       "error: invalid UTF-8 was detected in one or more arguments"},
  };
  for (const auto& c : cases) {
    const auto outcome = parse(c.args);
    const auto* exit = std::get_if<Exit>(&outcome);
    ASSERT_NE(exit, nullptr) << (c.args.size() > 1 ? c.args[1] : "<empty>");
    EXPECT_EQ(exit->status, c.status) << exit->text;
    EXPECT_EQ(exit->to_stderr, c.to_stderr) << exit->text;
    EXPECT_EQ(first_line(exit->text), c.first_line);
    EXPECT_EQ(exit->text.back(), '\n');
  }
}

TEST(CommandLine, UsageErrorsCarryTheUsageOfTheirSubcommandAndAHint) {
  const auto outcome = parse(argv_of({"enroll", "--code", "x"}));
  EXPECT_EQ(std::get<Exit>(outcome).text,
            "error: the following required arguments were not provided:\n"
            "  --server <SERVER>\n"
            "\n"
            "Usage: jorv-agent enroll [OPTIONS] --server <SERVER> --code <CODE>\n"
            "\n"
            "For more information, try '--help'.\n");
}

TEST(CommandLine, RootHelpListsOnlyTheVisibleSubcommands) {
  const auto outcome = parse(argv_of({"--help"}));
  const std::string& help = std::get<Exit>(outcome).text;
  for (const char* shown : {"\n  enroll ", "\n  run ", "\n  install ", "\n  uninstall ", "\n  version ", "\n  diag ",
                            "\n  help ", "-h, --help", "-V, --version", "Usage: jorv-agent <COMMAND>"}) {
    EXPECT_NE(help.find(shown), std::string::npos) << shown;
  }
  for (const char* hidden :
       {"print-launchdaemon-plist", "remote-helper", "power-helper", "jiggler-helper", "macos-desktop-helper"}) {
    EXPECT_EQ(help.find(hidden), std::string::npos) << hidden;
  }
}

TEST(CommandLine, SubcommandHelpShowsValueNamesAndDefaults) {
  const std::string help = std::get<Exit>(parse(argv_of({"help", "enroll"}))).text;
  EXPECT_NE(help.find("      --support-mode <SUPPORT_MODE>  Support lifecycle mode: \"persistent\" (default) or "
                      "\"ad_hoc\"."),
            std::string::npos);
  EXPECT_NE(help.find("[default: persistent]\n"), std::string::npos);
  const std::string power = std::get<Exit>(parse(argv_of({"power-helper", "--help"}))).text;
  EXPECT_NE(power.find("--action <ACTION>  \"lock\" or \"sas\"\n"), std::string::npos) << power;
}

}  // namespace
}  // namespace jorv::cli
