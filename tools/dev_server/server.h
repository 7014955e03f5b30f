#pragma once

// The network side of the development server: the listening socket on loopback, HTTP and TLS
// sessions, requests to the router, the plain page listener (--page-port) and its router, the agent WebSocket "/api/agents/connect" (each text to the
// inbox, queued texts and directives back out), and the lines typed on standard input.
//
// This is the one translation unit that includes Beast; everything it calls into is plain C++.
// `run_server` runs the one I/O thread on the caller's thread; with --commands-from-stdin a
// thread of its own reads standard input and posts each line to the I/O thread.

#include <functional>
#include <span>

#include "tools/dev_server/agent_inbox.h"
#include "tools/dev_server/agents.h"
#include "tools/dev_server/certificate.h"
#include "tools/dev_server/directives.h"
#include "tools/dev_server/router.h"
#include "tools/dev_server/settings.h"

namespace jorv::dev_server {

struct ServerParts {
  const Settings& settings;
  const LoadedCertificate* certificate;  // with TLS only
  const Router& router;  // on the agents' listener
  const Router& pages;   // on the page listener (with settings.page_port): nothing else is served there
  const AgentInbox& inbox;
  Agents& agents;  // filled and emptied as agents connect and go
  std::span<const Directive> directives;
  std::function<void()> started;  // after the "listening on" line, before anything is served
};

// Prints "dev-server listening on <scheme>://<host>:<port>" (then, with a page listener, one
// "dev-server page on http://<host>:<port><path>" line per page) and serves until SIGINT or SIGTERM.
// Throws std::runtime_error when it cannot start (an unusable certificate, a taken port).
void run_server(const ServerParts& parts);

}  // namespace jorv::dev_server
