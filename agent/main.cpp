// The one entry of every role: parse the command line, set up logging (by role), helper-log
// archiving, the crash handlers and the runtime, run the subcommand and turn its outcome into the
// exit status.

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "agent/app/cli.h"
#include "agent/app/subcommands.h"
#include "agent/async/runtime.h"
#include "agent/config/config.h"
#include "agent/logging/crashlog.h"
#include "agent/logging/helper_log_archive.h"
#include "agent/logging/log.h"
#include "agent/logging/log_targets.h"
#include "agent/logging/logging.h"

namespace {

constexpr int kFailureStatus = 1;

void write_text(std::FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

// Only `run` reads its configuration before logging exists, and only for the filter.
std::optional<std::string> config_log_filter(const jorv::cli::Commands& command) {
  const auto* run = std::get_if<jorv::cli::RunArgs>(&command);
  if (!run) return std::nullopt;
  const std::string path = run->config.value_or(std::string(jorv::kDefaultConfigPath));
  auto config = jorv::load_agent_config(path);
  if (!config) return std::nullopt;
  return config->log_filter;
}

void install_logging(const jorv::cli::Commands& command, const std::vector<std::string>& args) {
  jorv::log::Setup setup;
  setup.filter = jorv::log::choose_filter(std::getenv(jorv::log::kFilterEnvVar.data()), config_log_filter(command));
  setup.colours = jorv::log::colours_enabled(std::getenv("NO_COLOR"), ::isatty(STDOUT_FILENO) == 1);
  if (jorv::log::wants_helper_log(std::getenv("JORV_HELPER_TOKEN"), args)) {
    // Without the file the helper still logs to standard output and the ring.
    if (auto fd = jorv::log::open_helper_log(std::string(jorv::log::kHelperLogPath))) setup.helper_log_fd = *fd;
  }
  jorv::log::install(std::move(setup));
}

int run_subcommand(const jorv::cli::Cli& cli) {
  auto runtime = jorv::Runtime::create();
  if (!runtime) {
    write_text(stderr, jorv::error_report(runtime.error()));
    return kFailureStatus;
  }
  jorv::log::debug(jorv::kMainTarget, "running subcommand", {jorv::log::kv("subcommand", jorv::cli::command_name(cli.command))});
  auto result = jorv::run_command(cli.command, **runtime);
  (*runtime)->shutdown();
  if (!result) {
    write_text(stderr, jorv::error_report(result.error()));
    return kFailureStatus;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> args(argv, argv + argc);

  auto outcome = jorv::cli::parse(args);
  if (const auto* exit = std::get_if<jorv::cli::Exit>(&outcome)) {
    write_text(exit->to_stderr ? stderr : stdout, exit->text);
    return exit->status;
  }
  const auto& cli = std::get<jorv::cli::Cli>(outcome);

  install_logging(cli.command, args);
  const bool helper_role = std::holds_alternative<jorv::cli::RemoteHelperArgs>(cli.command) ||
                           std::holds_alternative<jorv::cli::JigglerHelperArgs>(cli.command);
  jorv::start_helper_log_archiving(helper_role);
  jorv::install_crash_handlers();

  jorv::exit_process(jorv::run_main_guarded([&] { return run_subcommand(cli); }));
}
