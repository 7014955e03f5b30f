// The log-filter text (environment or `agent.toml`): any text gives a filter or none, never a
// crash. A filter that lets an event through lets every more severe event of that target through,
// and never lets anything through beyond its most verbose level (the quick reject before
// formatting relies on that); choosing among the sources takes a text that parses.

#include <string>
#include <vector>

#include "agent/logging/logging.h"
#include "fuzz/fuzz_support.h"

using namespace jorv;

namespace {

constexpr log::Level kLevels[] = {log::Level::Error, log::Level::Warn, log::Level::Info, log::Level::Debug,
                                  log::Level::Trace};

bool within(log::Level level, std::optional<log::Level> most_verbose) {
  return most_verbose && static_cast<int>(level) <= static_cast<int>(*most_verbose);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(fuzz::as_text(data, size));
  const auto filter = log::Filter::parse(text);
  if (!filter) return 0;

  // Targets the agent uses, and every prefix of the text's own words, which directives name.
  std::vector<std::string> targets = {"", "jorv_agent", "jorv_agent::run", "jorv_agent::run::session", "other"};
  for (std::size_t start = 0, i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != ',' && text[i] != '=') continue;
    const std::string word = text.substr(start, i - start);
    targets.push_back(word);
    targets.push_back(word + "::x");
    start = i + 1;
  }
  const auto most_verbose = filter->max_level();
  for (const std::string& target : targets) {
    bool allowed_before = true;
    for (log::Level level : kLevels) {
      const bool allowed = filter->allows(level, target);
      fuzz::require(allowed_before || !allowed, "a less severe level passes where a more severe one does not", target);
      fuzz::require(!allowed || within(level, most_verbose), "passes beyond the most verbose level", target);
      allowed_before = allowed;
    }
  }
  const log::Filter chosen = log::choose_filter(nullptr, text);
  for (const std::string& target : targets)
    for (log::Level level : kLevels)
      fuzz::require(chosen.allows(level, target) == filter->allows(level, target), "the chosen filter differs", text);
  return 0;
}
