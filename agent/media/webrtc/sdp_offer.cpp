// Checking an SDP offer's shape and picking the video format the agent answers with.

#include "agent/media/webrtc/sdp_offer.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include <fmt/format.h>

namespace jorv::media {
namespace {

// Lines without their CR; a final empty line (the text ends in a line break) is not a line.
std::vector<std::string_view> sdp_lines(std::string_view sdp) {
  std::vector<std::string_view> lines;
  while (!sdp.empty()) {
    const std::size_t end = sdp.find('\n');
    std::string_view line = sdp.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    // Must precede remove_prefix: npos + 1 wraps to 0, which would remove nothing and loop
    // forever.
    if (end == std::string_view::npos) break;
    sdp.remove_prefix(end + 1);
  }
  return lines;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The whole text must be the number: "96x" fails because parsing stops early, and a value too
// large for T fails as out of range, such as "300" for uint8_t.
template <class T>
std::optional<T> parse_number(std::string_view text) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// Runs of separators collapse, but the piece after the last separator is kept even when empty, so
// the result has at least one element: "a  b " gives "a", "b" and "". The parts are views into the
// caller's text.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  while (true) {
    const std::size_t at = text.find(separator);
    if (at != 0) parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) break;
    text.remove_prefix(at + 1);
  }
  return parts;
}

// Finds only payload types that the section's m= line listed; the first entry wins if one is
// repeated. The pointer goes into media.formats, so it must not be kept across a change to that
// vector.
OfferedFormat* format_of(OfferedMedia& media, std::string_view payload_type) {
  auto pt = parse_number<unsigned>(payload_type);
  if (!pt) return nullptr;
  for (OfferedFormat& format : media.formats) {
    if (format.payload_type == *pt) return &format;
  }
  return nullptr;
}

bool in_dynamic_range(const OfferedFormat& format) { return format.payload_type >= 96 && format.payload_type <= 127; }

// The length test makes the value a full six characters, and only the prefix is compared, without
// regard to case. "42E01F" matches "42e0" whatever its last two digits, the level, are.
bool profile_starts(const OfferedFormat& format, std::string_view prefix) {
  auto profile = fmtp_value(format.fmtp, "profile-level-id");
  return profile && profile->size() == 6 && iequals(std::string_view(*profile).substr(0, prefix.size()), prefix);
}

const OfferedFormat* find_h264(const OfferedMedia& media, std::string_view profile_prefix) {
  for (const OfferedFormat& format : media.formats) {
    if (!in_dynamic_range(format) || !iequals(format.encoding, "H264")) continue;
    // A missing packetization-mode compares unequal to "1", so such a format is skipped just like
    // one with mode 0.
    if (fmtp_value(format.fmtp, "packetization-mode") != "1") continue;
    if (profile_starts(format, profile_prefix)) return &format;
  }
  return nullptr;
}

// Name and payload type range decide alone; the fmtp parameters are not looked at, and the first
// match in the offer's order wins.
const OfferedFormat* find_named(const OfferedMedia& media, std::string_view encoding) {
  for (const OfferedFormat& format : media.formats) {
    if (in_dynamic_range(format) && iequals(format.encoding, encoding)) return &format;
  }
  return nullptr;
}

Error no_codec(std::string cause) { return Error(std::move(cause)); }

}  // namespace

// Works in one pass: an m= line opens a section with its bare payload types, and later attribute
// lines fill in the newest section. Every m= line gets an entry, even one with no usable format,
// so a position in the result is also the m-line index that choose_video_format and
// m_line_for_candidate return.
std::vector<OfferedMedia> offered_media(std::string_view sdp) {
  std::vector<OfferedMedia> sections;
  for (std::string_view line : sdp_lines(sdp)) {
    if (line.starts_with("m=")) {
      // m=<kind> <port> <proto> <fmt> ...
      const auto fields = split(line.substr(2), ' ');
      OfferedMedia& media = sections.emplace_back();
      if (!fields.empty()) media.kind = fields[0];
      // Skips kind, port and protocol: "m=video 9 UDP/TLS/RTP/SAVPF 96 97" yields formats 96 and
      // 97. Anything that is not a number up to 127, such as a data channel's
      // "webrtc-datachannel", adds no format.
      for (std::size_t i = 3; i < fields.size(); ++i) {
        auto pt = parse_number<uint8_t>(fields[i]);
        if (pt && *pt <= 127) media.formats.push_back(OfferedFormat{*pt, {}, 0, {}});
      }
      continue;
    }
    // Session-level lines before the first m= line belong to no section.
    if (sections.empty()) continue;
    OfferedMedia& media = sections.back();
    if (line.starts_with("a=mid:")) {
      media.mid = line.substr(6);
    } else if (line.starts_with("a=rtpmap:")) {
      // a=rtpmap:<pt> <encoding>/<clock rate>[/<channels>]
      const std::string_view value = line.substr(9);
      const std::size_t space = value.find(' ');
      if (space == std::string_view::npos) continue;
      OfferedFormat* format = format_of(media, value.substr(0, space));
      if (format == nullptr) continue;
      const auto parts = split(value.substr(space + 1), '/');
      if (parts.empty()) continue;
      format->encoding = parts[0];
      // The clock rate stays 0 when it is missing and becomes 0 when it does not parse;
      // "H264/90000" gives 90000.
      if (parts.size() > 1) format->clock_rate = parse_number<uint32_t>(parts[1]).value_or(0);
    } else if (line.starts_with("a=fmtp:")) {
      const std::string_view value = line.substr(7);
      const std::size_t space = value.find(' ');
      if (space == std::string_view::npos) continue;
      if (OfferedFormat* format = format_of(media, value.substr(0, space))) format->fmtp = value.substr(space + 1);
    }
  }
  return sections;
}

