// The development server's extension points: its command line made from the option table, lines
// typed on its standard input, the recorders every agent message passes before its printed line,
// the router, and features merged into one. The command line and typed lines are tried on the
// server itself; the rest in process, with tables of their own.

#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "tests/agent/support/dev_server.h"
#include "tests/agent/support/temp_dir.h"
#include "tests/agent/support/wire_check_run.h"
#include "tools/dev_server/agent_inbox.h"
#include "tools/dev_server/core.h"
#include "tools/dev_server/directives.h"
#include "tools/dev_server/enrolment.h"
#include "tools/dev_server/feature.h"
#include "tools/dev_server/router.h"

namespace jorv {
namespace {

using namespace dev_server;
using testing::DevServer;
using testing::run_tool;
using testing::TempDir;
using testing::ToolRun;

// Everything printed on standard output while the object lives, as lines.
class CapturedOutput {
 public:
  // This relies on text_ being declared before old_: members are initialised in that order, so the
  // stream exists when its buffer is handed to std::cout.
  CapturedOutput() : old_(std::cout.rdbuf(text_.rdbuf())) {}
  // The old buffer goes back before text_ is destroyed, since members are destroyed after this
  // body has run. Without it std::cout would be left with a dangling buffer.
  ~CapturedOutput() { std::cout.rdbuf(old_); }
  // Can be called while the capture is still running, as it reads a copy of the text so far. No
  // output gives an empty list, and a last line without a newline still counts.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::istringstream in(text_.str());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  std::ostringstream text_;
  std::streambuf* old_;
};

// Every case must end with status 2, an empty standard output, and on standard error the problem
// followed by the usage.
TEST(DevServerCommandLine, AProblemEndsTheStartWithTheUsageMadeFromTheTables) {
  struct Case {
    std::string args;
    std::string problem;
  };
  // The port cases sit at the edges of what is accepted: 65536 is one above the highest port, and
  // "80x" begins with a good number but has a character left over. A host that is not loopback and
  // a name that cannot be resolved give the same message. The last two cases are options that are
  // valid alone but not in that combination.
  const Case cases[] = {
      {"--bogus", "unknown argument"},
      {"--plain --port", "missing value"},
      {"--plain --port abc", "invalid port"},
      {"--plain --port 80x", "invalid port"},
      {"--plain --port 65536", "invalid port"},
      {"--plain --port -1", "invalid port"},
      {"--plain --page-port 70000", "invalid port"},
      {"--plain --fault slow", "unknown fault"},
      {"--plain --host 192.0.2.1", "the development server listens on loopback addresses only"},
      {"--plain --host nowhere.invalid", "the development server listens on loopback addresses only"},
      {"--tls", "--tls needs --cert-out to hand the certificate to the agent"},
      {"--plain --key-file k.pem", "--key-file goes with --tls"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const ToolRun r = run_tool(JORV_DEV_SERVER_BINARY, c.args, "");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    // rfind with position 0 can match only at the start, so this is a prefix test. The text after
    // the usage's first line is left open, so new options do not break it.
    EXPECT_EQ(r.err.rfind("dev-server: " + c.problem + "\nusage: dev-server [option]...\n", 0), 0u) << r.err;
    // The newline and two blanks in front tie each name to the start of a row, and the blank
    // behind it stops a longer name from matching. The names come from both the option table and
    // the directive table.
    for (const char* listed : {"\n  --tls ", "\n  --port N ", "\n  --code CODE ", "\n  --commands-from-stdin ",
                               "\n  :close ", "\n  :drop "})
      EXPECT_NE(r.err.find(listed), std::string::npos) << listed;
  }
}

TEST(DevServerCommandLine, EveryOptionOfTheTableIsAcceptedWithItsValue) {
  TempDir dir;
  std::ofstream(dir.file("commands")) << "{\"type\":\"remote_desktop_logs_request\",\"request_id\":\"r\"}\n";
  struct Case {
    std::vector<std::string> args;
    std::string url_prefix;
  };
  const Case cases[] = {
      {{"--plain", "--host", "localhost", "--port", "0", "--code", "A", "--code", "B", "--fault", "no-answer",
        "--trust-any-agent", "--commands", dir.file("commands"), "--commands-from-stdin", "--page-port", "0"},
       "http://127.0.0.1:"},
      {{"--plain", "--tls", "--cert-out", dir.file("c.pem"), "--key-file", dir.file("k.pem"), "--host", "127.0.0.2"},
       "https://127.0.0.2:"},
  };
  for (const auto& c : cases) {
    DevServer server(c.args);
    // Only the part before the port is compared, because with port 0 the system picks a free one.
    EXPECT_EQ(server.url().rfind(c.url_prefix, 0), 0u) << server.url();
  }
}

// One server without agents: each typed line and what it printed, in order.
TEST(DevServerTypedLines, DirectivesGoByTheirFirstWordAndOtherLinesToEveryAgent) {
  struct Case {
    std::string typed;
    std::string printed;  // empty: nothing
  };
  // Blanks, tabs and a carriage return after a directive are trimmed, while a real argument to one
  // that takes none brings its usage. ":closer" shows that the whole first word has to match, not
  // just its beginning. A line that does not start with a colon counts as a command, except the
  // empty one, which is dropped without a word.
  const Case cases[] = {
      {":close", "dev-server: sending a close frame to 0 agent(s)"},
      {":drop \t\r", "dev-server: dropped the connection of 0 agent(s)"},
      {":close now", "dev-server: usage: :close"},
      {":closer", "dev-server: unknown directive \":closer\" ignored; the directives are :close, :drop, :type and :upload"},
      {"", ""},
      {R"({"type":"ping"})", "dev-server: sent a command to 0 agent(s)"},
  };
  DevServer server({"--plain", "--commands-from-stdin"});
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    // The lines are written without waiting for each answer, so the comparison at the end also
    // shows that they are handled in the order typed.
    ASSERT_TRUE(server.write_line(c.typed));
    if (!c.printed.empty()) expected.push_back(c.printed);
  }
  // The extra 1 is the line the server prints at start. The empty line adds nothing, so six typed
  // lines give five expected ones, and the wait is for six in all.
  ASSERT_TRUE(server.wait_for_output([&](auto& lines) { return lines.size() >= 1 + expected.size(); }));
  const auto lines = server.output();
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()), expected);
}

