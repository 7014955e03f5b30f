// The codec capabilities and ICE server list of a WebRTC session.

#include "agent/media/webrtc/webrtc_config.h"

namespace jorv::media {

webrtc::CodecCapability rtp_codec_capability(VideoCodec codec) {
  constexpr std::string_view kH264Fmtp = "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f";
  webrtc::CodecCapability capability;
  capability.clock_rate = 90000;
  capability.channels = 0;
  capability.rtcp_feedback = {{"nack", ""}, {"nack", "pli"}, {"goog-remb", ""}, {"transport-cc", ""}};
  switch (codec) {
    case VideoCodec::H264Software:
    case VideoCodec::H264Hardware:
      capability.mime_type = "video/H264";
      capability.sdp_fmtp_line = std::string(kH264Fmtp);
      break;
    case VideoCodec::H265Hardware: capability.mime_type = "video/H265"; break;
    case VideoCodec::Vp9: capability.mime_type = "video/VP9"; break;
    case VideoCodec::Av1: capability.mime_type = "video/AV1"; break;
  }
  return capability;
}

std::vector<webrtc::CodecRegistration> video_codec_registrations(VideoCodec codec) {
  std::vector<webrtc::CodecRegistration> out;
  out.push_back({rtp_codec_capability(codec), kVideoPayloadType, "video0"});
  if (codec == VideoCodec::H264Software || codec == VideoCodec::H264Hardware) {
    webrtc::CodecCapability high = rtp_codec_capability(codec);
    high.sdp_fmtp_line = std::string(kHighProfileFmtp);
    out.push_back({std::move(high), kHighProfilePayloadType, "video0-high"});
  }
  return out;
}

std::vector<webrtc::IceServerConfig> rtc_ice_servers(const std::vector<IceServer>& servers) {
  if (servers.empty()) return {{{std::string(kDefaultStunUrl)}, "", ""}};
  std::vector<webrtc::IceServerConfig> out;
  out.reserve(servers.size());
  for (const auto& s : servers) out.push_back({s.urls, s.username.value_or(""), s.credential.value_or("")});
  return out;
}

}  // namespace jorv::media
