// Storing, reading and deleting the device token in the System keychain.

#include "agent/config/protected_token.h"

#include <span>
#include <vector>

#include "agent/logging/log.h"
#include "agent/logging/log_targets.h"
#include "shared/wire/utf8.h"

namespace jorv {

namespace {

Error status_error(platform::KeychainStatus status) { return Error(platform::keychain_status_text(status)); }

// The span borrows the string's storage, so the text must outlive the keychain call it is handed
// to.
std::span<const uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// Used inside the lookup callbacks to keep the bytes beyond the callback, in storage that wipes
// itself.
SecretBytes copy_secret(std::span<const uint8_t> data) {
  return SecretBytes(std::vector<uint8_t>(data.begin(), data.end()));
}

// Whether an item exists; its data is discarded (and wiped by the keychain layer).
platform::KeychainStatus probe(platform::SystemKeychain& keychain, std::string_view account) {
  return keychain.find_generic_password(kDeviceTokenService, account, [](std::span<const uint8_t>) {});
}

// Probing first turns a missing item into success, so deleting twice, or undoing a store that has
// already been removed, is no error. Other probe failures are returned before any delete is tried.
Result<Unit> delete_found_item(platform::SystemKeychain& keychain, std::string_view account) {
  const platform::KeychainStatus status = probe(keychain, account);
  if (status == platform::kKeychainItemNotFound) return Unit{};
  if (status != platform::kKeychainOk) return fail(status_error(status));
  const platform::KeychainStatus deleted = keychain.delete_generic_password(kDeviceTokenService, account);
  if (deleted != platform::kKeychainOk) return fail("SecKeychainItemDelete failed with OSStatus {}", deleted);
  return Unit{};
}

}  // namespace

Result<std::unique_ptr<platform::SystemKeychain>> open_system_keychain() {
  platform::KeychainOpen opened = platform::open_system_keychain();
  if (opened.status != platform::kKeychainOk || !opened.keychain) {
    // An open that reports success but yields no keychain is turned into kKeychainNoSuchKeychain,
    // so the error never carries an "ok" status and callers may dereference a successful result
    // without a null check.
    const auto status = opened.status != platform::kKeychainOk ? opened.status : platform::kKeychainNoSuchKeychain;
    return fail(status_error(status).context(opened.failed_disabling_interaction ? "disabling keychain user interaction"
                                                                                 : "opening System keychain"));
  }
  return std::move(opened.keychain);
}

// Reads the old item, writes the new one, and only then builds the guard. A failure on the way
// returns no guard, so no rollback runs. The returned guard is armed: unless the caller commits
// it, its destruction undoes this store.
Result<StoredDeviceToken> store_device_token(std::string_view account, const SecretString& token) {
  auto keychain = open_system_keychain();
  if (!keychain) return fail(std::move(keychain).error());

  // No value means there was no item, while an empty value means an item with empty data. Rollback
  // deletes in the first case and writes back in the second.
  std::optional<SecretBytes> previous;
  const platform::KeychainStatus found = (*keychain)->find_generic_password(
      kDeviceTokenService, account, [&](std::span<const uint8_t> data) { previous = copy_secret(data); });
  // Only "found" and "not found" may go on. After another status the previous token is unknown,
  // and overwriting it could not be undone.
  if (found != platform::kKeychainOk && found != platform::kKeychainItemNotFound) return fail(status_error(found));
  if (found != platform::kKeychainOk) previous.reset();

  const auto data = bytes_of(token.expose());
  // A second lookup chooses between modify and add. A probe that fails for another reason also
  // leads to add, whose own status is then the one reported.
  const platform::KeychainStatus stored = probe(**keychain, account) == platform::kKeychainOk
                                              ? (*keychain)->modify_generic_password(kDeviceTokenService, account, data)
                                              : (*keychain)->add_generic_password(kDeviceTokenService, account, data);
  if (stored != platform::kKeychainOk) return fail(status_error(stored).context("storing device token in System keychain"));
  return StoredDeviceToken{std::string(kTokenProtectionMarker), KeychainRollbackGuard(std::string(account), std::move(previous))};
}

Result<SecretString> read_device_token(std::string_view account, std::string_view marker) {
  if (marker != kTokenProtectionMarker) return fail("unsupported macOS token protection format");
  auto keychain = open_system_keychain();
  if (!keychain) return fail(std::move(keychain).error());
  SecretBytes data;
  const platform::KeychainStatus found = (*keychain)->find_generic_password(
      kDeviceTokenService, account, [&](std::span<const uint8_t> bytes) { data = copy_secret(bytes); });
  // A missing item is an error here, unlike in deletion.
  if (found != platform::kKeychainOk) return fail(status_error(found).context("reading device token from System keychain"));
  const auto bytes = data.expose();
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (!wire::is_valid_utf8(text)) return fail("keychain device token is not UTF-8");
  return SecretString(std::string(text));
}

// If token B replaced token A, `previous` holds A and the item is modified back to A. If B was the
// first token, `previous` is empty and the item is deleted.
Result<Unit> restore_device_token(std::string_view account, std::optional<SecretBytes> previous) {
  auto keychain = open_system_keychain();
  if (!keychain) return fail(std::move(keychain).error());
  if (!previous) return delete_found_item(**keychain, account);

  // The span points into `previous`, which lives until this function returns.
  const auto data = previous->expose();
  const platform::KeychainStatus status = probe(**keychain, account) == platform::kKeychainOk
                                              ? (*keychain)->modify_generic_password(kDeviceTokenService, account, data)
                                              : (*keychain)->add_generic_password(kDeviceTokenService, account, data);
  if (status != platform::kKeychainOk)
    return fail(status_error(status).context("restoring previous device token in System keychain"));
  return Unit{};
}

Result<Unit> delete_device_token(std::string_view account) {
  auto keychain = open_system_keychain();
  if (!keychain) return fail(std::move(keychain).error());
  return delete_found_item(**keychain, account);
}

KeychainRollbackGuard::KeychainRollbackGuard(KeychainRollbackGuard&& o) noexcept
    : account_(std::move(o.account_)), previous_(std::move(o.previous_)), committed_(o.committed_) {
  // The source is marked settled so that only the new guard can restore. Otherwise destroying the
  // moved-from guard, now without a previous token, would take the path that deletes the item.
  o.previous_.reset();
  o.committed_ = true;
}

// Leaves the keychain alone and drops the old token at once instead of keeping it until
// destruction.
void KeychainRollbackGuard::commit() {
  committed_ = true;
  previous_.reset();
}

// Once the guard is settled this succeeds without touching the keychain, so calling it after
// `commit` or a second time is harmless.
Result<Unit> KeychainRollbackGuard::rollback() {
  if (committed_) {
    previous_.reset();
    return Unit{};
  }
  // Settled before the attempt: a failed restore goes to the caller once, and the destructor does
  // not try again.
  committed_ = true;
  std::optional<SecretBytes> previous = std::move(previous_);
  previous_.reset();
  return restore_device_token(account_, std::move(previous));
}

KeychainRollbackGuard::~KeychainRollbackGuard() {
  if (committed_) return;
  committed_ = true;
  auto restored = restore_device_token(account_, std::move(previous_));
  if (!restored)
    log::error(kProtectedTokenTarget, "macOS keychain rollback on drop failed",
               {log::kv("device_id", account_), log::kv("error", restored.error().full())});
}

}  // namespace jorv
