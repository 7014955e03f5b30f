// The operator's ICE server URLs as webrtcbin's STUN and TURN URIs.

#include "agent/media/webrtc/gst_ice_servers.h"

#include <gtest/gtest.h>

namespace jorv::media {
namespace {

using webrtc::IceServerConfig;

TEST(GstIceServers, StunAndTurnUrlsBecomeUris) {
  const std::vector<IceServerConfig> servers = {
      {{"stun:stun.example.net:19302", "stun:second.example.net"}, "", ""},
      {{"turn:203.0.113.9?transport=udp", "turn:turn.example.net:3479?transport=tcp", "turns:[2001:db8::9]"},
       "op@corp:1", "p/ss:w0rd%?#&="},
      {{"turns:relay.example.net:443?transport=tcp"}, "user", "secret"},
  };
  auto converted = gst_ice_servers(servers);
  ASSERT_TRUE(converted) << converted.error().full();
  EXPECT_EQ(converted->stun_server, "stun://stun.example.net:19302");
  const std::vector<std::string> turn = {
      "turn://op%40corp%3A1:p%2Fss%3Aw0rd%25%3F%23%26%3D@203.0.113.9:3478?transport=udp",
      "turn://op%40corp%3A1:p%2Fss%3Aw0rd%25%3F%23%26%3D@turn.example.net:3479?transport=tcp",
      "turns://op%40corp%3A1:p%2Fss%3Aw0rd%25%3F%23%26%3D@[2001:db8::9]:5349",
      "turns://user:secret@relay.example.net:443?transport=tcp",
  };
  EXPECT_EQ(converted->turn_servers, turn);

  auto stun_default_port = gst_ice_servers(std::vector<IceServerConfig>{{{"stun:[::1]"}, "", ""}});
  ASSERT_TRUE(stun_default_port);
  EXPECT_EQ(stun_default_port->stun_server, "stun://[::1]:3478");
  auto none = gst_ice_servers({});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->stun_server, std::nullopt);
  EXPECT_TRUE(none->turn_servers.empty());
}

TEST(GstIceServers, MalformedUrlsFailWithoutTheCredentials) {
  const std::pair<IceServerConfig, std::string_view> cases[] = {
      {{{"http://example.net"}, "", ""}, "unsupported ICE server URL \"http://example.net\""},
      {{{"stuns:example.net"}, "", ""}, "unsupported ICE server URL \"stuns:example.net\""},
      {{{""}, "", ""}, "unsupported ICE server URL \"\""},
      {{{"stun:"}, "", ""}, "malformed STUN server URL \"stun:\""},
      {{{"stun:host:"}, "", ""}, "malformed STUN server URL \"stun:host:\""},
      {{{"stun:host:0"}, "", ""}, "malformed STUN server URL \"stun:host:0\""},
      {{{"stun:host:65536"}, "", ""}, "malformed STUN server URL \"stun:host:65536\""},
      {{{"stun:host?transport=udp"}, "", ""}, "malformed STUN server URL \"stun:host?transport=udp\""},
      {{{"stun:ev@il.net"}, "", ""}, "malformed STUN server URL \"stun:ev@il.net\""},
      {{{"turn:a.net/x?transport=udp"}, "u", "hunter2"}, "malformed TURN server URL \"turn:a.net/x?transport=udp\""},
      {{{"turn:a.net?transport=sctp"}, "u", "hunter2"}, "malformed TURN server URL \"turn:a.net?transport=sctp\""},
      {{{"turn:[2001:db8::1"}, "u", "hunter2"}, "malformed TURN server URL \"turn:[2001:db8::1\""},
      {{{"turn:a.net"}, "u", ""}, "TURN server \"turn:a.net\" needs a username and a credential"},
      {{{"turn:a.net"}, "", "hunter2"}, "TURN server \"turn:a.net\" needs a username and a credential"},
  };
  for (const auto& [server, error] : cases) {
    auto converted = gst_ice_servers(std::vector<IceServerConfig>{server});
    ASSERT_FALSE(converted) << error;
    EXPECT_EQ(converted.error().full(), error);
    EXPECT_EQ(converted.error().full().find("hunter2"), std::string::npos);
  }
}

}  // namespace
}  // namespace jorv::media
