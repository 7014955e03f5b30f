#pragma once

// The WebRTC test page as the development server serves it: a browser on this machine opens it on
// the page listener, offers receive-only video through the server to the agents, plays what comes
// back and reports what it sees. The feature itself (webrtc_page.cpp, listed in features.inc) holds
// the signalling; this header only names the page's text.
//
// Pure data; any thread.

#include <string_view>

namespace jorv::dev_server {

// The whole page: HTML with its script inline, so the server needs no files beside it.
std::string_view webrtc_page_html();

}  // namespace jorv::dev_server
