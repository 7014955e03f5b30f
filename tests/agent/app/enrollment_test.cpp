#include "agent/app/enrollment.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/config/config.h"
#include "agent/config/protected_token.h"
#include "agent/net/server_url.h"
#include "platform/standin/settings.h"
#include "tests/agent/support/dev_server.h"
#include "tests/agent/support/keychain_fake.h"
#include "tests/agent/support/run_io.h"
#include "tests/agent/support/temp_dir.h"

namespace jorv {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;
using testing::DevServer;
using testing::TempDir;

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

mode_t mode_of(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::string read_stream(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string out;
  char buf[256];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  return out;
}

class Enrollment : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::standin::set_keychain_store_dir(dir.file("keychain"));
    platform::standin::set_macos_version("14.5");
    settings.extra_trust_anchor_file = cert;
    settings.request_timeout = std::chrono::seconds(15);
    settings.out = out;
  }
  void TearDown() override {
    platform::standin::set_keychain_store_dir(std::nullopt);
    platform::standin::set_macos_version(std::nullopt);
    std::fclose(out);
  }

  DevServer tls_server(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--tls", "--cert-out", cert, "--code", "GOOD-CODE"};
    args.insert(args.end(), extra.begin(), extra.end());
    return DevServer(args);
  }
  Result<Unit> enroll(const std::string& server, const std::string& code, const std::string& mode = "persistent") {
    boost::asio::io_context io;
    return testing::run_io(io, enroll_device({server, SecretString(code), config, mode}, settings, pool.get_executor()));
  }
  // What the server printed about redeem requests so far.
  static std::vector<std::string> redeem_lines(const DevServer& server) {
    std::vector<std::string> out;
    for (const auto& line : server.output())
      if (line.find("redeem") != std::string::npos) out.push_back(line);
    return out;
  }
  bool keychain_empty() {
    const std::string store = dir.file("keychain");
    return !fs::exists(store) || fs::is_empty(store);
  }

  TempDir dir;
  std::string cert = dir.file("dev-server.pem");
  std::string config = dir.file("jorv/agent.toml");
  EnrollSettings settings;
  std::FILE* out = std::tmpfile();
  boost::asio::thread_pool pool{1};
};

TEST_F(Enrollment, EnrolsOverTlsAndKeepsTheTokenOutOfTheFile) {
  DevServer server = tls_server();
  ASSERT_TRUE(enroll(server.url() + "/", "GOOD-CODE", "ad_hoc"));

  const std::string printed = read_stream(out);
  EXPECT_THAT(printed, MatchesRegex("enrolled as device dev-[0-9a-f]+\nconfig: .*/jorv/agent.toml\n\n"));
  EXPECT_EQ(mode_of(config), 0600u);
  EXPECT_EQ(mode_of(dir.file("jorv")), 0700u);

  const std::string text = read_file(config);
  EXPECT_THAT(text, HasSubstr("server_url = \"" + server.url() + "/\""));
  EXPECT_THAT(text, HasSubstr("support_mode = \"ad_hoc\""));
  EXPECT_THAT(text, HasSubstr("agent_version = \"0.1.0\""));
  EXPECT_THAT(text, HasSubstr("device_token_protected = \"macos-system-keychain-v1\""));
  EXPECT_THAT(text, Not(HasSubstr("device_token =")));
  EXPECT_THAT(text, Not(HasSubstr("heartbeat")));

  auto loaded = load_agent_config(config);
  ASSERT_TRUE(loaded) << loaded.error().full();
  EXPECT_THAT(printed, HasSubstr(loaded->device_id));
  const std::string token(loaded->device_token.expose());
  EXPECT_THAT(token, MatchesRegex("[0-9a-f]{64}"));
  EXPECT_THAT(text, Not(HasSubstr(token)));
  EXPECT_THAT(printed, Not(HasSubstr(token)));
  EXPECT_FALSE(keychain_empty());
  EXPECT_THAT(server.read_line(), HasSubstr("redeemed a code for device " + loaded->device_id));
}

TEST_F(Enrollment, PlainHttpWorksOnLoopbackOnly) {
  DevServer server({"--plain", "--code", "GOOD-CODE"});
  ASSERT_THAT(server.url(), StartsWith("http://127.0.0.1:"));
  settings.extra_trust_anchor_file.reset();
  auto enrolled = enroll("http://localhost:" + server.port(), "GOOD-CODE");
  ASSERT_TRUE(enrolled) << enrolled.error().full();
  EXPECT_THAT(read_file(config), HasSubstr("support_mode = \"persistent\""));

  fs::remove(config);
  auto refused = enroll("http://rmm.example.invalid/", "GOOD-CODE");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().full(),
            "refusing plain http to rmm.example.invalid: the enrollment code and device token must not travel in the "
            "clear; use an https server URL (http is accepted only for loopback hosts)");
  EXPECT_FALSE(fs::exists(config));
}