// A connection that notes what was done to it, as "<name> <call>".
class NotedConnection final : public AgentConnection {
 public:
  // Several connections share one vector by reference, which records the order of calls across
  // agents. The vector has to outlive the connections.
  NotedConnection(std::string name, std::vector<std::string>& notes) : name_(std::move(name)), notes_(notes) {}
  void send(std::string text) override { notes_.push_back(name_ + " send " + text); }
  void close() override { notes_.push_back(name_ + " close"); }
  void drop() override { notes_.push_back(name_ + " drop"); }

 private:
  std::string name_;
  std::vector<std::string>& notes_;
};

// The core directives and a directive with arguments, as a feature adds one, with two agents
// connected (a third came and went): the handler gets the rest of the line, a misfit its usage.
TEST(DevServerTypedLines, DirectivesGetTheirArgumentsTrimmedAndActOnTheConnectedAgents) {
  std::vector<std::string> seen;
  std::vector<std::string> notes;
  Settings settings;
  Enrolment enrolment;
  Agents agents;
  agents.add(std::make_shared<NotedConnection>("a1", notes));
  // add returns the id that remove takes. "a2" then appears in no expected note, which shows that
  // a removed agent is no longer reached.
  const uint64_t gone = agents.add(std::make_shared<NotedConnection>("a2", notes));
  agents.add(std::make_shared<NotedConnection>("a3", notes));
  agents.remove(gone);
  // The core feature supplies :close and :drop. The test adds its own :type to the same table, so
  // both kinds are found by the same lookup.
  std::vector<Directive> table = core_feature(settings, enrolment, agents).directives;
  table.push_back({":type", "SESSION TEXT", "types TEXT into the terminal SESSION",
                   [&](std::string_view args) {
                     // Noted before the check, so the cases that are refused also show what
                     // argument the handler was given.
                     seen.emplace_back(args);
                     // Returning false makes the caller print the usage, put together from the
                     // directive's name and its second field: ":type SESSION TEXT".
                     if (args.find(' ') == std::string_view::npos) return false;
                     agents.send_to_all(std::string(args));
                     return true;
                   }});
  struct Case {
    std::string typed;
    std::vector<std::string> seen;
    std::vector<std::string> printed;
    std::vector<std::string> notes;
  };
  // In the first case the blanks around the arguments are trimmed but the double blank inside
  // stays. A bare ":type" still calls the handler, with an empty argument, and leaves the refusal
  // to it. ":t s1 x" matches nothing, as directives cannot be shortened, and the message quotes
  // the whole line.
  const Case cases[] = {
      {":type  s1 ls  -la \t", {"s1 ls  -la"}, {}, {"a1 send s1 ls  -la", "a3 send s1 ls  -la"}},
      {":type s1", {"s1"}, {"dev-server: usage: :type SESSION TEXT"}, {}},
      {":type", {""}, {"dev-server: usage: :type SESSION TEXT"}, {}},
      {":drop", {}, {"dev-server: dropped the connection of 2 agent(s)"}, {"a1 drop", "a3 drop"}},
      {":close", {}, {"dev-server: sending a close frame to 2 agent(s)"}, {"a1 close", "a3 close"}},
      {"ls", {}, {"dev-server: sent a command to 2 agent(s)"}, {"a1 send ls", "a3 send ls"}},
      {":t s1 x", {}, {"dev-server: unknown directive \":t s1 x\" ignored; the directives are :close, :drop and :type"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    // The handler and the connections hold references to these two vectors, so they are emptied
    // for each case and not replaced.
    seen.clear();
    notes.clear();
    // Made anew in each round, so it holds only what this typed line printed.
    CapturedOutput out;
    handle_typed_line(table, agents, c.typed);
    EXPECT_EQ(seen, c.seen);
    EXPECT_EQ(out.lines(), c.printed);
    EXPECT_EQ(notes, c.notes);
  }
}

constexpr std::string_view kHello =
    R"({"type":"hello","device_token":"tok-secret","agent_version":"0.1.0","device_id":"dev-1","envelope":{"ts":"2024-05-01T10:00:00Z"}})";
// The fields stand in the order in which the encoder writes them: the case without recorders
// expects this very text back after decoding and encoding.
constexpr std::string_view kHeartbeat =
    R"({"type":"heartbeat","device_id":"dev-1","build_id":"b1","uptime_secs":5,"envelope":{"ts":"2024-05-01T10:00:00Z"}})";

// Every agent message: through the recorders of its kind in order (a change shows to the later
// ones and in the line), then its JSON line unless a recorder printed it.
TEST(DevServerInbox, MessagesPassTheRecordersOfTheirKindBeforeTheirLine) {
  std::vector<std::string> turns;
  // Makes a recorder that notes what it saw, changes the message and returns the given result. The
  // name and result are captured by value because they are parameters that end with this call,
  // while `turns` belongs to the test and is captured by reference.
  auto heartbeat_recorder = [&](std::string name, Recorded result) {
    return Recorder::of<agent_msg::Heartbeat>([&turns, name, result](agent_msg::Heartbeat& h) {
      turns.push_back(name + " saw " + h.build_id);
      // The note is taken before the change, so it shows what the recorders ahead of this one left
      // behind.
      h.build_id += "+" + name;
      if (result == Recorded::Printed) std::cout << name << " printed " << h.build_id << "\n";
      return result;
    });
  };
  struct Case {
    const char* name;
    std::vector<Recorded> recorders;  // heartbeat recorders "a", "b", ... in order
    std::vector<std::string> turns;
    std::vector<std::string> printed;
  };
  // With two recorders that pass on, the build id goes from "b1" to "b1+a" to "b1+a+b", and the
  // JSON line shows the last form. In the final case "b" prints, so "c" gets no turn and no JSON
  // line follows.
  const Case cases[] = {
      {"none", {}, {}, {std::string(kHeartbeat)}},
      {"two pass on",
       {Recorded::PassOn, Recorded::PassOn},
       {"a saw b1", "b saw b1+a"},
       {R"({"type":"heartbeat","device_id":"dev-1","build_id":"b1+a+b","uptime_secs":5,"envelope":{"ts":"2024-05-01T10:00:00Z"}})"}},
      {"the second prints",
       {Recorded::PassOn, Recorded::Printed, Recorded::PassOn},
       {"a saw b1", "b saw b1+a"},
       {"b printed b1+a+b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    turns.clear();
    Settings settings;
    Enrolment enrolment;
    Agents agents;
    // The test's recorders are appended behind those of the core feature, so the message passes
    // the core's first.
    Feature all = core_feature(settings, enrolment, agents);
    // A recorder of another kind never sees a heartbeat.
    all.recorders.push_back(Recorder::of<agent_msg::Hello>([&](agent_msg::Hello&) {
      turns.push_back("hello recorder");
      return Recorded::PassOn;
    }));
    std::string name = "a";
    for (Recorded r : c.recorders) {
      all.recorders.push_back(heartbeat_recorder(name, r));
      // Counts the names up by their single letter: "a", "b", "c".
      ++name[0];
    }
    AgentInbox inbox(enrolment, {}, all.recorders);
    std::vector<std::string> replies;
    CapturedOutput out;
    inbox.receive("agent 1", kHeartbeat, [&](std::string t) { replies.push_back(std::move(t)); });
    EXPECT_EQ(turns, c.turns);
    EXPECT_EQ(out.lines(), c.printed);
    // A heartbeat gets no answer, unlike a hello.
    EXPECT_TRUE(replies.empty());
  }
}

// The hello: answered first (the --commands after a welcome only), then printed without its token.
TEST(DevServerInbox, HelloIsAnsweredThenPrintedWithItsTokenRedacted) {
  // The same hello is tried both ways. A fresh Enrolment knows no device, so without
  // trust_any_agent it is rejected.
  for (const bool trusted : {true, false}) {
    SCOPED_TRACE(trusted ? "welcomed" : "rejected");
    Settings settings;
    Enrolment enrolment;
    if (trusted) enrolment.trust_any_agent();
    Agents agents;
    const Feature core = core_feature(settings, enrolment, agents);
    AgentInbox inbox(enrolment, {"cmd-1", "cmd-2"}, core.recorders);
    std::vector<std::string> replies;
    CapturedOutput out;
    inbox.receive("agent 1", kHello, [&](std::string t) { replies.push_back(std::move(t)); });

    // Three replies are the welcome and the two commands, one is the rejection alone. This is an
    // ASSERT because the replies are indexed below.
    ASSERT_EQ(replies.size(), trusted ? 3u : 1u);
    if (trusted) {
      // Only the beginning of the welcome is compared, so the fields after the device id may vary.
      EXPECT_EQ(replies[0].rfind(R"({"type":"welcome","device_id":"dev-1",)", 0), 0u) << replies[0];
      EXPECT_EQ(std::vector<std::string>(replies.begin() + 1, replies.end()), (std::vector<std::string>{"cmd-1", "cmd-2"}));
    } else {
      EXPECT_EQ(replies[0], R"({"type":"rejected","reason":"unknown device or token"})");
    }
    ASSERT_EQ(out.lines().size(), 1u);
    // Two checks are needed: the token must be gone from the line, and the marker must stand in
    // its field, which rules out that the field was simply left out.
    EXPECT_EQ(out.lines()[0].find("tok-secret"), std::string::npos);
    EXPECT_NE(out.lines()[0].find(R"("device_token":"<redacted>")"), std::string::npos) << out.lines()[0];
  }
}

// The enrolment trusts everyone and a command is waiting, so a hello that got through would bring
// replies. Their absence therefore comes from the failed decoding.
TEST(DevServerInbox, AnUndecodableTextIsReportedAndNothingElseHappens) {
  Settings settings;
  Enrolment enrolment;
  enrolment.trust_any_agent();
  Agents agents;
  const Feature core = core_feature(settings, enrolment, agents);
  AgentInbox inbox(enrolment, {"cmd"}, core.recorders);
  std::vector<std::string> replies;
  CapturedOutput out;
  // The closing brace is missing, which leaves 15 bytes, the number the report must give. The
  // reason after it is not compared.
  inbox.receive("agent 7", R"({"type":"hello")", [&](std::string t) { replies.push_back(std::move(t)); });
  EXPECT_TRUE(replies.empty());
  ASSERT_EQ(out.lines().size(), 1u);
  EXPECT_EQ(out.lines()[0].rfind("dev-server: agent 7 sent an undecodable message of 15 bytes: ", 0), 0u)
      << out.lines()[0];
}

TEST(DevServerRouter, TheExactPathThenTheLongestFolderAnswers) {
  Router router;
  // Makes a handler that answers with its own name and the request's path, so the body tells which
  // route was chosen.
  auto answer = [](std::string name) {
    return [name](const HttpRequest& req) -> std::optional<HttpResponse> {
      return HttpResponse{200, "text/plain", name + " " + req.path};
    };
  };
  router.add({"POST", "/api/enrollment/redeem", answer("redeem")});
  // A path that ends in a slash stands for everything below it, and for itself. The paths without
  // one match exactly.
  router.add({"GET", "/files/", answer("files")});
  router.add({"GET", "/files/big/", answer("big")});
  router.add({"GET", "/files/big/exact", answer("exact")});
  // This handler gives no response, which the router must pass on as it is and not turn into a
  // 404.
  router.add({"POST", "/page", [](const HttpRequest&) { return std::optional<HttpResponse>(); }});
  struct Case {
    std::string method;
    std::string path;
    int status;
    std::string body;  // empty: no answer at all
  };
  // "/files/big/b.pkg" lies under both folders and the longer one answers, while
  // "/files/big/exact" has a route of its own that goes first. A path known under another method
  // gives 405, an unknown one 404. "/files" and "/filesx" are not in the folder "/files/", and a
  // slash added to an exact path makes it a different one.
  const Case cases[] = {
      {"POST", "/api/enrollment/redeem", 200, "redeem /api/enrollment/redeem"},
      {"GET", "/api/enrollment/redeem", 405, R"({"error":"method not allowed"})"},
      {"POST", "/api/enrollment/redeem/", 404, R"({"error":"not found"})"},
      {"GET", "/files/a.pkg", 200, "files /files/a.pkg"},
      {"GET", "/files/", 200, "files /files/"},
      {"GET", "/files", 404, R"({"error":"not found"})"},
      {"GET", "/files/big/b.pkg", 200, "big /files/big/b.pkg"},
      {"GET", "/files/big/exact", 200, "exact /files/big/exact"},
      {"PUT", "/files/big/b.pkg", 405, R"({"error":"method not allowed"})"},
      {"GET", "/filesx", 404, R"({"error":"not found"})"},
      {"POST", "/page", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    const auto res = router.dispatch({c.method, c.path, "", ""});
    // The empty body marks the case without a response, so its status of 0 is never compared.
    if (c.body.empty()) {
      EXPECT_FALSE(res);
      continue;
    }
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->body, c.body);
  }
  // A second route with the same method and path is refused when it is added, so neither can hide
  // the other.
  EXPECT_THROW(router.add({"GET", "/files/", answer("again")}), std::logic_error);
}

// Two branches adding the same option or directive name must not shadow one another silently.
TEST(DevServerFeatures, MergedFeaturesKeepTheirOrderAndNamesStayUnique) {
  std::vector<std::string> started;
  // The option and directive names are views of string literals, so they stay valid for as long as
  // the feature does.
  auto feature = [&](std::string_view option, std::string_view directive, std::string name) {
    Feature f;
    // An option's setter returns a problem or nothing, so the empty optional means the value was
    // accepted.
    f.options.push_back({option, "", "help", [](std::string_view) { return std::optional<std::string>(); }});
    f.directives.push_back({directive, "", "help", [](std::string_view) { return true; }});
    f.start = [&started, name] { started.push_back(name); };
    return f;
  };
  Feature all = feature("--a", ":a", "first");
  all.merge(feature("--b", ":b", "second"));
  // This feature has no start function. Merging it must neither fail nor lose the two that are
  // already there.
  all.merge(Feature{});
  ASSERT_EQ(all.options.size(), 2u);
  EXPECT_EQ(all.options[1].name, "--b");
  EXPECT_EQ(all.directives[1].name, ":b");
  // A single call runs the start functions of all merged features, in the order of merging.
  all.start();
  EXPECT_EQ(started, (std::vector<std::string>{"first", "second"}));

  // Each of the two attempts repeats just one name, the first an option and the second a
  // directive, so both checks are shown separately. ":b" itself came in through a merge, so merged
  // names count as taken too.
  EXPECT_THROW(all.merge(feature("--a", ":c", "x")), std::logic_error);
  EXPECT_THROW(all.merge(feature("--c", ":b", "x")), std::logic_error);
}

}  // namespace
}  // namespace jorv
