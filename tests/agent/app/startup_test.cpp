// The executable as a whole: command-line statuses and streams, the start-up order, the subcommand
// reports and diagnostics, run as real child processes.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "agent/app/diag.h"
#include "agent/process/command_runner.h"
#include "tests/agent/support/temp_dir.h"

namespace jorv {
namespace {

using Args = std::vector<std::string>;

CommandOutput run_agent(const Args& args, std::vector<std::pair<std::string, std::string>> env = {}) {
  RunOptions options;
  options.env_set = std::move(env);
  options.env_set.emplace_back("NO_COLOR", "1");
  auto r = run_output(JORV_AGENT_BINARY, args, options);
  EXPECT_TRUE(r) << r.error().full();
  return r ? *r : CommandOutput{};
}

TEST(AgentProcess, StatusesAndStreamsOfTheCommandLine) {
  struct Case {
    Args args;
    int status;
    std::string out;  // expected prefix of stdout
    std::string err;  // expected prefix of stderr
  };
  const std::vector<Case> cases = {
      {{}, 2, "", "Jorv endpoint agent\n"},
      {{"version"}, 0, "jorv-agent 0.1.0\n", ""},
      {{"--version"}, 0, "jorv-agent 0.1.0\n", ""},
      {{"help"}, 0, "Jorv endpoint agent\n", ""},
      {{"enroll", "--server", "s"}, 2, "", "error: the following required arguments were not provided:\n"},
      {{"power-helper", "--action", "LOCK"}, 1, "", "Error: unsupported power-helper action: LOCK\n"},
      {{"power-helper", "--action", "sas"}, 1, "", "Error: Ctrl+Alt+Del has no macOS equivalent\n"},
      {{"power-helper", "--action", "lock"}, 1, "", "Error: the lock power action"},
      {{"uninstall"}, 1, "", "Error: uninstalling the LaunchDaemon (`uninstall`) is not built yet\n"},
      {{"run", "--config", "/nonexistent/\xff/agent.toml"}, 1, "", "Error: loading config from /nonexistent/"},
  };
  for (const auto& c : cases) {
    const auto r = run_agent(c.args);
    const std::string name = c.args.empty() ? "<none>" : c.args[0];
    EXPECT_EQ(r.status, (ExitStatus{true, c.status, 0})) << name << "\n" << r.stderr_text;
    EXPECT_TRUE(r.stdout_text.starts_with(c.out)) << name << "\n" << r.stdout_text;
    EXPECT_TRUE(r.stderr_text.starts_with(c.err)) << name << "\n" << r.stderr_text;
    if (c.out.empty()) {
      EXPECT_EQ(r.stdout_text, "") << name;
    }
  }
}

// A configuration `run` can load as an ordinary user: a private directory, a private file.
std::string write_config(const testing::TempDir& dir, const std::string& log_filter) {
  const std::string conf_dir = dir.file("conf");
  ::mkdir(conf_dir.c_str(), 0700);
  const std::string path = conf_dir + "/agent.toml";
  std::ofstream(path) << "server_url = \"https://jorv.example.com\"\n"
                         "device_id = \"dev-1\"\n"
                         "device_token = \"tok-secret\"\n"
                         "agent_version = \"0.1.0\"\n"
                         "log_filter = \""
                      << log_filter << "\"\n";
  ::chmod(path.c_str(), 0600);
  return path;
}

TEST(AgentProcess, LogFilterComesFromTheEnvironmentBeforeTheConfiguration) {
  testing::TempDir dir;
  const std::string config = write_config(dir, "debug");
  const std::pair<std::string, std::string> keychain{"JORV_KEYCHAIN_DIR", dir.file("keychain")};
  const std::string debug_line = "DEBUG running subcommand subcommand=\"run\"";
  struct Case {
    std::optional<std::string> env_filter;
    bool debug_shown;
  };
  const Case cases[] = {
      {std::nullopt, true}, {"info", false}, {"", true}, {"no such level=x=y", true}, {"jorv_agent::main=debug", true}};
  // `run` serves until it is stopped. It is stopped once its first lines are out: the debug line, or
  // the first retry warning that follows it, whichever the filter lets through (30 s at most, for a
  // loaded machine); it must still be running then.
  const std::string watch =
      "out=$1; shift; \"$@\" >\"$out\" 2>&1 & pid=$!\n"
      "for i in $(seq 600); do grep -qE 'running subcommand|agent run failed' \"$out\" && break\n"
      "  kill -0 $pid 2>/dev/null || break; sleep 0.05; done\n"
      "kill -0 $pid 2>/dev/null; alive=$?; kill $pid 2>/dev/null; wait $pid; cat \"$out\"; exit $alive\n";
  for (const auto& c : cases) {
    RunOptions options;
    options.env_set = {keychain, {"NO_COLOR", "1"}};
    if (c.env_filter) options.env_set.emplace_back("JORV_LOG", *c.env_filter);
    // With no filter of its own the child must not inherit one from the test's environment.
    Args args = {"-c", watch, "watch", dir.file("out"), "env", "-u", "JORV_LOG", JORV_AGENT_BINARY, "run", "--config", config};
    if (c.env_filter) args.erase(args.begin() + 5, args.begin() + 7);
    auto r = run_output("bash", args, options);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status.code, 0) << "the agent ended by itself\n" << r->stdout_text << r->stderr_text;
    EXPECT_EQ(r->stdout_text.find(debug_line) != std::string::npos, c.debug_shown)
        << (c.env_filter ? *c.env_filter : "<unset>") << "\n" << r->stdout_text << r->stderr_text;
  }
  // Other subcommands never read the configuration for the filter.
  const auto diag = run_agent({"diag"}, {keychain});
  EXPECT_EQ(diag.stdout_text.find("DEBUG"), std::string::npos);
}

TEST(AgentProcess, ConsoleLinesCarryNoTargetAndNoColoursWithNoColor) {
  const auto r = run_agent({"version"}, {{"JORV_LOG", "debug"}});
  EXPECT_NE(r.stdout_text.find("Z DEBUG running subcommand subcommand=\"version\"\n"), std::string::npos)
      << r.stdout_text;
  EXPECT_EQ(r.stdout_text.find('\x1b'), std::string::npos);
  EXPECT_EQ(r.stdout_text.find("jorv_agent::"), std::string::npos);
  EXPECT_TRUE(r.stdout_text.ends_with("jorv-agent 0.1.0\n"));
}

TEST(AgentProcess, DiagPrintsItsSnapshot) {
  const auto r = run_agent({"diag"}, {{"USER", "root"}});
  EXPECT_EQ(r.status.code, 0);
  EXPECT_TRUE(r.stdout_text.starts_with("{\n  \"agent_log_tail\": ")) << r.stdout_text;
  EXPECT_TRUE(r.stdout_text.ends_with("\n}\n"));
  EXPECT_NE(r.stdout_text.find("\n  \"is_elevated\": true,\n"), std::string::npos);
  EXPECT_NE(r.stdout_text.find("\n  \"config_path\": \"/Library/Application Support/jorv/agent.toml\",\n"),
            std::string::npos) << r.stdout_text;
}

TEST(Diag, DocumentFromGivenFacts) {
  testing::TempDir dir;
  DiagInputs in;
  in.config_path = dir.file("agent.toml");
  in.log_tail_path = dir.file("agent.log");
  in.host_name = "mac\xff";
  in.os_version = "14.5";
  in.user = "alice";
  in.load_config = [](std::string_view) -> Result<AgentConfig> {
    AgentConfig c;
    c.server_url = "https://s";
    c.device_id = "d1";
    c.device_token = SecretString("never-shown");
    c.agent_version = "0.1.0";
    return c;
  };
  std::ofstream(in.log_tail_path) << "a\r\nb\n";
  const std::string doc = render_diag(in);
  EXPECT_EQ(doc,
            "{\n"
            "  \"agent_log_tail\": [\n    \"a\",\n    \"b\"\n  ],\n"
            "  \"agent_version\": \"0.1.0\",\n"
            "  \"build_id\": \"0.600\",\n"
            "  \"config\": {\n"
            "    \"agent_version\": \"0.1.0\",\n"
            "    \"device_id\": \"d1\",\n"
            "    \"device_token\": \"<redacted>\",\n"
            "    \"server_url\": \"https://s\"\n"
            "  },\n"
            "  \"config_path\": \"" + in.config_path + "\",\n"
            "  \"config_present\": true,\n"
            "  \"hostname\": \"mac\xef\xbf\xbd\",\n"
            "  \"is_elevated\": false,\n"
            "  \"jorv_agent_pids\": [],\n"
            "  \"os_version\": \"14.5\",\n"
            "  \"service\": {\n    \"note\": \"service status is only tracked on Windows\"\n  },\n"
            "  \"service_install_path\": \"C:\\\\Program Files\\\\Jorv\\\\jorv-agent.exe\"\n"
            "}\n");

  in.load_config = [](std::string_view) -> Result<AgentConfig> {
    return fail(Error("No such file or directory (os error 2)").context("reading agent config"));
  };
  in.host_name.reset();
  in.os_version.reset();
  const std::string failed = render_diag(in);
  EXPECT_NE(failed.find("\"config\": {\n    \"error\": \"reading agent config: No such file or directory (os error 2)\"\n  }"),
            std::string::npos) << failed;
  EXPECT_NE(failed.find("\"config_present\": false"), std::string::npos);
  EXPECT_NE(failed.find("\"hostname\": \"unknown\""), std::string::npos);
  EXPECT_NE(failed.find("\"os_version\": \"unknown\""), std::string::npos);
}

TEST(Diag, LogTailIsBoundedAndStrict) {
  testing::TempDir dir;
  const std::string path = dir.file("agent.log");
  {
    std::ofstream out(path);
    for (int i = 1; i <= 120; ++i) out << "line " << i << "\n";
  }
  const auto tail = read_log_tail(path);
  ASSERT_EQ(tail.size(), 50u);
  EXPECT_EQ(tail.front(), "line 71");
  EXPECT_EQ(tail.back(), "line 120");
  EXPECT_EQ(read_log_tail(path, 50, 20), (std::vector<std::string>{"line 119", "line 120"}));

  std::ofstream(dir.file("bad.log")) << "ok\n\xff\n";
  EXPECT_TRUE(read_log_tail(dir.file("bad.log")).empty());
  EXPECT_TRUE(read_log_tail(dir.file("missing.log")).empty());
  EXPECT_TRUE(read_log_tail(dir.path()).empty());
}

// The tail file sits in the shared temporary folder: what a link or another user's file put there
// points at must never be printed. (Tests run as root, which also demands a root-owned file.)
TEST(Diag, LogTailRefusesLinksAndOtherUsersFiles) {
  testing::TempDir dir;
  const std::string secret = dir.file("root-only.key");
  std::ofstream(secret) << "-----BEGIN PRIVATE KEY-----\nsecret\n";
  ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
  const std::string own = dir.file("own.log");
  std::ofstream(own) << "mine\n";

  const std::string symlink = dir.file("symlink.log");
  ASSERT_EQ(::symlink(secret.c_str(), symlink.c_str()), 0);
  const std::string hardlink = dir.file("hardlink.log");
  ASSERT_EQ(::link(secret.c_str(), hardlink.c_str()), 0);
  const std::string foreign = dir.file("foreign.log");
  std::ofstream(foreign) << "planted\n";
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);  // nobody
  }

  EXPECT_EQ(read_log_tail(own), std::vector<std::string>{"mine"});
  EXPECT_TRUE(read_log_tail(symlink).empty());
  EXPECT_TRUE(read_log_tail(hardlink).empty());
  if (root) {
    EXPECT_TRUE(read_log_tail(foreign).empty());
  }

  DiagInputs in;
  in.config_path = dir.file("agent.toml");
  in.log_tail_path = symlink;
  in.load_config = [](std::string_view) -> Result<AgentConfig> { return fail("no config"); };
  const std::string doc = render_diag(in);
  EXPECT_EQ(doc.find("secret"), std::string::npos) << doc;
  EXPECT_NE(doc.find("\"agent_log_tail\": [],"), std::string::npos) << doc;
}

}  // namespace
}  // namespace jorv
