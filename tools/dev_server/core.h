#pragma once

// The core of the development server as a feature: the transport options, enrolment (codes,
// faults, the redeem route), the commands for agents, the :close and :drop directives and the
// redaction of the hello's token before it is printed.
//
// Made by main before the command line is read; its options write into `settings` and
// `enrolment`, its directives act on `agents`; all three must outlive it.

#include <optional>
#include <string>

#include "tools/dev_server/enrolment.h"
#include "tools/dev_server/feature.h"
#include "tools/dev_server/settings.h"

namespace jorv::dev_server {

Feature core_feature(Settings& settings, Enrolment& enrolment, Agents& agents);

// What the options cannot check one by one: a loopback host, TLS with a certificate to hand out,
// --key-file with TLS only. "localhost" becomes 127.0.0.1. A problem for the usage text, if any.
std::optional<std::string> check_settings(Settings& settings);

}  // namespace jorv::dev_server
