#pragma once

// The devices this server knows: it redeems the one-shot enrolment codes it was started with,
// each for a new device id and token, and answers an agent's hello with a welcome when the id and
// token are a pair it handed out (or when it trusts any agent), with a rejection otherwise. With
// a fault set, redeem misbehaves on purpose so a client's error paths can be tried.
//
// Configured by the command line before the server runs; used on the I/O thread after that.

#include <map>
#include <optional>
#include <set>
#include <string>

#include "shared/agent/connection_reports.h"
#include "tools/dev_server/router.h"

namespace jorv::dev_server {

enum class RedeemFault {
  None,
  MalformedReply,  // a 200 whose JSON breaks off
  NoAnswer,        // the connection held open without an answer
};

class Enrolment {
 public:
  void add_code(std::string code) { unused_codes_.insert(std::move(code)); }
  void set_fault(RedeemFault fault) { fault_ = fault; }
  // Welcome agents enrolled elsewhere (or before a restart).
  void trust_any_agent() { trust_any_agent_ = true; }

  // POST /api/enrollment/redeem.
  std::optional<HttpResponse> redeem(const HttpRequest& req);

  struct HelloAnswer {
    bool welcomed = false;
    std::string text;  // the welcome or rejected message
  };
  HelloAnswer answer(const agent_msg::Hello& hello) const;

 private:
  std::set<std::string> unused_codes_;
  std::map<std::string, std::string> tokens_;  // by device id
  RedeemFault fault_ = RedeemFault::None;
  bool trust_any_agent_ = false;
};

}  // namespace jorv::dev_server
