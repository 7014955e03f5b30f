// The table of listed features, and merging features into one.

#include "tools/dev_server/feature.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace jorv::dev_server {

// Builds the feature list by including features.inc twice under two meanings of one macro: first
// each entry declares its factory, then each becomes a push_back of that factory's result. An
// entry NAME therefore needs a NAME_feature(Agents&) defined in some linked file. Feature::merge
// folds such values into one.
#define DEV_SERVER_FEATURE(name) Feature name##_feature(Agents& agents);
#include "tools/dev_server/features.inc"
#undef DEV_SERVER_FEATURE

std::vector<Feature> listed_features([[maybe_unused]] Agents& agents) {
  std::vector<Feature> features;
#define DEV_SERVER_FEATURE(name) features.push_back(name##_feature(agents));
#include "tools/dev_server/features.inc"
#undef DEV_SERVER_FEATURE
  return features;
}

namespace {

template <class Entry>
void append_named(std::vector<Entry>& to, std::vector<Entry>& from, const char* what) {
  for (auto& e : from) {
    // `to` already holds what this loop has moved, so a name repeated within one feature throws as
    // well.
    if (std::any_of(to.begin(), to.end(), [&](const Entry& x) { return x.name == e.name; }))
      throw std::logic_error(std::string(what) + " " + std::string(e.name) + " is defined twice");
    to.push_back(std::move(e));
  }
}

}  // namespace

void Feature::merge(Feature other) {
  append_named(options, other.options, "option");
  append_named(directives, other.directives, "directive");
  for (auto& r : other.recorders) recorders.push_back(std::move(r));
  for (auto& r : other.routes) routes.push_back(std::move(r));
  for (auto& r : other.page_routes) page_routes.push_back(std::move(r));
  if (!other.start) return;
  if (!start) {
    start = std::move(other.start);
    return;
  }
  // The old start moves into the new one, so merges nest in order; if first() throws, then() does
  // not run.
  start = [first = std::move(start), then = std::move(other.start)] {
    first();
    then();
  };
}

}  // namespace jorv::dev_server
