#pragma once

// agent/app/ is the top of the agent: the command line, one function per subcommand, enrolment
// (which ties the configuration, the HTTP client and the OS-version check together) and the
// diagnostics command. It may use every other folder; nothing uses it but main.cpp.
//
// One function per subcommand, called by main on the main thread after start-up. Each returns the
// subcommand's outcome; main turns a failure into the "Error: " report and status 1.

#include "agent/app/cli.h"
#include "agent/async/runtime.h"
#include "shared/error.h"

namespace jorv {

Result<Unit> run_enroll(const cli::EnrollArgs& args, Runtime& runtime);
Result<Unit> run_run(const cli::RunArgs& args, Runtime& runtime);
Result<Unit> run_install(const cli::InstallArgs& args);
Result<Unit> run_uninstall(const cli::UninstallArgs& args);
Result<Unit> run_print_launchdaemon_plist(const cli::PrintLaunchdaemonPlistArgs& args);
Result<Unit> run_remote_helper(const cli::RemoteHelperArgs& args, Runtime& runtime);
Result<Unit> run_power_helper(const cli::PowerHelperArgs& args);
Result<Unit> run_jiggler_helper(const cli::JigglerHelperArgs& args);
Result<Unit> run_macos_desktop_helper(const cli::MacosDesktopHelperArgs& args, Runtime& runtime);
Result<Unit> run_version(const cli::VersionArgs& args);
Result<Unit> run_diag(const cli::DiagArgs& args);

// Dispatches to the function above that matches the parsed command.
Result<Unit> run_command(const cli::Commands& command, Runtime& runtime);

// The report of a failed subcommand: "Error: " and the outermost message; with causes, a blank line,
// "Caused by:" and the causes (indented by four, or numbered when there are two or more).
std::string error_report(const Error& error);

}  // namespace jorv
