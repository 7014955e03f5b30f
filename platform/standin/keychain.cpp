// The keychain stand-in: one file per item in a directory only its owner can enter. Files are
// replaced by an atomic rename, so a reader sees the old data or the new, never a mix.

#include "platform/keychain.h"

#include <fcntl.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "platform/standin/settings.h"

namespace jorv::platform {

namespace {

constexpr mode_t kStoreDirMode = 0700;
constexpr mode_t kItemMode = 0600;

// Guards both settings below. It is not recursive, so nothing that locks it may be called while it
// is held.
std::mutex g_settings_mutex;
std::optional<std::string> g_store_dir;
KeychainOpener g_opener;

// explicit_bzero is used because a plain memset before the storage is released may be optimised
// away. Only size() bytes are cleared, not spare capacity.
void wipe(std::vector<uint8_t>& bytes) {
  if (!bytes.empty()) explicit_bzero(bytes.data(), bytes.size());
  bytes.clear();
}

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The unsigned type matters: a negative char would shift to a negative index into the digits.
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 0xf];
  }
  return out;
}

// The service and account spelled in hexadecimal, so any bytes make a safe file name.
std::string item_file_name(std::string_view service, std::string_view account) {
  // A hyphen is no hex digit, so the two parts cannot run together: "ab" and "c" give 6162-63,
  // while "a" and "bc" give 61-6263.
  return hex(service) + "-" + hex(account);
}

// ENAMETOOLONG counts as a bad parameter because the file name grows with the service and account,
// two characters a byte.
KeychainStatus status_from_errno(int err) {
  switch (err) {
    case ENOENT: return kKeychainItemNotFound;
    case ENAMETOOLONG:
    case EINVAL: return kKeychainParam;
    default: return kKeychainIoError;
  }
}

// Creates every missing component; only the last one is the store, made private.
bool make_store_dirs(const std::string& dir) {
  // Starting at 1 skips a leading slash: "/a/b" makes "/a", then "/a/b". An existing component is
  // accepted here whatever it is; the caller's open with O_DIRECTORY rejects a final one that is
  // no directory.
  for (std::size_t i = 1; i <= dir.size(); ++i) {
    if (i != dir.size() && dir[i] != '/') continue;
    const std::string prefix = dir.substr(0, i);
    const mode_t mode = i == dir.size() ? kStoreDirMode : 0755;
    if (::mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST) return false;
  }
  return true;
}

// Owns the directory descriptor and closes it when destroyed. Items are reached relative to that
// descriptor, so they stay in the directory that was checked on opening, even if its path is later
// renamed.
class FileKeychain final : public SystemKeychain {
 public:
  explicit FileKeychain(int dir_fd) : dir_fd_(dir_fd) {}
  ~FileKeychain() override { ::close(dir_fd_); }

