#pragma once

// Keeps the system from napping a background process that must stay responsive (the helpers
// that answer the daemon). The returned activity keeps the suppression alive until it is
// destroyed; one owner, any thread.

#include <memory>
#include <string_view>

namespace jorv::platform {

class AppNapActivity {
 public:
  class Impl;
  AppNapActivity() = default;
  explicit AppNapActivity(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  bool active() const { return impl_ != nullptr; }
  // Ends the suppression early; destruction does the same.
  void release() { impl_.reset(); }

 private:
  std::shared_ptr<Impl> impl_;
};

// User-initiated activity with idle display sleep disabled, under the given reason.
AppNapActivity begin_app_nap_suppression(std::string_view reason);

}  // namespace jorv::platform
