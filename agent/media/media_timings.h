#pragma once

// The waits of capture, the relay stream, the WebRTC session and the clipboard tools, together so tests can shrink
// them. One process-wide value: set it before the code under test runs (not synchronised with
// running captures beyond each read being whole).

#include <chrono>

namespace jorv::media {

struct MediaTimings {
  using ms = std::chrono::milliseconds;
  // The longest `next_frame` waits for a running stream, so a loop sees its stop flag and its
  // control changes on a still screen too.
  ms next_frame_wait{250};
  // The pause of `next_frame` on a backend with no stream.
  ms idle_frame_pause{33};
  // A display switch is retried this often until the window has passed since it was asked for.
  ms display_switch_retry{300};
  ms display_switch_window{6000};
  // At most one "relay capture failed" warning this often; the ones between are DEBUG.
  ms capture_warning_interval{30000};
  // `pbcopy` and `pbpaste` are killed when they take longer.
  ms clipboard_tool_limit{5000};
  // Each step of the WebRTC stack a session awaits fails with its own text after this long.
  ms webrtc_step_limit{15000};
  // A failing encoder resize or bitrate change of the WebRTC loop is tried again at most this
  // often, and warned of at most once per warning interval.
  ms webrtc_encoder_retry{1000};
  ms webrtc_encoder_warning_interval{30000};
  // WebRTC liveness: the peer's RTCP is looked for this often, and a peer whose RTCP has not been
  // heard for the timeout is taken as gone (webrtcbin itself stays "connected").
  ms peer_liveness_poll{1000};
  ms peer_liveness_timeout{10000};
  // On a still screen the WebRTC stream sends its last picture again, as a key frame, this often:
  // a browser that lost a packet gets a whole picture back without waiting for the screen to change.
  ms webrtc_still_repeat{2000};
};

MediaTimings media_timings();
void set_media_timings(const MediaTimings& timings);

}  // namespace jorv::media
