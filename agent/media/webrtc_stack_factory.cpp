// The WebRTC stack the helper uses in production; the GStreamer adapter takes this place.

#include "agent/media/webrtc_stack.h"

namespace jorv::media::webrtc {

WebRtcStackFactory production_webrtc_stack_factory() {
  return []() -> Result<std::shared_ptr<WebRtcStack>> { return fail("the WebRTC stack is not built yet"); };
}

}  // namespace jorv::media::webrtc
