#pragma once

// agent/media/webrtc/ is the WebRTC transport of a remote-desktop session: this stack interface and
// its GStreamer adapter, the session that answers the offer, the stream into the video track, and
// the text forms of SDP and ICE. It uses media/ and the building blocks.
//
// The WebRTC stack as the session, the stream and the reports see it: a peer connection that
// answers one offer with one outgoing video track, trickles its candidates, reports its state and
// takes the operator's candidates. Stack-neutral: the GStreamer adapter implements it in the
// helper role, a fake implements it for unit tests; the helper picks one through
// `WebRtcStackFactory`.
//
// Threading. The stack runs on its own threads. Every operation returns at once and may be called
// from any thread, including the helper's I/O thread, so an implementation never blocks in one
// (a promise-based stack answers through its callbacks; work that must wait goes to its own
// thread). An operation that finishes later calls its `Completion` exactly once, from any thread
// (possibly before the call returns). Completions and the two handlers run on the stack's threads:
// they copy what they need and post it to the helper's executor, never block and never call back
// into the peer connection; the caller guarantees that. The caller bounds every awaited step
// itself and may drop a completion's result that comes too late.
//
// Ownership. The stack, peer connections and tracks are shared handles; the session keeps one of
// each, the helper's table and the stream clones them. `close` is idempotent and releases the
// stack's sockets and threads; it may wait for those threads, so callers run it on the blocking
// pool, never on the I/O thread or in a stack callback. It destroys both handlers (they hold the
// helper's report senders, which must go for the helper's writer to end); after it returns no
// handler is called again and pending completions fail or are dropped. Destroying the last handle
// of an open peer connection closes it. A track outlives neither its connection's close nor its
// handle: writes after close fail.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shared/enums.h"
#include "shared/error.h"

namespace jorv::media::webrtc {

// Called once with the outcome of an operation, from any thread.
template <class T>
using Completion = std::function<void(Result<T>)>;

// One RTCP feedback entry as SDP writes it ("nack", "pli").
struct RtcpFeedback {
  std::string type;
  std::string parameter;
  bool operator==(const RtcpFeedback&) const = default;
};

// A codec as SDP describes it.
struct CodecCapability {
  std::string mime_type;  // "video/H264"
  uint32_t clock_rate = 0;
  uint16_t channels = 0;
  std::string sdp_fmtp_line;  // empty for none
  std::vector<RtcpFeedback> rtcp_feedback;
  bool operator==(const CodecCapability&) const = default;
};

// A codec the agent is willing to answer with, under its payload type and stats id.
struct CodecRegistration {
  CodecCapability capability;
  uint8_t payload_type = 0;
  std::string stats_id;
  bool operator==(const CodecRegistration&) const = default;
};

// One ICE server: STUN or TURN URLs ("stun:host:port", "turn:host:port?transport=udp",
// "turns:…") with the TURN credentials (empty for none). Credentials never reach a log.
struct IceServerConfig {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
  bool operator==(const IceServerConfig&) const = default;
};

// What a peer connection is created with; everything else stays at the stack's defaults.
struct PeerConnectionConfig {
  std::vector<IceServerConfig> ice_servers;
};

enum class SdpType : uint8_t { Offer, Answer };

struct SessionDescription {
  SdpType type = SdpType::Offer;
  std::string sdp;
};

// A local candidate as the stack reports it: `candidate` is "candidate:" then the RFC 8839
// attribute value (foundation, component, transport, priority, address, port, "typ" type, then
// tcptype and raddr/rport where they apply); `sdp_mid` is "" and `sdp_mline_index` 0 unless the
// stack knows better (the reports send "" and 0 whatever it says).
struct IceCandidate {
  std::string candidate;
  std::string sdp_mid;
  uint16_t sdp_mline_index = 0;
};

// A candidate of the operator's side, as the browser sent it. `candidate` is unchanged: with or
// without the leading "candidate:", or "" for the end of the remote candidates. Absent mid and
// index leave the choice of media section to the stack (the only one, with one video track).
struct RemoteIceCandidate {
  std::string candidate;
  std::optional<std::string> sdp_mid;
  std::optional<uint16_t> sdp_mline_index;
};

// The peer connection's states, in the names the log uses.
enum class PeerConnectionState : uint8_t { Unspecified, New, Connecting, Connected, Disconnected, Failed, Closed };
std::string_view peer_connection_state_name(PeerConnectionState state);

// One local-candidate event: std::nullopt when gathering has ended; an error when the stack could
// not write a candidate it found (it reports later ones as usual).
using LocalCandidateEvent = std::optional<Result<IceCandidate>>;
using LocalCandidateHandler = std::function<void(LocalCandidateEvent)>;
// Every state the connection enters, in order. A stack that sees the peer gone while it still
// reports Connected (no RTCP for a while) reports Disconnected itself.
using StateHandler = std::function<void(PeerConnectionState)>;

// The one outgoing video track.
class VideoTrack {
 public:
  virtual ~VideoTrack() = default;
  // One encoded access unit (Annex B for H.264/H.265, one frame for VP9) lasting `duration`; its
  // bytes are copied before the call returns. Never blocks: a stack that is behind drops old
  // samples. Called by the stream task, one sample at a time.
  virtual Result<Unit> write_sample(std::span<const uint8_t> data, std::chrono::nanoseconds duration) = 0;
};

class PeerConnection {
 public:
  virtual ~PeerConnection() = default;

