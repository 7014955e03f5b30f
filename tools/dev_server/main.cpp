// dev-server: a local stand-in for the service, for development and tests. It listens on a
// loopback port, over plain HTTP or over TLS with a self-signed certificate made at start (written
// to --cert-out so an agent can be told to trust it), and answers the enrolment redeem call for the
// one-shot codes it was started with. Agents connect to the WebSocket "/api/agents/connect": each
// message they send is printed as one JSON line, and commands from --commands (after the welcome)
// or typed on standard input (--commands-from-stdin) are sent to them; a typed line starting with
// ':' is a directive for the server (:close, :drop). With --page-port a second, plain HTTP listener
// serves the test pages to a browser on this machine.
//
// Its first line on standard output is "dev-server listening on <scheme>://<host>:<port>"; with
// --page-port one line "dev-server page on http://<host>:<port><path>" per page follows; later lines
// report what it did (never a code or a token). Its options, directives, recorders of agent
// messages and HTTP routes come from the features (feature.h): the core, then features.inc.

#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tools/dev_server/agent_inbox.h"
#include "tools/dev_server/certificate.h"
#include "tools/dev_server/core.h"
#include "tools/dev_server/feature.h"
#include "tools/dev_server/output.h"
#include "tools/dev_server/server.h"

namespace jorv::dev_server {
namespace {

int usage(const std::string& problem, const Feature& all) {
  const std::string text = "dev-server: " + problem + "\nusage: dev-server [option]...\n" + options_help(all.options) +
                           "directives, typed on standard input with --commands-from-stdin:\n" +
                           directives_help(all.directives);
  std::fputs(text.c_str(), stderr);
  return 2;
}

std::vector<std::string> read_commands(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("reading " + path + " failed");
  std::vector<std::string> commands;
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) commands.push_back(line);
  return commands;
}

int run(int argc, char** argv) {
  Settings settings;
  Enrolment enrolment;
  Agents agents;
  Feature all = core_feature(settings, enrolment, agents);
  for (auto& feature : listed_features(agents)) all.merge(std::move(feature));

  const std::vector<std::string_view> args(argv + 1, argv + argc);
  if (auto problem = parse_command_line(all.options, args)) return usage(*problem, all);
  if (auto problem = check_settings(settings)) return usage(*problem, all);

  std::optional<LoadedCertificate> certificate;
  if (settings.tls) certificate = load_or_make_certificate(*settings.cert_out, settings.key_file);
  std::vector<std::string> commands;
  if (settings.commands_file) commands = read_commands(*settings.commands_file);
  Router router;
  for (auto& route : all.routes) router.add(std::move(route));
  Router pages;
  for (auto& route : all.page_routes) pages.add(std::move(route));
  const AgentInbox inbox(enrolment, std::move(commands), all.recorders);

  run_server({settings, certificate ? &*certificate : nullptr, router, pages, inbox, agents, all.directives, [&] {
                if (settings.key_file) {
                  say(certificate->reused ? "dev-server: reusing the certificate in " + *settings.cert_out +
                                                " and its key in " + *settings.key_file
                                          : "dev-server: made a new certificate, written to " + *settings.cert_out +
                                                " with its key in " + *settings.key_file);
                }
                if (all.start) all.start();
              }});
  return 0;
}

}  // namespace
}  // namespace jorv::dev_server

int main(int argc, char** argv) {
  try {
    return jorv::dev_server::run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "dev-server: %s\n", e.what());
    return 1;
  }
}
