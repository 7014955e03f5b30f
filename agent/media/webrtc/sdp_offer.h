#pragma once

// What the WebRTC adapter needs to know of an operator's SDP offer before it hands the offer to
// the stack: which of its video formats this agent can send for the agreed codec, and which media
// section a remote candidate's mid names. (Whether it is SDP at all: `check_sdp_offer`.)
//
// Pure functions over the offer text; safe from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/enums.h"
#include "shared/error.h"

namespace jorv::media {

// One format of an m= line with its a=rtpmap and a=fmtp.
struct OfferedFormat {
  uint8_t payload_type = 0;
  std::string encoding;  // as written: "H264", "VP9"
  uint32_t clock_rate = 0;
  std::string fmtp;  // the parameters after the payload type, empty for none
};

struct OfferedMedia {
  std::string kind;  // "video", "audio", "application"
  std::string mid;   // empty when the section has no a=mid
  std::vector<OfferedFormat> formats;
};

// The offer's media sections in order (their index is the m-line index).
std::vector<OfferedMedia> offered_media(std::string_view sdp);

// The format the agent answers with, and the section it sits in.
struct ChosenFormat {
  uint32_t m_line_index = 0;
  std::string mid;
  OfferedFormat format;
};

// The first video section's format for `codec`: H.264 needs packetization-mode=1 and a
// profile-level-id beginning 42e0 (constrained baseline), else one beginning 6400 (high); H.265
// and VP9 go by name. Only payload types 96-127, the range the payloaders write. No match, or
// AV1 (no packetiser here): an error naming the codec, to which the caller adds
// "registering video codec on media engine".
Result<ChosenFormat> choose_video_format(std::string_view sdp, VideoCodec codec);

// A value of `key` in an fmtp parameter list ("a=1;key=v"), case-insensitive on the key.
std::optional<std::string> fmtp_value(std::string_view fmtp, std::string_view key);

// The m-line a remote candidate belongs to: the section whose a=mid is `mid`, else `index`, else 0.
uint32_t m_line_for_candidate(std::string_view sdp, const std::optional<std::string>& mid,
                              std::optional<uint32_t> index);

// `sdp` without its a=ssrc and a=ssrc-group lines. webrtcbin 1.22 writes them into its answer
// before its sender has chosen an SSRC (a=ssrc-group:FID 0 N, with N not the one it then sends),
// and a browser routes the media of a signalled section by those SSRCs only: the video would be
// decoded and shown nowhere. Without them the browser takes the section's one stream as its own.
std::string without_ssrc_lines(std::string_view sdp);

// `sdp` with "a=msid:{stream_id} {track_id}" closing each video section that has no a=msid line,
// in the text's own line ending. webrtcbin names its stream only in the a=ssrc lines the answer
// loses, so the browser would make up random ids for the stream and the track.
std::string with_video_msid(std::string_view sdp, std::string_view stream_id, std::string_view track_id);

}  // namespace jorv::media
