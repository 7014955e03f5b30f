// The WebRTC stack the helper uses in production: GStreamer's webrtcbin.

#include "agent/media/webrtc/gst_webrtc_stack.h"
#include "agent/media/webrtc/webrtc_stack.h"

namespace jorv::media::webrtc {

WebRtcStackFactory production_webrtc_stack_factory() {
  return []() { return make_gst_webrtc_stack(gst_stack_settings()); };
}

}  // namespace jorv::media::webrtc
