#pragma once

// Where the WebRTC adapter may look for ICE candidates. On a Mac, everywhere the stack looks by
// itself. The stand-in adds a test setting: JORV_STANDIN_ICE_LOOPBACK=1 keeps ICE to host
// candidates on 127.0.0.1 over UDP, with no STUN, TURN or UPnP, because the stack never offers
// loopback by itself and the test machines allow only loopback traffic.
//
// Reads the environment at each call; any thread.

namespace jorv::platform {

inline constexpr const char* kIceLoopbackEnv = "JORV_STANDIN_ICE_LOOPBACK";

bool ice_loopback_only();

}  // namespace jorv::platform