TEST_F(Enrollment, RefusesOverAnExistingConfiguration) {
  for (const bool directory : {false, true}) {
    fs::create_directories(dir.file("jorv"));
    if (directory) fs::create_directory(config);
    else std::ofstream(config) << "anything";
    auto refused = enroll("https://127.0.0.1:1", "GOOD-CODE");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().full(), "agent is already enrolled at " + config +
                                          ". Use --config to override or remove the file to re-enroll.");
    fs::remove_all(config);
  }
}

TEST_F(Enrollment, RefusesMacosOlderThanTwelveThree) {
  platform::standin::set_macos_version("12.2");
  auto refused = enroll("https://127.0.0.1:1", "GOOD-CODE");
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().full(), StartsWith("macOS 12.3 or later is required (this Mac is running 12.2.0)."));
  EXPECT_FALSE(fs::exists(config));
}

TEST_F(Enrollment, ServerFailuresAreReportedAndNothingIsSaved) {
  struct Case {
    const char* name;
    std::vector<std::string> server_args;
    std::string code;
    std::function<void(const std::string& error, const std::string& redeem)> check;
  };
  const std::vector<Case> cases = {
      {"refused code", {}, "WRONG-CODE",
       [](auto& error, auto&) {
         EXPECT_EQ(error, R"(enrollment failed: 403 Forbidden {"error":"invalid or already used enrollment code"})");
       }},
      {"malformed reply", {"--fault", "malformed-reply"}, "GOOD-CODE",
       [](auto& error, auto&) { EXPECT_EQ(error, "parsing enrollment response: EOF while parsing a value at line 1 column 44"); }},
      {"no answer", {"--fault", "no-answer"}, "GOOD-CODE",
       [](auto& error, auto& redeem) {
         EXPECT_EQ(error, "POST " + redeem + ": reading the response head: the request took longer than its limit of 1500 ms");
       }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Only the silent server waits out the limit; the others answer well within the default.
    const bool silent = tc.server_args.size() == 2 && tc.server_args[1] == "no-answer";
    settings.request_timeout = silent ? std::chrono::milliseconds(1500) : std::chrono::milliseconds(15000);
    DevServer server = tls_server(tc.server_args);
    auto failed = enroll(server.url(), tc.code);
    ASSERT_FALSE(failed);
    tc.check(failed.error().full(), server.url() + "/api/enrollment/redeem");
    EXPECT_THAT(failed.error().full(), Not(HasSubstr(tc.code)));
    EXPECT_FALSE(fs::exists(config));
    EXPECT_TRUE(keychain_empty());
  }
}

TEST_F(Enrollment, CodesAreOneShot) {
  DevServer server = tls_server();
  ASSERT_TRUE(enroll(server.url(), "GOOD-CODE"));
  fs::remove(config);
  auto again = enroll(server.url(), "GOOD-CODE");
  ASSERT_FALSE(again);
  EXPECT_THAT(again.error().full(), StartsWith("enrollment failed: 403 Forbidden"));
}

// The code must never travel in the clear: an address without a scheme (which an HTTP library
// would take for plain http, to any host), or with a scheme that is not https (http only to
// loopback), is refused before anything is sent, naming the address; the code stays unspent.
TEST_F(Enrollment, AddressesWithoutAProtectedSchemeAreRefusedBeforeTheCodeIsSent) {
  DevServer server({"--plain", "--code", "GOOD-CODE"});
  settings.extra_trust_anchor_file.reset();
  const std::string port = server.port();
  for (const std::string& address : {"127.0.0.1:" + port, "localhost:" + port + "/", "ftp://127.0.0.1:" + port,
                                    "HTTP//127.0.0.1:" + port}) {
    SCOPED_TRACE(address);
    auto refused = enroll(address, "GOOD-CODE");
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().full(), StartsWith("refusing server address " + address + ": "));
    EXPECT_FALSE(fs::exists(config));
  }
  EXPECT_TRUE(redeem_lines(server).empty());
  auto enrolled = enroll("http://127.0.0.1:" + port, "GOOD-CODE");
  EXPECT_TRUE(enrolled) << enrolled.error().full();
}

// Schemes are case-insensitive: the address is read with its scheme in lower case, so the saved
// address is one the WebSocket connects with.
TEST_F(Enrollment, UpperCaseSchemeEnrolsAndSavesAnAddressTheConnectionCanUse) {
  DevServer server = tls_server();
  const std::string shouted = "HTTPS" + server.url().substr(5) + "/";
  auto enrolled = enroll(shouted, "GOOD-CODE");
  ASSERT_TRUE(enrolled) << enrolled.error().full();
  auto loaded = load_agent_config(config);
  ASSERT_TRUE(loaded) << loaded.error().full();
  EXPECT_EQ(loaded->server_url, server.url() + "/");
  auto ws = parse_ws_url(build_ws_url(loaded->server_url));
  ASSERT_TRUE(ws) << ws.error().full();
  EXPECT_EQ(ws->scheme, UrlScheme::Wss);
}

