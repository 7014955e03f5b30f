// The command line: any argument vector (the input's parts between NUL bytes, after the program
// name) gives a subcommand or what to print and the exit status, never a crash. Texts to print
// are UTF-8 and end with a line break, usage errors go to standard error with status 2, and a
// parsed subcommand written back as options parses to the same subcommand.

#include <string>
#include <variant>
#include <vector>

#include "agent/app/cli.h"
#include "fuzz/fuzz_support.h"

using namespace jorv;

namespace {

using Args = std::vector<std::string>;

void option(Args& args, std::string_view name, const std::optional<std::string>& value) {
  if (value) args.push_back("--" + std::string(name) + "=" + *value);
}

// The parsed subcommand as its canonical argument vector.
Args written_back(const cli::Cli& parsed) {
  Args args = {"jorv-agent", std::string(cli::command_name(parsed.command))};
  std::visit(
      [&](const auto& c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, cli::EnrollArgs>) {
          option(args, "server", c.server);
          option(args, "code", c.code);
          option(args, "config", c.config);
          option(args, "support-mode", c.support_mode);
        } else if constexpr (std::is_same_v<T, cli::RunArgs>) {
          option(args, "config", c.config);
        } else if constexpr (std::is_same_v<T, cli::InstallArgs>) {
          option(args, "binary", c.binary);
          option(args, "config", c.config);
        } else if constexpr (std::is_same_v<T, cli::RemoteHelperArgs>) {
          option(args, "connect", c.connect);
          option(args, "device-id", c.device_id);
        } else if constexpr (std::is_same_v<T, cli::PowerHelperArgs>) {
          option(args, "action", c.action);
        }
      },
      parsed.command);
  return args;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Args args = {"jorv-agent"};
  if (size > 0) {
    for (auto& part : fuzz::split_at_nul(fuzz::as_text(data, size))) args.push_back(std::move(part));
  }
  const cli::ParseOutcome outcome = cli::parse(args);
  if (const auto* exit = std::get_if<cli::Exit>(&outcome)) {
    fuzz::require(exit->status == 0 || exit->status == 2, "unexpected exit status", exit->text);
    fuzz::require(exit->to_stderr == (exit->status == 2), "wrong stream for the status", exit->text);
    fuzz::require(exit->text.ends_with('\n'), "text without a final line break", exit->text);
    fuzz::require(wire::is_valid_utf8(exit->text), "text is not UTF-8", exit->text);
    return 0;
  }
  const auto& parsed = std::get<cli::Cli>(outcome);
  const cli::ParseOutcome again = cli::parse(written_back(parsed));
  const auto* reparsed = std::get_if<cli::Cli>(&again);
  fuzz::require(reparsed && *reparsed == parsed, "subcommand written back parses differently",
                std::string(cli::command_name(parsed.command)));
  return 0;
}
