#pragma once

// What a WebRTC session is configured with before any network activity: the codec the agent
// announces for each `VideoCodec`, the codecs it registers (payload types and stats ids), and the
// ICE servers of the operator's request turned into the stack's list, with a public STUN server
// when the request names none. Pure functions of the request; callable from any thread.

#include <cstdint>
#include <string_view>
#include <vector>

#include "agent/media/webrtc/webrtc_stack.h"
#include "shared/enums.h"
#include "shared/server_message.h"

namespace jorv::media {

// The STUN server used when the request names no ICE server.
inline constexpr std::string_view kDefaultStunUrl = "stun:stun.l.google.com:19302";

inline constexpr uint8_t kVideoPayloadType = 96;
inline constexpr uint8_t kHighProfilePayloadType = 102;
inline constexpr std::string_view kHighProfileFmtp =
    "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=640028";

// 90 kHz, no channels, feedback nack, nack pli, goog-remb, transport-cc; MIME type and fmtp by codec.
webrtc::CodecCapability rtp_codec_capability(VideoCodec codec);

// The codecs registered for a session: payload type 96 "video0", and for H.264 also the high
// profile at 102 "video0-high".
std::vector<webrtc::CodecRegistration> video_codec_registrations(VideoCodec codec);

// The request's servers in order with absent credentials as "", or the default STUN server alone
// when the list is empty. Nothing is checked here: the stack refuses a URL it cannot use.
std::vector<webrtc::IceServerConfig> rtc_ice_servers(const std::vector<IceServer>& servers);

}  // namespace jorv::media
