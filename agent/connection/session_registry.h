#pragma once

// The state one connection session shares between its command handler, its writer task and the
// feature tasks the handler starts: what later server messages must reach. A new, empty registry
// is made for every session; nothing survives a reconnect.
//
// Each map is its own shared object behind its own async mutex, so a task holds only the handles
// it needs. Lock order: `pending_closes` before `helpers` and before `pending_ice`; no other path
// holds two registry locks at once. The ad-hoc flag is a plain atomic.

#include <atomic>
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

// True while the agent runs in ad-hoc support mode; relaxed loads and stores, nobody waits on it.
using AdHocFlag = std::shared_ptr<std::atomic<bool>>;
AdHocFlag make_ad_hoc_flag(bool ad_hoc);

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

// An open terminal and a chunked upload as the terminal and file features keep them.
struct TerminalSession;
struct ChunkedUpload;
inline constexpr std::size_t kMaxChunkedUploads = 4;

using HelperMap = async::Guarded<std::unordered_map<std::string, HelperHandle>>;
using PendingCloseMap = async::Guarded<std::unordered_map<std::string, CloseReason>>;
using PendingIceMap = async::Guarded<std::unordered_map<std::string, std::vector<RemoteIceCandidate>>>;
using TerminalMap = async::Guarded<std::unordered_map<std::string, std::shared_ptr<TerminalSession>>>;
using UploadMap = async::Guarded<std::unordered_map<std::string, std::shared_ptr<ChunkedUpload>>>;

struct SessionRegistry {
  AdHocFlag ad_hoc;
  std::shared_ptr<HelperMap> helpers;
  std::shared_ptr<PendingCloseMap> pending_closes;
  std::shared_ptr<PendingIceMap> pending_ice;
  std::shared_ptr<TerminalMap> terminals;
  std::shared_ptr<UploadMap> uploads;
};

}  // namespace jorv
