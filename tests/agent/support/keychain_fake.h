/*
 * Constructing the fake registers an opener that gives the code under test a new handle on each
 * successful open; destroying it clears the opener. The opener, the handles and the test's own
 * accessors share one state, so an item stored through one handle is visible to later ones and to
 * the test. Each operation first counts its call and checks for a planned failure, before it looks
 * at the items. The state has no lock, so a test should touch it only while no keychain call is
 * running.
 */
#pragma once

// An in-memory keychain for tests, put in place through the platform's opener seam. Each
// operation can be made to fail from its n-th call on, to drive the save's failure paths.

#include <map>
#include <optional>
#include <span>
#include <memory>
#include <string>
#include <vector>

#include "platform/keychain.h"

namespace jorv::testing {

class FakeKeychain {
 public:
  // The last entry is not an operation but the size of the per-operation arrays.
  enum Op { Open, Find, Add, Modify, Delete, kOpCount };

  struct State {
    std::map<std::string, std::vector<uint8_t>> items;  // by account
    int calls[kOpCount] = {};
    // -1 means no planned failure. A new operation needs its own -1 here: a missing initializer
    // would be 0, which fails from the first call.
    int fail_from[kOpCount] = {-1, -1, -1, -1, -1};  // the 0-based call from which the op fails
    platform::KeychainStatus failure = platform::kKeychainIoError;
  };

  FakeKeychain() {
    auto state = state_;
    // Captures the shared state and not `this`, so the opener and its handles keep the state alive
    // by themselves.
    platform::set_keychain_opener([state]() -> platform::KeychainOpen {
      if (state->fails(Open)) return {nullptr, state->failure, false};
      return {std::make_unique<Handle>(state), platform::kKeychainOk, false};
    });
  }
  ~FakeKeychain() { platform::set_keychain_opener({}); }

  State& state() { return *state_; }
  std::map<std::string, std::vector<uint8_t>>& items() { return state_->items; }
  std::optional<std::string> token(const std::string& account) const {
    auto it = state_->items.find(account);
    if (it == state_->items.end()) return std::nullopt;
    return std::string(it->second.begin(), it->second.end());
  }
  // Goes straight to the map: replaces an existing item, counts no call and cannot be made to
  // fail.
  void put(const std::string& account, const std::string& token) {
    state_->items[account] = std::vector<uint8_t>(token.begin(), token.end());
  }
  // Fails `op` from its next call on (after `after` more successful calls).
  void fail(Op op, int after = 0) { state_->fail_from[op] = state_->calls[op] + after; }

 private:
  struct SharedState : State {
    bool fails(Op op) {
      // Failed calls are counted too. After two adds, fail(Add, 1) sets the limit to 2 + 1 = 3:
      // the third add has n = 2 and succeeds, the fourth has n = 3 and fails, as do all later
      // ones.
      const int n = calls[op]++;
      return fail_from[op] >= 0 && n >= fail_from[op];
    }
  };

  class Handle : public platform::SystemKeychain {
   public:
    explicit Handle(std::shared_ptr<SharedState> s) : s_(std::move(s)) {}
    // The first argument is ignored here and in the other operations: items are told apart by
    // account alone.
    platform::KeychainStatus find_generic_password(std::string_view, std::string_view account,
                                                   const platform::PasswordCopy& copy) override {
      if (s_->fails(Find)) return s_->failure;
      auto it = s_->items.find(std::string(account));
      if (it == s_->items.end()) return platform::kKeychainItemNotFound;
      copy(it->second);
      return platform::kKeychainOk;
    }
    platform::KeychainStatus add_generic_password(std::string_view, std::string_view account,
                                                  std::span<const uint8_t> data) override {
      if (s_->fails(Add)) return s_->failure;
      // Add never overwrites and modify never creates, so a caller that wants to store either way
      // has to handle both statuses.
      if (s_->items.count(std::string(account))) return platform::kKeychainDuplicateItem;
      s_->items[std::string(account)].assign(data.begin(), data.end());
      return platform::kKeychainOk;
    }
    platform::KeychainStatus modify_generic_password(std::string_view, std::string_view account,
                                                     std::span<const uint8_t> data) override {
      if (s_->fails(Modify)) return s_->failure;
      auto it = s_->items.find(std::string(account));
      if (it == s_->items.end()) return platform::kKeychainItemNotFound;
      it->second.assign(data.begin(), data.end());
      return platform::kKeychainOk;
    }
    platform::KeychainStatus delete_generic_password(std::string_view, std::string_view account) override {
      if (s_->fails(Delete)) return s_->failure;
      return s_->items.erase(std::string(account)) ? platform::kKeychainOk : platform::kKeychainItemNotFound;
    }

   private:
    std::shared_ptr<SharedState> s_;
  };

  std::shared_ptr<SharedState> state_ = std::make_shared<SharedState>();
};

}  // namespace jorv::testing
