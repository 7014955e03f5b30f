// The core feature: its options, directives, recorder and route, and the checks of its settings.

#include "tools/dev_server/core.h"

#include <boost/asio/ip/address.hpp>

#include <charconv>

#include "tools/dev_server/output.h"

namespace jorv::dev_server {
namespace {

// Builds the core Feature as tables of callbacks that write to the caller's objects through
// captured references. An option callback returns nullopt when it accepts its value, or a short
// problem text. Directive callbacks act on the agent registry and report how many connections they
// touched. check_settings belongs after the options have run, because it judges combinations of
// their results.
std::optional<std::string> set_port(unsigned short& field, std::string_view value) {
  unsigned port = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), port);
  // The whole text must be a number: "80x" stops early, an empty text or "-1" does not parse, and
  // "70000" parses but exceeds the range. The field is written only after these checks.
  if (ec != std::errc() || end != value.data() + value.size() || port > 65535) return "invalid port";
  field = static_cast<unsigned short>(port);
  return std::nullopt;
}

// Accepts exactly two names; any other leaves the fault setting unchanged and returns a problem
// text.
std::optional<std::string> set_fault(Enrolment& e, std::string_view value) {
  if (value == "malformed-reply") e.set_fault(RedeemFault::MalformedReply);
  else if (value == "no-answer") e.set_fault(RedeemFault::NoAnswer);
  else return "unknown fault";
  return std::nullopt;
}

std::vector<Option> core_options(Settings& s, Enrolment& e) {
  // The returned callback refers to the settings field itself but copies value, which is gone once
  // flag returns. --tls and --plain share one field, so whichever callback runs last decides.
  auto flag = [](bool& field, bool value) {
    return [&field, value](std::string_view) -> std::optional<std::string> {
      field = value;
      return std::nullopt;
    };
  };
  // The generic parameter lets one helper fill both plain strings and optional ones; an optional
  // left empty means the option was not given.
  auto text = [](auto& field) {
    return [&field](std::string_view v) -> std::optional<std::string> {
      field = std::string(v);
      return std::nullopt;
    };
  };
  return {
      {"--tls", "", "TLS with a self-signed certificate (the default)", flag(s.tls, true)},
      {"--plain", "", "plain HTTP instead of TLS", flag(s.tls, false)},
      {"--host", "ADDRESS", "the loopback address to listen on (default 127.0.0.1)", text(s.host)},
      {"--port", "N", "the port to listen on (default 0: any free port)", [&s](auto v) { return set_port(s.port, v); }},
      {"--page-port", "N", "also serve the test pages over plain HTTP on this port (0: any free port)",
       [&s](auto v) { return set_port(s.page_port.emplace(), v); }},
      {"--cert-out", "FILE", "where the certificate goes, for agents to trust (needed with --tls)", text(s.cert_out)},
      {"--key-file", "FILE", "keep the certificate and key across restarts (with --tls)", text(s.key_file)},
      {"--code", "CODE", "a one-shot enrolment code to redeem (repeat for more)",
       [&e](std::string_view v) -> std::optional<std::string> {
         e.add_code(std::string(v));
         return std::nullopt;
       }},
      {"--fault", "KIND", "redeem misbehaves: malformed-reply or no-answer", [&e](auto v) { return set_fault(e, v); }},
      {"--trust-any-agent", "", "welcome agents this server did not enrol",
       [&e](std::string_view) -> std::optional<std::string> {
         e.trust_any_agent();
         return std::nullopt;
       }},
      {"--commands", "FILE", "JSON commands, one a line, sent to every agent after its welcome", text(s.commands_file)},
      {"--commands-from-stdin", "", "each line typed goes to every agent; a line starting with ':' is a directive",
       flag(s.commands_from_stdin, true)},
  };
}

std::vector<Directive> core_directives(Agents& agents) {
  return {
      {":close", "", "a close frame ends every agent's connection",
       [&agents](std::string_view) {
         // Counted before the connections are ended, since ending them may shrink the registry and
         // the message would then report too few.
         const auto n = agents.count();
         agents.close_all();
         say("dev-server: sending a close frame to " + std::to_string(n) + " agent(s)");
         return true;
       }},
      {":drop", "", "every agent's connection reset without a close frame",
       [&agents](std::string_view) {
         const auto n = agents.count();
         agents.drop_all();
         say("dev-server: dropped the connection of " + std::to_string(n) + " agent(s)");
         return true;
       }},
  };
}

}  // namespace

// Puts the four parts together; the callbacks keep references to all three arguments.
Feature core_feature(Settings& settings, Enrolment& enrolment, Agents& agents) {
  Feature f;
  f.options = core_options(settings, enrolment);
  f.directives = core_directives(agents);
  // Printed lines never show a token: every later recorder and the JSON line see it redacted.
  f.recorders.push_back(Recorder::of<agent_msg::Hello>([](agent_msg::Hello& hello) {
    // AgentInbox answers the hello before it runs the recorders, so the token has already been
    // compared when it is overwritten here.
    hello.device_token = "<redacted>";
    return Recorded::PassOn;
  }));
  // redeem may return no response at all, which is how the no-answer fault reaches the server.
  f.routes.push_back({"POST", "/api/enrollment/redeem", [&enrolment](const HttpRequest& req) { return enrolment.redeem(req); }});
  return f;
}

std::optional<std::string> check_settings(Settings& s) {
  // make_address reads only numeric addresses, so the name has to be replaced before parsing.
  if (s.host == "localhost") s.host = "127.0.0.1";
  boost::system::error_code ec;
  const auto addr = boost::asio::ip::make_address(s.host, ec);
  if (ec || !addr.is_loopback()) return "the development server listens on loopback addresses only";
  if (s.tls && !s.cert_out) return "--tls needs --cert-out to hand the certificate to the agent";
  if (!s.tls && s.key_file) return "--key-file goes with --tls";
  return std::nullopt;
}

}  // namespace jorv::dev_server
