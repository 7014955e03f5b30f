#pragma once

// Where the WebRTC adapter may look for ICE candidates. On a Mac, everywhere the stack looks by
// itself. A build for machines that allow only loopback traffic (the stand-in's tests) may keep
// ICE to host candidates on 127.0.0.1 over UDP, with no STUN, TURN or UPnP.
//
// Every call asks afresh; any thread.

namespace jorv::platform {

// True when ICE keeps to loopback host candidates as above (never on a Mac).
bool ice_loopback_only();

}  // namespace jorv::platform
