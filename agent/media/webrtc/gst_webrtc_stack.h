#pragma once

// The WebRTC stack (webrtc_stack.h) over GStreamer's webrtcbin, for the remote helper. One
// pipeline per peer connection: appsrc -> parser -> RTP payloader (the offer's payload type) ->
// [capssetter stating the offer's H.264 profile] -> webrtcbin, max-bundle, one send-only video
// transceiver with NACK and exactly one codec preference. GStreamer is opened through the media
// loader on the first stack made, with its registry in a private folder and its debug output off
// (TURN URIs carry credentials).
//
// Threading is the interface's: operations return at once (promises answer on webrtcbin's
// threads), handlers run on webrtcbin's threads and are never called after `close` returns.
// `close` sets the pipeline to NULL, which waits for GStreamer's threads: call it from the
// blocking pool. A watchdog thread per connection looks every `peer_liveness_poll` at the RTCP
// packets (sender or receiver reports, with or without report blocks) the peer's sources sent, and
// reports Disconnected once none has come for `peer_liveness_timeout` (MediaTimings), because
// webrtcbin stays "connected" after a peer vanishes. A still screen sends no video, but a live
// browser goes on sending RTCP. Every state webrtcbin enters is reported, in order.

#include <filesystem>
#include <memory>

#include "agent/media/webrtc/webrtc_stack.h"

namespace jorv::media::webrtc {

struct GstStackSettings {
  // Host candidates on 127.0.0.1 only, UDP, no STUN/TURN (platform/webrtc_network.h).
  bool ice_loopback_only = false;
  // Where GStreamer keeps its plugin registry: a folder only this user can write.
  std::filesystem::path registry_parent;
};

// The settings of this process: the platform's loopback setting, the temporary directory.
GstStackSettings gst_stack_settings();

// Opens and initialises GStreamer (once per process; later calls get the first outcome) and
// makes an empty stack. Errors: the loader's, "initialising GStreamer: …".
Result<std::shared_ptr<WebRtcStack>> make_gst_webrtc_stack(const GstStackSettings& settings);

// The private registry folder under `parent`: "<parent>/jorv-gstreamer-<uid>", made 0700 when
// missing and used only when it is a real directory owned by this user that nobody else may write.
Result<std::filesystem::path> private_registry_dir(const std::filesystem::path& parent);

}  // namespace jorv::media::webrtc
