#pragma once

// A feature of the development server is everything it adds, gathered in one value: options on
// the command line, directives typed on standard input, recorders of agent messages, HTTP routes
// (on the agents' listener) and page routes (on the plain page listener, --page-port, for a
// browser on this machine), and what it does once the server listens. The core (transport, enrolment, the agent
// connection) is one feature; the others are listed in features.inc, one line each, and each
// lives in a file of its own that returns its `Feature`, given the registry of connected agents.
// State a feature needs is owned by its lambdas (a shared_ptr they capture), so a feature adds
// nothing to any shared struct.
//
// Built and merged by main before the server runs; the parts then run as their own headers say.

#include <functional>
#include <vector>

#include "tools/dev_server/agents.h"
#include "tools/dev_server/directives.h"
#include "tools/dev_server/options.h"
#include "tools/dev_server/recorders.h"
#include "tools/dev_server/router.h"

namespace jorv::dev_server {

struct Feature {
  std::vector<Option> options;
  std::vector<Directive> directives;
  std::vector<Recorder> recorders;
  std::vector<Route> routes;
  std::vector<Route> page_routes;
  // Once the options are read and the server listens, before any connection is served: checks
  // and announcements. An exception ends the server with its text (status 1).
  std::function<void()> start;

  // Appends `other`'s parts after this one's (its start runs after this one's). Throws
  // std::logic_error when an option or directive name is taken already.
  void merge(Feature other);
};

// Every feature of features.inc, in its order, each made with `agents`, which must outlive it.
std::vector<Feature> listed_features(Agents& agents);

}  // namespace jorv::dev_server
