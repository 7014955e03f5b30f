// The daemon's log ring against text from the server: a real `jorv-agent run` connected to a
// loopback TLS server that sends commands with huge payloads and then asks for the recent log.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "agent/logging/log.h"
#include "agent/logging/logbuf.h"
#include "agent/process/child.h"
#include "shared/agent_message.h"
#include "tests/agent/support/fake_tools.h"
#include "tests/agent/support/temp_dir.h"
#include "tests/agent/support/ws_test_server.h"

namespace jorv {
namespace {

using namespace std::chrono_literals;

// Counts the messages that contain the text, not its occurrences: a message holding it twice
// counts once.
std::size_t count_of(const std::vector<std::string>& messages, std::string_view needle) {
  return static_cast<std::size_t>(
      std::count_if(messages.begin(), messages.end(), [&](auto& m) { return m.find(needle) != std::string::npos; }));
}

// A configuration `run` accepts as this user, pointing at the server.
std::string write_config(const testing::TempDir& dir, const std::string& server_url) {
  const std::string conf_dir = dir.file("conf");
  ::mkdir(conf_dir.c_str(), 0700);
  const std::string path = conf_dir + "/agent.toml";
  // The stream is a temporary, so the file is complete and closed before its mode is narrowed
  // below.
  std::ofstream(path) << "server_url = \"" << server_url << "\"\n"
                      << "device_id = \"dev-ring\"\n"
                         "device_token = \"tok-ring\"\n"
                         "agent_version = \"0.1.0\"\n";
  ::chmod(path.c_str(), 0600);
  return path;
}

// The log request goes out last, after the four commands, and the check for four log lines holds
// only if the agent has handled those commands by the time it takes its snapshot.
TEST(DaemonLogRing, HugeCommandPayloadsAreCutInTheLogAndTheSnapshotStaysSmall) {
  testing::FakeTools tools({"softwareupdate", "brew", "ifconfig"});
  testing::TempDir dir;
  // The server URL uses "localhost", so the certificate has to carry that name to match it.
  const testing::TestCert cert = testing::make_self_signed_cert({"localhost"}, {"127.0.0.1"});
  testing::WsTestServer server({.tls = true, .cert = cert});
  const std::string ca_file = dir.file("server.pem");
  std::ofstream(ca_file) << cert.cert_pem;
  const std::string config = write_config(dir, "https://localhost:" + std::to_string(server.port()));

  process::SpawnOptions options;
  options.stdout_mode = process::Stdio::Null;
  // The child gets the server's self-signed certificate as an extra CA file and a keychain folder
  // inside the temporary folder. JORV_LOG is removed below so that a value set in the shell
  // running the tests does not reach the agent.
  options.env_set = {{"JORV_EXTRA_CA_FILE", ca_file}, {"JORV_KEYCHAIN_DIR", dir.file("keychain")}, {"NO_COLOR", "1"}};
  options.env_remove = {"JORV_LOG"};
  const std::vector<std::string> args = {"run", "--config", config};
  auto agent = process::spawn(JORV_AGENT_BINARY, args, options);
  ASSERT_TRUE(agent) << agent.error().full();
  // Nothing is sent until four messages have arrived from the agent, which shows that the
  // connection is up.
  ASSERT_GE(server.wait_for_messages(4, 60s).size(), 4u) << "the agent never greeted the server";

  // Four commands of no known kind, each logged with its whole payload today.
  constexpr std::size_t kPayloadBytes = 6 * 1024 * 1024;
  const std::string payload(kPayloadBytes, 'p');
  for (int i = 0; i < 4; ++i) {
    server.send_text(R"({"type":"command","id":"big-)" + std::to_string(i) + R"(","kind":"no.such.kind","payload":")" +
                     payload + "\"}");
  }
  server.send_text(R"({"type":"remote_desktop_logs_request","request_id":"after-big"})");
  // Each round waits up to 100 ms for one message more than already seen, so 600 quiet rounds take
  // about a minute. Other messages from the agent end a round early, and the loop stops at the
  // first response.
  std::vector<std::string> all;
  for (int i = 0; i < 600 && count_of(all, "\"remote_desktop_logs_response\"") == 0; ++i)
    all = server.wait_for_messages(all.size() + 1, 100ms);
  std::string response;
  for (auto& m : all)
    if (m.find("\"remote_desktop_logs_response\"") != std::string::npos) response = m;
  ASSERT_FALSE(response.empty()) << "no answer to the logs request";

  auto decoded = decode_agent_message(response);
  ASSERT_TRUE(decoded) << decoded.error().text();
  // The reference points into decoded, which has to stay alive while the lines are read.
  const auto& lines = std::get<agent_msg::RemoteDesktopLogsResponse>(*decoded).lines;
  std::size_t noop_lines = 0;
  for (const auto& line : lines) {
    if (line.find("received command (no-op)") == std::string::npos) continue;
    ++noop_lines;
    // The payload may fill one field up to its limit; the extra 512 bytes leave room for the time,
    // level, target, message and remaining fields.
    EXPECT_LT(line.size(), log::kMaxFieldBytes + 512) << line.substr(0, 200);
    EXPECT_NE(line.find("\u2026 ("), std::string::npos) << line.substr(0, 200);
  }
  // Without this count the loop would pass on a snapshot holding none of the command lines; long
  // lines must be shortened, not lost.
  EXPECT_EQ(noop_lines, 4u);
  // The four payloads came to 24 MiB, so this bound on the whole encoded answer shows that they
  // were not kept.
  EXPECT_LT(response.size(), LogBuffer::kMaxBytes) << "the ring kept the payloads";
}

}  // namespace
}  // namespace jorv
