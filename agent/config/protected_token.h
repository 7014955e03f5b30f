#pragma once

// The device token in the System keychain: a generic password under a fixed service, with the
// device id as account. `agent.toml` names only the protection scheme (kTokenProtectionMarker).
//
// Synchronous; the operations block on the keychain and are called from one task at a time. The
// token, and the previous token a guard keeps for a rollback, are wiped before their storage is
// released, and no error text here contains either.

#include <optional>
#include <string>
#include <string_view>

#include "agent/base/secret.h"
#include "platform/keychain.h"
#include "shared/error.h"

namespace jorv {

inline constexpr std::string_view kDeviceTokenService = "com.jorv.agent.device-token";
inline constexpr std::string_view kTokenProtectionMarker = "macos-system-keychain-v1";

// Undoes a store: puts the item back as it was before (the previous token, or no item). A save
// settles it with `commit` or `rollback`; dropping an unsettled guard restores too and logs a
// failure, since nobody is left to receive it.
class KeychainRollbackGuard {
 public:
  KeychainRollbackGuard(std::string account, std::optional<SecretBytes> previous)
      : account_(std::move(account)), previous_(std::move(previous)) {}
  KeychainRollbackGuard(KeychainRollbackGuard&& o) noexcept;
  KeychainRollbackGuard& operator=(KeychainRollbackGuard&&) = delete;
  KeychainRollbackGuard(const KeychainRollbackGuard&) = delete;
  KeychainRollbackGuard& operator=(const KeychainRollbackGuard&) = delete;
  ~KeychainRollbackGuard();

  void commit();
  Result<Unit> rollback();

 private:
  std::string account_;
  std::optional<SecretBytes> previous_;
  bool committed_ = false;
};

struct StoredDeviceToken {
  std::string marker;  // always kTokenProtectionMarker
  KeychainRollbackGuard guard;
};

Result<std::unique_ptr<platform::SystemKeychain>> open_system_keychain();

// Stores the token under the account, keeping the previous data in the returned guard.
Result<StoredDeviceToken> store_device_token(std::string_view account, const SecretString& token);

// The token stored under the account; `marker` is the value of `device_token_protected` and must
// name this scheme exactly, else the keychain is not touched.
Result<SecretString> read_device_token(std::string_view account, std::string_view marker);

// Puts back `previous` (consumed and wiped), or deletes the item when there was none.
Result<Unit> restore_device_token(std::string_view account, std::optional<SecretBytes> previous);

// Succeeds when there is no item.
Result<Unit> delete_device_token(std::string_view account);

}  // namespace jorv
