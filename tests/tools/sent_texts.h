#pragma once

// An agent connection for the development server's feature tests: it keeps every text the server
// sends it, in order, and ignores closing and dropping.

#include <string>
#include <utility>
#include <vector>

#include "tools/dev_server/agents.h"

namespace jorv::testing {

class SentTexts final : public dev_server::AgentConnection {
 public:
  explicit SentTexts(std::vector<std::string>& sent) : sent_(sent) {}
  void send(std::string text) override { sent_.push_back(std::move(text)); }
  void close() override {}
  void drop() override {}

 private:
  std::vector<std::string>& sent_;
};

}  // namespace jorv::testing
