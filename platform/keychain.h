#pragma once

// Generic passwords in the System keychain, by service and account: the calls the device-token
// module needs of the Security framework, and nothing more. A handle is opened per operation and
// released when the operation ends.
//
// Called from one task at a time; the operations block on the keychain and take no lock. Results
// that carry password data hand it to the caller's copy function and then wipe the keychain
// layer's own buffer, so the only remaining copy is the caller's.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace jorv::platform {

// The Security framework's status codes (OSStatus): 0 is success.
using KeychainStatus = int32_t;
inline constexpr KeychainStatus kKeychainOk = 0;
inline constexpr KeychainStatus kKeychainItemNotFound = -25300;   // errSecItemNotFound
inline constexpr KeychainStatus kKeychainDuplicateItem = -25299;  // errSecDuplicateItem
inline constexpr KeychainStatus kKeychainNoSuchKeychain = -25294; // errSecNoSuchKeychain
inline constexpr KeychainStatus kKeychainInvalid = -25295;        // errSecInvalidKeychain
inline constexpr KeychainStatus kKeychainIoError = -36;           // errSecIO
inline constexpr KeychainStatus kKeychainParam = -50;             // errSecParam

// The framework's message for a status, or "OSStatus {n}" when it has none.
std::string keychain_status_text(KeychainStatus status);

// Receives the password data of a found item; the span is valid only during the call.
using PasswordCopy = std::function<void(std::span<const uint8_t>)>;

class SystemKeychain {
 public:
  virtual ~SystemKeychain() = default;

  // The item's data goes to `copy`. kKeychainItemNotFound when there is no such item.
  virtual KeychainStatus find_generic_password(std::string_view service, std::string_view account,
                                               const PasswordCopy& copy) = 0;
  // Fails with kKeychainDuplicateItem when the item exists.
  virtual KeychainStatus add_generic_password(std::string_view service, std::string_view account,
                                              std::span<const uint8_t> data) = 0;
  // Replaces the data of an existing item, changing no attribute.
  virtual KeychainStatus modify_generic_password(std::string_view service, std::string_view account,
                                                 std::span<const uint8_t> data) = 0;
  virtual KeychainStatus delete_generic_password(std::string_view service, std::string_view account) = 0;
};

// The result of opening: a handle, or the status of the step that failed.
struct KeychainOpen {
  std::unique_ptr<SystemKeychain> keychain;
  KeychainStatus status = kKeychainOk;
  bool failed_disabling_interaction = false;  // the failing step, for the caller's context text
};

// Opens the System keychain with user interaction disallowed for the duration of the open.
KeychainOpen open_system_keychain();

// The seam through which tests substitute their own keychain; an empty function restores the
// platform's. Not synchronised: set it before the code under test runs.
using KeychainOpener = std::function<KeychainOpen()>;
void set_keychain_opener(KeychainOpener opener);

}  // namespace jorv::platform