// Whatever would stop the save after the request stops enrolment before it, so the one-shot code
// is still good for the retry once the cause is mended.
TEST_F(Enrollment, UnsavableConfigurationIsRefusedBeforeTheCodeIsSpent) {
  DevServer server = tls_server();
  const std::string custom = dir.file("shared-dir");
  struct Case {
    const char* name;
    std::string config_path;
    std::function<void()> arrange;
    std::string error;
  } cases[] = {
      {"group-writable custom directory", custom + "/agent.toml",
       [&] {
         fs::create_directory(custom);
         fs::permissions(custom, fs::perms(0775));
       },
       "saving config to " + custom + "/agent.toml: securing config dir " + custom +
           ": custom config parent directory is group or world writable"},
      {"parent is a file", dir.file("plain-file") + "/agent.toml",
       [&] { std::ofstream(dir.file("plain-file")) << "x"; },
       "saving config to " + dir.file("plain-file") + "/agent.toml: securing config dir " + dir.file("plain-file") +
           ": opening config parent directory " + dir.file("plain-file") + ": Not a directory (os error 20)"},
      {"ancestor is a file", dir.file("plain-file") + "/jorv/agent.toml", [] {},
       "saving config to " + dir.file("plain-file") + "/jorv/agent.toml: creating config dir " +
           dir.file("plain-file") + "/jorv: Not a directory (os error 20)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    config = c.config_path;
    auto refused = enroll(server.url(), "GOOD-CODE");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().full(), c.error);
    EXPECT_TRUE(keychain_empty());
  }
  {
    testing::FakeKeychain keychain;
    keychain.fail(testing::FakeKeychain::Open);
    config = dir.file("jorv/agent.toml");
    auto refused = enroll(server.url(), "GOOD-CODE");
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().full(),
                StartsWith("saving config to " + config + ": protecting device token: opening System keychain: "));
  }
  EXPECT_TRUE(redeem_lines(server).empty());

  fs::permissions(custom, fs::perms(0755));
  config = custom + "/agent.toml";
  auto enrolled = enroll(server.url(), "GOOD-CODE");
  EXPECT_TRUE(enrolled) << enrolled.error().full();
}

TEST_F(Enrollment, CertificatesAreVerified) {
  DevServer server = tls_server();
  settings.extra_trust_anchor_file = dir.file("missing.pem");
  auto unreadable = enroll(server.url(), "GOOD-CODE");
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().full(), "reading trusted certificate " + dir.file("missing.pem") + ": no PEM certificate found");

  // Another server's certificate is refused: only the system's authorities and the named one count.
  DevServer other({"--tls", "--cert-out", dir.file("other.pem"), "--code", "GOOD-CODE"});
  settings.extra_trust_anchor_file = cert;  // the first server's certificate, not this one's
  auto untrusted = enroll(other.url(), "GOOD-CODE");
  ASSERT_FALSE(untrusted);
  EXPECT_THAT(untrusted.error().full(), StartsWith("POST " + other.url() + "/api/enrollment/redeem: "));
  EXPECT_THAT(untrusted.error().full(), HasSubstr("certificate"));

  EXPECT_FALSE(fs::exists(config));
}

TEST(RedeemUrl, StripsEveryTrailingSlash) {
  EXPECT_EQ(redeem_url("https://rmm.example"), "https://rmm.example/api/enrollment/redeem");
  EXPECT_EQ(redeem_url("https://rmm.example/"), "https://rmm.example/api/enrollment/redeem");
  EXPECT_EQ(redeem_url("https://rmm.example/base///"), "https://rmm.example/base/api/enrollment/redeem");
}

// The subcommand as a user runs it, in a child process told where the keychain store is and which
// certificate to trust through the environment.
TEST_F(Enrollment, EnrollSubcommandEndToEnd) {
  DevServer server = tls_server();
  const std::string keychain = dir.file("child-keychain");
  auto run = [&](const std::string& code, std::string& output) {
    std::vector<std::string> args = {JORV_AGENT_BINARY, "enroll", "--server", server.url(), "--code", code,
                                     "--config", config, "--support-mode", "adhoc"};
    std::vector<std::string> env = {"JORV_KEYCHAIN_DIR=" + keychain, "JORV_EXTRA_CA_FILE=" + cert, "NO_COLOR=1",
                                    "PATH=/usr/bin:/bin"};
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string out_file = dir.file("child.out");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    pid_t pid = 0;
    EXPECT_EQ(::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    ::waitpid(pid, &status, 0);
    output = read_file(out_file);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };

  std::string output;
  ASSERT_EQ(run("GOOD-CODE", output), 0) << output;
  EXPECT_THAT(output, HasSubstr("enrolled as device dev-"));
  EXPECT_THAT(output, HasSubstr("config: " + config + "\n"));
  EXPECT_EQ(mode_of(config), 0600u);
  EXPECT_THAT(read_file(config), HasSubstr("support_mode = \"persistent\""));
  EXPECT_FALSE(fs::is_empty(keychain));

  EXPECT_EQ(run("GOOD-CODE", output), 1);
  EXPECT_THAT(output, HasSubstr("agent is already enrolled at " + config));
}

}  // namespace
}  // namespace jorv
