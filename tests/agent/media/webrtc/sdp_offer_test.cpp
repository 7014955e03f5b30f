// The offer check, the video format the agent answers with, and a candidate's media section.

#include "agent/media/webrtc/sdp_offer.h"
#include "agent/media/webrtc/webrtc_session.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace jorv::media {
namespace {

std::string fixture(const char* name) {
  std::ifstream in(std::filesystem::path(JORV_SOURCE_DIR) / "tests/agent/fixtures" / name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_FALSE(text.str().empty()) << name;
  return text.str();
}

constexpr std::string_view kMinimal = "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\n";

TEST(SdpOffer, RecordedOffersAndMinimalShapesPass) {
  for (const std::string& offer : {fixture("offer_chromium.sdp"), fixture("offer_aiortc.sdp"), std::string(kMinimal)}) {
    auto checked = check_sdp_offer(offer);
    EXPECT_TRUE(checked) << checked.error().full();
  }
  // Line feeds alone, and no line break after the last line.
  EXPECT_TRUE(check_sdp_offer("v=0\no=- 1 1 IN IP4 0.0.0.0\ns=-\nt=0 0\nm=video 9 RTP/AVP 96"));
}

TEST(SdpOffer, ShapesThatAreNotAnOfferFailSayingWhy) {
  const std::pair<std::string, std::string_view> cases[] = {
      {"", "the offer is empty"},
      {"hello", "the offer does not start with \"v=0\""},
      {"v=1\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\nm=video 9 RTP/AVP 96\r\n", "the offer does not start with \"v=0\""},
      {"\r\nv=0\r\n", "the offer does not start with \"v=0\""},
      {"v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n", "the offer has no media section"},
      {"v=0\r\ns=-\r\nt=0 0\r\nm=video 9 RTP/AVP 96\r\n", "the offer has no o= line"},
      {"v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\nt=0 0\r\nm=video 9 RTP/AVP 96\r\n", "the offer has no s= line"},
      {"v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nm=video 9 RTP/AVP 96\r\n", "the offer has no t= line"},
      {"v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n\r\nm=video 9 RTP/AVP 96\r\n",
       "line 5 of the offer is not of the form x=value"},
      {"v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\nm=video 9 RTP/AVP 96\r\n{\"sdp\": 1}\r\n",
       "line 6 of the offer is not of the form x=value"},
      {"v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\nM=video 9 RTP/AVP 96\r\n",
       "line 5 of the offer is not of the form x=value"},
  };
  for (const auto& [offer, text] : cases) {
    auto checked = check_sdp_offer(offer);
    ASSERT_FALSE(checked) << offer;
    EXPECT_EQ(checked.error().full(), text) << offer;
  }
}

TEST(SdpOffer, ReadsSectionsFormatsAndParameters) {
  const auto sections = offered_media(fixture("offer_aiortc.sdp"));
  ASSERT_EQ(sections.size(), 1U);
  EXPECT_EQ(sections[0].kind, "video");
  EXPECT_EQ(sections[0].mid, "0");
  ASSERT_EQ(sections[0].formats.size(), 6U);
  const OfferedFormat& h264 = sections[0].formats[4];
  EXPECT_EQ(h264.payload_type, 101);
  EXPECT_EQ(h264.encoding, "H264");
  EXPECT_EQ(h264.clock_rate, 90000U);
  EXPECT_EQ(fmtp_value(h264.fmtp, "PROFILE-LEVEL-ID"), "42e01f");
  EXPECT_EQ(fmtp_value(h264.fmtp, "packetization-mode"), "1");
  EXPECT_EQ(fmtp_value(h264.fmtp, "profile"), std::nullopt);
  EXPECT_EQ(fmtp_value(sections[0].formats[1].fmtp, "apt"), "97");
}

TEST(SdpOffer, ChoosesTheFormatForTheAgreedCodecFromRecordedOffers) {
  struct Case {
    const char* offer;
    VideoCodec codec;
    int payload_type;  // -1: no format, the error names the codec
    std::string_view fmtp_or_error;
  };
  const Case cases[] = {
      // Chromium: 42e01f with packetization-mode=1 is at 109; mode 0 (107) and 42001f (103) are not it.
      {"offer_chromium.sdp", VideoCodec::H264Software, 109,
       "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f"},
      {"offer_chromium.sdp", VideoCodec::H264Hardware, 109,
       "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f"},
      {"offer_chromium.sdp", VideoCodec::Vp9, 98, "profile-id=0"},
      // Chromium's H.265 sits at 49, below the payloaders' range.
      {"offer_chromium.sdp", VideoCodec::H265Hardware, -1,
       "the offer has no H.265 format in payload types 96-127"},
      {"offer_chromium.sdp", VideoCodec::Av1, -1,
       "AV1 has no RTP packetiser in this build"},
      // aiortc lists 42001f first; constrained baseline 42e01f is the one.
      {"offer_aiortc.sdp", VideoCodec::H264Software, 101,
       "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f"},
      {"offer_aiortc.sdp", VideoCodec::Vp9, -1,
       "the offer has no VP9 format in payload types 96-127"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.offer) + " codec " + std::to_string(static_cast<int>(c.codec)));
    auto chosen = choose_video_format(fixture(c.offer), c.codec);
    if (c.payload_type < 0) {
      ASSERT_FALSE(chosen);
      EXPECT_EQ(chosen.error().full(), c.fmtp_or_error);
      continue;
    }
    ASSERT_TRUE(chosen) << chosen.error().full();
    EXPECT_EQ(chosen->format.payload_type, c.payload_type);
    EXPECT_EQ(chosen->format.fmtp, c.fmtp_or_error);
    EXPECT_EQ(chosen->m_line_index, 0U);
    EXPECT_EQ(chosen->mid, "0");
  }
}

std::string offer_with_formats(std::string_view formats, std::string_view attributes) {
  return fmt::format(
      "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n"
      "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:a\r\na=rtpmap:111 opus/48000/2\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF {}\r\na=mid:v\r\n{}",
      formats, attributes);
}

TEST(SdpOffer, H264FallsBackToHighProfileAndKeepsToDynamicPayloadTypes) {
  struct Case {
    std::string_view formats;
    std::string_view attributes;
    int payload_type;
  };
  const Case cases[] = {
      // High profile only when no constrained baseline is offered.
      {"102 127", "a=rtpmap:102 H264/90000\r\na=fmtp:102 packetization-mode=1;profile-level-id=640c1f\r\n"
                  "a=rtpmap:127 H264/90000\r\na=fmtp:127 packetization-mode=1;profile-level-id=64001f\r\n", 127},
      {"102 127", "a=rtpmap:102 h264/90000\r\na=fmtp:102 profile-level-id=42E01F;packetization-mode=1\r\n"
                  "a=rtpmap:127 H264/90000\r\na=fmtp:127 packetization-mode=1;profile-level-id=64001f\r\n", 102},
      // A match below 96 does not count, nor one without an fmtp.
      {"35 96", "a=rtpmap:35 H264/90000\r\na=fmtp:35 packetization-mode=1;profile-level-id=42e01f\r\n"
                "a=rtpmap:96 H264/90000\r\n", -1},
      {"100", "a=rtpmap:100 H264/90000\r\na=fmtp:100 packetization-mode=1;profile-level-id=4d001f\r\n", -1},
      {"100", "a=rtpmap:100 H264/90000\r\na=fmtp:100 packetization-mode=1;profile-level-id=42e0\r\n", -1},
  };
  for (const Case& c : cases) {
    const std::string offer = offer_with_formats(c.formats, c.attributes);
    auto chosen = choose_video_format(offer, VideoCodec::H264Software);
    if (c.payload_type < 0) {
      ASSERT_FALSE(chosen) << offer;
      EXPECT_EQ(chosen.error().full(),
                "the offer has no H.264 with packetization-mode=1 and profile-level-id 42e0xx or 6400xx format in "
                "payload types 96-127");
      continue;
    }
    ASSERT_TRUE(chosen) << chosen.error().full();
    EXPECT_EQ(chosen->format.payload_type, c.payload_type) << offer;
    EXPECT_EQ(chosen->m_line_index, 1U);
    EXPECT_EQ(chosen->mid, "v");
  }
  auto audio_only = choose_video_format("v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\nm=audio 9 RTP/AVP 111\r\n",
                                        VideoCodec::Vp9);
  ASSERT_FALSE(audio_only);
  EXPECT_EQ(audio_only.error().full(), "the offer has no video section");
}

TEST(SdpOffer, CandidateMidNamesItsSectionElseTheIndexElseTheFirst) {
  const std::string offer = offer_with_formats("96", "a=rtpmap:96 VP9/90000\r\n");
  const std::tuple<std::optional<std::string>, std::optional<uint32_t>, uint32_t> cases[] = {
      {"v", std::nullopt, 1}, {"a", 1, 0},         {"v", 0, 1},   {"nope", 1, 1},
      {"nope", std::nullopt, 0}, {std::nullopt, 1, 1}, {std::nullopt, std::nullopt, 0}, {"", 1, 1},
  };
  for (const auto& [mid, index, m_line] : cases) {
    EXPECT_EQ(m_line_for_candidate(offer, mid, index), m_line) << mid.value_or("(none)") << " " << index.value_or(99);
  }
}

// What webrtcbin 1.22 answered a browser: its SSRC lines name an SSRC it never sends from.
TEST(SdpOffer, TheAnswerLosesItsSsrcLinesAndNothingElse) {
  const std::string kept =
      "v=0\r\no=- 1 2 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 108 109\r\na=mid:0\r\na=rtpmap:108 H264/90000\r\n"
      "a=rtpmap:109 rtx/90000\r\na=fmtp:109 apt=108\r\n";
  const std::string ssrc = "a=ssrc-group:FID 0 2430906436\r\n"
                           "a=ssrc:2430906436 msid:user1165919765@host-ec89d2f5 webrtctransceiver0\r\n"
                           "a=ssrc:2430906436 cname:user1165919765@host-ec89d2f5\r\n";
  const std::string tail = "a=sendonly\r\na=candidate:1 1 UDP 2015363327 127.0.0.1 52164 typ host\r\n";
  EXPECT_EQ(without_ssrc_lines(kept + ssrc + tail), kept + tail);
  EXPECT_EQ(without_ssrc_lines(kept + tail), kept + tail);
  EXPECT_EQ(without_ssrc_lines("v=0\na=ssrc:1 cname:x\nm=video 9 RTP/AVP 96"), "v=0\nm=video 9 RTP/AVP 96");
  EXPECT_EQ(without_ssrc_lines(""), "");
}

// The browser takes the stream and track ids of a section from its a=msid line.
TEST(SdpOffer, TheAnswersVideoSectionsNameTheStreamAndTrack) {
  const std::string head = "v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\na=group:BUNDLE video0\r\n";
  const std::string video = "m=video 9 UDP/TLS/RTP/SAVPF 102\r\na=mid:video0\r\na=sendonly\r\n";
  const std::string msid = "a=msid:jorv-remote-desktop video\r\n";
  const std::string audio = "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:audio1\r\n";
  struct Case {
    const char* name;
    std::string sdp, expected;
  };
  const Case cases[] = {
      {"one video section", head + video, head + video + msid},
      {"a video section before another kind", head + video + audio, head + video + msid + audio},
      {"a video section that names its own", head + video + "a=msid:s t\r\n", head + video + "a=msid:s t\r\n"},
      {"no video section", head + audio, head + audio},
      {"plain line ends, the last without one", "v=0\nm=video 9 RTP/AVP 96\na=mid:0",
       "v=0\nm=video 9 RTP/AVP 96\na=mid:0\na=msid:jorv-remote-desktop video\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(with_video_msid(c.sdp, "jorv-remote-desktop", "video"), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace jorv::media
