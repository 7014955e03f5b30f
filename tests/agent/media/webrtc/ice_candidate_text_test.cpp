// A remote candidate's text: prefixed, checked, or the end of the candidates.

#include "agent/media/webrtc/ice_candidate_text.h"

#include <gtest/gtest.h>

namespace jorv::media {
namespace {

TEST(IceCandidateText, BrowserCandidatesPassWithTheirPrefix) {
  const std::string_view bodies[] = {
      "842163049 1 udp 1677729535 198.51.100.7 46154 typ srflx raddr 0.0.0.0 rport 0 generation 0 ufrag sB8w "
      "network-cost 999",
      "3335012153 1 udp 2122260223 127.0.0.1 51234 typ host generation 0 ufrag Q3mE network-id 1",
      "1467250027 1 tcp 1518280447 192.168.1.23 9 typ host tcptype active generation 0",
      "2999745851 1 udp 2122194687 1f0a7c34-3a0e-4c6b-8f2e-5d7f1e9a2b11.local 56143 typ host generation 0",
      "1 1 UDP 2130706431 2001:db8::1 51704 typ host",
      "a+b/c 256 UDP 4294967295 fe80::1%eth0 65535 typ relay raddr 203.0.113.7 rport 3478",
      "2 2 UDP 1694498815 203.0.113.7 51704 typ prflx",
  };
  for (std::string_view body : bodies) {
    const std::string expected = "candidate:" + std::string(body);
    for (const std::string& text : {std::string(body), expected}) {
      auto normalised = normalise_remote_candidate(text);
      ASSERT_TRUE(normalised) << text << ": " << normalised.error().full();
      EXPECT_EQ(*normalised, expected);
    }
  }
}

TEST(IceCandidateText, TheEmptyTextStaysTheEndOfCandidates) {
  auto end = normalise_remote_candidate("");
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, "");
}

TEST(IceCandidateText, GarbageFailsNamingWhatIsWrong) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"candidate:", "candidate has 1 fields, needs at least 8"},
      {"garbage", "candidate has 1 fields, needs at least 8"},
      {"end-of-candidates", "candidate has 1 fields, needs at least 8"},
      {"a=candidate:1 1 UDP 2130706431 10.0.0.1 5000 typ host", "bad foundation \"a=candidate:1\""},
      {"1 1  UDP 2130706431 10.0.0.1 5000 typ host", "candidate has an empty field (two spaces in a row, or one at an end)"},
      {"1 1 UDP 2130706431 10.0.0.1 5000 typ host ", "candidate has an empty field (two spaces in a row, or one at an end)"},
      {"123456789012345678901234567890123 1 UDP 1 10.0.0.1 5000 typ host", "bad foundation \"123456789012345678901234567890123\""},
      {"1 0 UDP 1 10.0.0.1 5000 typ host", "bad component id \"0\""},
      {"1 257 UDP 1 10.0.0.1 5000 typ host", "bad component id \"257\""},
      {"1 x UDP 1 10.0.0.1 5000 typ host", "bad component id \"x\""},
      {"1 1 U\"DP 1 10.0.0.1 5000 typ host", "bad transport \"U\\\"DP\""},
      {"1 1 UDP 4294967296 10.0.0.1 5000 typ host", "bad priority \"4294967296\""},
      {"1 1 UDP -1 10.0.0.1 5000 typ host", "bad priority \"-1\""},
      {"1 1 UDP 1 10.0.0.1/8 5000 typ host", "bad connection address \"10.0.0.1/8\""},
      {"1 1 UDP 1 10.0.0.1 65536 typ host", "bad port \"65536\""},
      {"1 1 UDP 1 10.0.0.1 5000 type host", "expected \"typ\" after the port, found \"type\""},
      {"1 1 UDP 1 10.0.0.1 5000 typ h@st", "bad candidate type \"h@st\""},
      {"1 1 UDP 1 10.0.0.1 5000 typ srflx raddr", "extension \"raddr\" has no value"},
      {"1 1 UDP 1 10.0.0.1 5000 typ srflx raddr 1.2.3.4 rport 70000", "bad related port \"70000\""},
      {"1 1 UDP 1 10.0.0.1 5000 typ srflx raddr 1.2.3.4/x rport 1", "bad related address \"1.2.3.4/x\""},
      {"1 1 UDP 1 10.0.0.1 5000 typ host generation\t0 x", "bad extension name \"generation\\t0\""},
  };
  for (const auto& [text, error] : cases) {
    auto normalised = normalise_remote_candidate(text);
    ASSERT_FALSE(normalised) << text;
    EXPECT_EQ(normalised.error().full(), error) << text;
  }
}

}  // namespace
}  // namespace jorv::media
