#pragma once

// The project's one error type: a chain of context texts, outermost first ("loading config from
// /x: reading file: No such file or directory"). Each layer adds its own context around the cause
// it received. `Result<T>` holds a value or such an error.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "shared/expected.h"

namespace jorv {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }
  template <class... Args>
  static Error format(fmt::format_string<Args...> f, Args&&... args) {
    return Error(fmt::format(f, std::forward<Args>(args)...));
  }

  // Wraps this error in an outer context text.
  Error context(std::string outer) && {
    chain_.insert(chain_.begin(), std::move(outer));
    return std::move(*this);
  }
  Error context(std::string outer) const& {
    Error copy = *this;
    return std::move(copy).context(std::move(outer));
  }

  // The outermost message alone.
  const std::string& message() const {
    static const std::string kEmpty;
    return chain_.empty() ? kEmpty : chain_.front();
  }
  // Every context text joined by ": ", outermost first.
  std::string full() const {
    std::string out;
    for (std::size_t i = 0; i < chain_.size(); ++i) {
      if (i) out += ": ";
      out += chain_[i];
    }
    return out;
  }
  const std::vector<std::string>& chain() const { return chain_; }
  bool operator==(const Error&) const = default;

 private:
  std::vector<std::string> chain_;
};

template <class T = Unit>
using Result = Expected<T, Error>;

inline Unexpected<Error> fail(Error e) { return unexpected(std::move(e)); }
template <class... Args>
Unexpected<Error> fail(fmt::format_string<Args...> f, Args&&... args) {
  return unexpected(Error::format(f, std::forward<Args>(args)...));
}

}  // namespace jorv