Result<ChosenFormat> choose_video_format(std::string_view sdp, VideoCodec codec) {
  if (codec == VideoCodec::Av1) return fail(no_codec("AV1 has no RTP packetiser in this build"));
  const auto sections = offered_media(sdp);
  // Only the first video section is considered; a later one is not tried if this one lacks the
  // codec.
  const auto video = std::find_if(sections.begin(), sections.end(), [](const auto& m) { return m.kind == "video"; });
  if (video == sections.end()) return fail(no_codec("the offer has no video section"));

  const OfferedFormat* format = nullptr;
  std::string_view wanted;
  switch (codec) {
    case VideoCodec::H264Software:
    case VideoCodec::H264Hardware:
      // The whole section is searched for 42e0 before 6400 is tried, so this order beats the
      // offer's. With 640032 listed first and 42e01f second, the second is chosen. A profile such
      // as 640c1f matches neither prefix.
      format = find_h264(*video, "42e0");
      if (format == nullptr) format = find_h264(*video, "6400");
      wanted = "H.264 with packetization-mode=1 and profile-level-id 42e0xx or 6400xx";
      break;
    case VideoCodec::H265Hardware:
      format = find_named(*video, "H265");
      wanted = "H.265";
      break;
    case VideoCodec::Vp9:
      format = find_named(*video, "VP9");
      wanted = "VP9";
      break;
    case VideoCodec::Av1:
      break;
  }
  if (format == nullptr) {
    return fail(no_codec(fmt::format("the offer has no {} format in payload types 96-127", wanted)));
  }
  // The distance from the first section is the m-line index: 1 when an audio section precedes the
  // video. format points into the local sections, so it is dereferenced here, before they are
  // destroyed.
  return ChosenFormat{static_cast<uint32_t>(video - sections.begin()), video->mid, *format};
}

std::optional<std::string> fmtp_value(std::string_view fmtp, std::string_view key) {
  for (std::string_view parameter : split(fmtp, ';')) {
    while (!parameter.empty() && parameter.front() == ' ') parameter.remove_prefix(1);
    const std::size_t equals = parameter.find('=');
    if (equals == std::string_view::npos) continue;
    // The key is matched without regard to case and the first match wins; the value comes back as
    // written. "key=" gives an empty string, which differs from the nullopt of an absent key.
    if (iequals(parameter.substr(0, equals), key)) return std::string(parameter.substr(equals + 1));
  }
  return std::nullopt;
}

uint32_t m_line_for_candidate(std::string_view sdp, const std::optional<std::string>& mid,
                              std::optional<uint32_t> index) {
  // A mid that matches a section outranks the index. An unknown or empty mid falls through to the
  // index, and with neither the answer is 0.
  if (mid) {
    const auto sections = offered_media(sdp);
    for (std::size_t i = 0; i < sections.size(); ++i) {
      if (!sections[i].mid.empty() && sections[i].mid == *mid) return static_cast<uint32_t>(i);
    }
  }
  return index.value_or(0);
}

std::string without_ssrc_lines(std::string_view sdp) {
  std::string out;
  out.reserve(sdp.size());
  while (!sdp.empty()) {
    const std::size_t end = sdp.find('\n');
    // The line keeps its own line break, so whatever is kept is copied byte for byte and removing
    // line.size() characters always advances.
    const std::string_view line = sdp.substr(0, end == std::string_view::npos ? sdp.size() : end + 1);
    if (!line.starts_with("a=ssrc:") && !line.starts_with("a=ssrc-group:")) out += line;
    sdp.remove_prefix(line.size());
  }
  return out;
}

std::string with_video_msid(std::string_view sdp, std::string_view stream_id, std::string_view track_id) {
  const std::string_view eol = sdp.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
  const std::string msid = fmt::format("a=msid:{} {}{}", stream_id, track_id, eol);
  std::string out;
  out.reserve(sdp.size() + msid.size());
  // True while the current section is video and no a=msid line has been seen in it. The new line
  // goes in at the section's end, because only there is it known that none follows.
  bool video_without_msid = false;
  while (!sdp.empty()) {
    const std::size_t end = sdp.find('\n');
    const std::string_view line = sdp.substr(0, end == std::string_view::npos ? sdp.size() : end + 1);
    if (line.starts_with("m=")) {
      // Settles the section that just ended, so it must run before the flag is reset for the new
      // one. With audio, video and application sections, the msid lands right before
      // "m=application".
      if (video_without_msid) out += msid;
      video_without_msid = line.starts_with("m=video ");
    } else if (line.starts_with("a=msid:")) {
      video_without_msid = false;
    }
    out += line;
    // A text whose last line has no line break gets one here, or the appended msid would run on
    // from that line.
    if (!line.ends_with('\n') && video_without_msid) out += eol;
    sdp.remove_prefix(line.size());
  }
  // The last section has no following m= line to trigger the insertion.
  if (video_without_msid) out += msid;
  return out;
}

}  // namespace jorv::media
