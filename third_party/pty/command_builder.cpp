// The child's description and the shell and environment it starts with.

#include <errno.h>
#include <pwd.h>
#include <unistd.h>

#include "third_party/pty/pty.h"

// Gathers the environment a child starts with and picks its shell. get_base_env copies the
// process's variables and then replaces SHELL with the answer of passwd_shell. get_shell prefers
// the builder's own SHELL and turns to passwd_shell when that is absent, not UTF-8 or not
// executable. passwd_shell falls back to /bin/sh on each failure, so neither caller has to handle
// a missing shell.
extern char** environ;

namespace jorv::pty {
namespace {

// The lead byte gives the sequence length and the top bits; each continuation byte then adds six
// bits. An empty string is valid.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, cp = c & 0x07;
    } else {
      return false;
    }
    // Must come before the loop, which reads up to s[i + len - 1].
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Refuses code points written longer than needed, surrogates and values past the Unicode
    // range. For example, C0 80 decodes to 0, below the two-byte minimum of 0x80.
    const uint32_t min = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

constexpr const char* kFallbackShell = "/bin/sh";

}  // namespace

namespace detail {
bool is_valid_utf8(std::string_view s) { return valid_utf8(s); }
}  // namespace detail

CommandBuilder::CommandBuilder(std::vector<std::string> args) : args_(std::move(args)) {
  // Keeps a program slot at index 0 even for an empty list.
  if (args_.empty()) args_.emplace_back();
}

void CommandBuilder::env(std::string key, std::string value) {
  // The entry copies the key because the next line moves the original into the map.
  EnvEntry entry{false, key, std::move(value)};
  env_.insert_or_assign(std::move(key), std::move(entry));
}

const std::string* CommandBuilder::get_env(std::string_view key) const {
  auto it = env_.find(std::string(key));
  return it == env_.end() ? nullptr : &it->second.value;
}

std::string passwd_shell() {
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buf(16384);
  // A user without a record gives a zero return with `found` left null, so both are tested.
  if (::getpwuid_r(::getuid(), &entry, buf.data(), buf.size(), &found) != 0 || found == nullptr || !entry.pw_shell)
    return kFallbackShell;
  // pw_shell points into `buf`, so the text is copied out before it is returned.
  const std::string shell = entry.pw_shell;
  if (!valid_utf8(shell)) {
    detail::warn("passwd database shell could not be represented as utf-8: invalid utf-8 sequence, falling back to "
                 "/bin/sh");
    return kFallbackShell;
  }
  if (::access(shell.c_str(), X_OK) != 0) {
    detail::warn("passwd database shell=" + shell + " which is not executable (" + os_error_display(errno) +
                 "), falling back to /bin/sh");
    return kFallbackShell;
  }
  return shell;
}

std::string CommandBuilder::get_shell() const {
  if (const std::string* shell = get_env("SHELL"); shell && valid_utf8(*shell)) {
    if (::access(shell->c_str(), X_OK) == 0) return *shell;
    detail::warn("$SHELL -> " + *shell + " which is not executable (" + os_error_display(errno) +
                 "), falling back to password db lookup");
  }
  return passwd_shell();
}

EnvMap get_base_env() {
  EnvMap env;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    // Splits at the first `=`, so `A=b=c` gives key `A` and value `b=c`.
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key(entry.substr(0, eq));
    env.insert_or_assign(key, EnvEntry{true, key, std::string(entry.substr(eq + 1))});
  }
  // Comes after the loop so that it overrides an inherited SHELL.
  env.insert_or_assign("SHELL", EnvEntry{true, "SHELL", passwd_shell()});
  return env;
}

}  // namespace jorv::pty
