#include "platform/app_nap.h"

#include <string>

#include "platform/standin/fixture.h"

namespace jorv::platform {

// Nothing naps processes here; the activity only keeps count so tests can see its lifetime.
class AppNapActivity::Impl {
 public:
  explicit Impl(std::string_view reason) : reason_(reason) { standin::note_app_nap_activity(1); }
  ~Impl() { standin::note_app_nap_activity(-1); }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

 private:
  std::string reason_;
};

AppNapActivity begin_app_nap_suppression(std::string_view reason) {
  return AppNapActivity(std::make_shared<AppNapActivity::Impl>(reason));
}

}  // namespace jorv::platform