  KeychainStatus find_generic_password(std::string_view service, std::string_view account,
                                       const PasswordCopy& copy) override {
    const std::string name = item_file_name(service, account);
    const int fd = ::openat(dir_fd_, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return status_from_errno(errno);
    std::vector<uint8_t> data;
    const KeychainStatus status = read_item(fd, data);
    ::close(fd);
    // The buffer is wiped as soon as the callback returns, so a view of it must not be kept.
    // Partly read data is wiped too, without reaching the callback.
    if (status == kKeychainOk) copy(data);
    wipe(data);
    return status;
  }

  KeychainStatus add_generic_password(std::string_view service, std::string_view account,
                                      std::span<const uint8_t> data) override {
    const std::string name = item_file_name(service, account);
    struct stat st{};
    // The name itself is examined, not a link's target, so even a dangling link counts as a
    // duplicate.
    if (::fstatat(dir_fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return kKeychainDuplicateItem;
    if (errno != ENOENT) return status_from_errno(errno);
    return write_item(name, data);
  }

  KeychainStatus modify_generic_password(std::string_view service, std::string_view account,
                                         std::span<const uint8_t> data) override {
    const std::string name = item_file_name(service, account);
    struct stat st{};
    // A missing item ends here as not found; write_item alone would create it.
    if (::fstatat(dir_fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return status_from_errno(errno);
    return write_item(name, data);
  }

  KeychainStatus delete_generic_password(std::string_view service, std::string_view account) override {
    const std::string name = item_file_name(service, account);
    if (::unlinkat(dir_fd_, name.c_str(), 0) != 0) return status_from_errno(errno);
    ::fsync(dir_fd_);
    return kKeychainOk;
  }

 private:
  // The caller keeps ownership of the descriptor and must wipe the data, even after a failure.
  static KeychainStatus read_item(int fd, std::vector<uint8_t>& data) {
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return kKeychainIoError;
    // Reserving the file's size lets the usual read finish without moving the secret to new
    // storage.
    data.reserve(static_cast<std::size_t>(st.st_size));
    std::array<uint8_t, 512> chunk{};
    for (;;) {
      const ssize_t n = ::read(fd, chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        explicit_bzero(chunk.data(), chunk.size());
        return kKeychainIoError;
      }
      if (n == 0) break;
      // Growing past the reserved size would leave a copy behind in the old storage.
      if (data.size() + static_cast<std::size_t>(n) > data.capacity()) {
        std::vector<uint8_t> bigger;
        // With 512 bytes held and 100 more to come, this reserves 1224. The old bytes are copied
        // and wiped before the swap, so the storage released holds none of them.
        bigger.reserve((data.size() + static_cast<std::size_t>(n)) * 2);
        bigger.assign(data.begin(), data.end());
        wipe(data);
        data.swap(bigger);
      }
      data.insert(data.end(), chunk.begin(), chunk.begin() + n);
    }
    explicit_bzero(chunk.data(), chunk.size());
    return kKeychainOk;
  }

  // Writes a complete temporary file beside the item and then renames it over the name. On failure
  // before the rename, the old item is untouched.
  KeychainStatus write_item(const std::string& name, std::span<const uint8_t> data) {
    uint64_t nonce = 0;
    if (::getrandom(&nonce, sizeof nonce, 0) != sizeof nonce) return kKeychainIoError;
    // The leading dot keeps temporary names apart from item names, which hold only hex digits and
    // a hyphen. The random part separates concurrent writers.
    const std::string temp = "." + name + "." + hex(std::string_view(reinterpret_cast<const char*>(&nonce), sizeof nonce)) + ".tmp";
    // O_EXCL makes a name that already exists fail instead of writing into that file.
    const int fd = ::openat(dir_fd_, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kItemMode);
    if (fd < 0) return status_from_errno(errno);
    // The umask can take bits away from the mode given to openat, so the mode is set again
    // explicitly.
    bool ok = ::fchmod(fd, kItemMode) == 0;
    std::size_t written = 0;
    while (ok && written < data.size()) {
      const ssize_t n = ::write(fd, data.data() + written, data.size() - written);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) ok = false;
      else written += static_cast<std::size_t>(n);
    }
    // The contents must reach the disk before the rename; otherwise a crash could leave the item's
    // name on incomplete data.
    ok = ok && ::fsync(fd) == 0;
    // close stands first so that it runs even after an earlier step has failed.
    ok = (::close(fd) == 0) && ok;
    ok = ok && ::renameat(dir_fd_, temp.c_str(), dir_fd_, name.c_str()) == 0;
    if (!ok) {
      ::unlinkat(dir_fd_, temp.c_str(), 0);
      return kKeychainIoError;
    }
    ::fsync(dir_fd_);
    return kKeychainOk;
  }

  int dir_fd_;
};

KeychainOpen open_file_keychain() {
  const std::string dir = standin::keychain_store_dir();
  if (dir.empty() || !make_store_dirs(dir)) return {nullptr, kKeychainNoSuchKeychain, false};
  // The owner and mode checks below use this descriptor rather than the path, so what is checked
  // is what gets used.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return {nullptr, kKeychainNoSuchKeychain, false};
  struct stat st{};
  // A store another user owns, or one that others could enter, is not trusted with secrets.
  if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid() ||
      ((st.st_mode & 07777) != kStoreDirMode && ::fchmod(fd, kStoreDirMode) != 0)) {
    ::close(fd);
    return {nullptr, kKeychainInvalid, false};
  }
  // The descriptor now belongs to the keychain object, which closes it.
  return {std::make_unique<FileKeychain>(fd), kKeychainOk, false};
}

}  // namespace

std::string keychain_status_text(KeychainStatus status) {
  switch (status) {
    case kKeychainOk: return "No error.";
    case kKeychainItemNotFound: return "The specified item could not be found in the keychain.";
    case kKeychainDuplicateItem: return "The specified item already exists in the keychain.";
    case kKeychainNoSuchKeychain: return "The specified keychain could not be found.";
    case kKeychainInvalid: return "The specified keychain is not a valid keychain file.";
    case kKeychainIoError: return "I/O error.";
    case kKeychainParam: return "One or more parameters passed to a function were not valid.";
    default: return "OSStatus " + std::to_string(status);
  }
}

KeychainOpen open_system_keychain() {
  KeychainOpener opener;
  {
    std::lock_guard lock(g_settings_mutex);
    // Copied under the lock and called outside it, so an opener may itself use functions that take
    // this mutex.
    opener = g_opener;
  }
  if (opener) return opener();
  return open_file_keychain();
}

void set_keychain_opener(KeychainOpener opener) {
  std::lock_guard lock(g_settings_mutex);
  // An empty opener brings back the file store for later opens.
  g_opener = std::move(opener);
}

namespace standin {

// A directory set in-process wins over the environment variable, and that over the built-in
// default. An empty variable counts as unset.
std::string keychain_store_dir() {
  {
    std::lock_guard lock(g_settings_mutex);
    if (g_store_dir) return *g_store_dir;
  }
  if (const char* env = std::getenv(std::string(kKeychainDirEnv).c_str()); env && *env) return env;
  return std::string(kDefaultKeychainStoreDir);
}

// nullopt hands the choice back to the environment. Keychains already open keep their directory.
void set_keychain_store_dir(std::optional<std::string> dir) {
  std::lock_guard lock(g_settings_mutex);
  g_store_dir = std::move(dir);
}

}  // namespace standin
}  // namespace jorv::platform