  // Adds a sending video track of this codec with its own sender and transceiver.
  virtual void add_video_track(const CodecCapability& capability, std::string track_id, std::string stream_id,
                               Completion<std::shared_ptr<VideoTrack>> done) = 0;
  // Installed before the remote description is set; replacing a handler drops the old one.
  virtual void set_local_candidate_handler(LocalCandidateHandler handler) = 0;
  virtual void set_state_handler(StateHandler handler) = 0;

  // The stack's own reading of an offer the caller has already checked; synchronous, cheap.
  virtual Result<SessionDescription> parse_offer(std::string_view sdp) = 0;
  // Picks, among the offer's formats, the one the registered codecs allow for the video track;
  // fails naming the codec when the offer has none the stack can send. Synchronous.
  virtual Result<Unit> choose_offer_codec(const SessionDescription& offer) = 0;
  virtual void set_remote_description(SessionDescription offer, Completion<Unit> done) = 0;
  virtual void create_answer(Completion<SessionDescription> done) = 0;
  // Starts candidate gathering.
  virtual void set_local_description(SessionDescription answer, Completion<Unit> done) = 0;
  // The pending local description, else the current one with the candidates gathered so far;
  // std::nullopt when there is none.
  virtual void local_description(Completion<std::optional<SessionDescription>> done) = 0;

  // Hands one remote candidate to ICE. A text that is not a candidate fails with the parse error;
  // it never silently ends the remote candidates.
  virtual void add_ice_candidate(RemoteIceCandidate candidate, Completion<Unit> done) = 0;

  virtual void close() = 0;
};

// The stack's factory object: the media engine (the codecs the agent may answer with), the
// interceptors, and the peer connections built from them.
class WebRtcStack {
 public:
  virtual ~WebRtcStack() = default;
  virtual Result<Unit> register_video_codec(const CodecRegistration& registration) = 0;
  // NACK responder and generator, sender and receiver reports, receive-side transport-wide
  // congestion-control feedback.
  virtual Result<Unit> register_default_interceptors() = 0;
  // Fails when an ICE server URL is not one the stack can use.
  virtual void create_peer_connection(PeerConnectionConfig config, Completion<std::shared_ptr<PeerConnection>> done) = 0;
};

// Builds an empty stack, one per session. Called on the blocking pool, never on the helper's I/O
// thread: the first call may start the stack's library, which can take seconds.
using WebRtcStackFactory = std::function<Result<std::shared_ptr<WebRtcStack>>()>;

// The factory the helper uses in production (webrtc_stack_factory.cpp: the adapter, once built).
WebRtcStackFactory production_webrtc_stack_factory();

}  // namespace jorv::media::webrtc
