#pragma once

// agent/remote/ runs remote-desktop sessions through a helper in the console user's session, one
// subfolder per process: daemon/ (this one), helper/ (the helper's own process) and link/ (the
// connection between them, which both use). Neither process's folder uses the other's.
//
// agent/remote/daemon/ is the daemon's side: spawning and authenticating the helper, relaying its
// lines, its lifetime. It may use remote/link/, desktop/ and the building blocks; the media stack
// stays out of the daemon.
//
// What a connection session keeps of its remote helpers, for the command handler to reach them:
// the registry's maps, keyed by the server's session id, behind async mutexes (session_registry.h
// holds the lock order).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "agent/async/async_mutex.h"
#include "agent/async/bounded_queue.h"
#include "shared/enums.h"
#include "shared/server_message.h"

namespace jorv {

// The process of a running remote helper; the remote-desktop feature defines its lifetime (killed
// and reaped when the last share goes).
struct HelperProcessHandle;

// A running remote helper as the handler reaches it: its command queue (32 messages) and its share
// of the process.
struct HelperHandle {
  async::Sender<ServerMessage> commands;
  std::shared_ptr<HelperProcessHandle> process;
};

struct RemoteIceCandidate {
  std::string candidate;
  std::optional<std::string> sdp_mid;
  std::optional<uint32_t> sdp_m_line_index;
};
inline constexpr std::size_t kMaxPendingIcePerSession = 64;
// Candidates are held for at most this many sessions at once: the server may name any session,
// and one it never starts must not pin memory.
inline constexpr std::size_t kMaxPendingIceSessions = 32;

// The candidates that came for one session before its helper registered. `serial` tells this
// holding apart from a later one of the same session, so its expiry drops only itself.
struct PendingIce {
  std::vector<RemoteIceCandidate> candidates;
  uint64_t serial = 0;
};

// What waits for helpers that are still starting: the starts under way for each session id (a
// second request may come before the first start has ended) and the last close the operator sent
// for such a session. A close for a session with no start under way is not kept, so it cannot end
// a later session of the same id; a kept one goes with the last start of its session.
struct PendingCloses {
  std::unordered_map<std::string, uint32_t> starting;
  std::unordered_map<std::string, CloseReason> closes;
};

using HelperMap = async::Guarded<std::unordered_map<std::string, HelperHandle>>;
using PendingCloseMap = async::Guarded<PendingCloses>;
using PendingIceMap = async::Guarded<std::unordered_map<std::string, PendingIce>>;

}  // namespace jorv
