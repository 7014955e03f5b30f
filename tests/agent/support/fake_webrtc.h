/*
 * Steers the code under test through a table of step names that a test fills in on the stack
 * before use. The factory passes that stack in, and each peer connection it creates takes a copy
 * of the table, so later edits reach only later peers. Completions run inline on the calling
 * thread before the method returns, unless the step is set to hang. The peer keeps its call log,
 * handlers and remote candidates under one mutex, which is never held while a completion or
 * handler runs, so those may call straight back into the peer.
 */
#pragma once

// A WebRTC stack for unit tests: every operation answers at once (or never, or with a given error),
// and records what it was asked, in order. Tests fire local candidates and state changes through
// `emit_candidate` and `emit_state`, as the stack's threads would.

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/media/webrtc/webrtc_stack.h"

namespace jorv::testing {

namespace rtc = media::webrtc;

struct FakeSample {
  std::size_t bytes = 0;
  uint8_t first_byte = 0;
  std::chrono::nanoseconds duration{0};
};

// Keeps the size, first byte and duration of each sample instead of the data. `taken` returns a
// copy, so a test can look while another thread is still writing.
class FakeVideoTrack final : public rtc::VideoTrack {
 public:
  Result<Unit> write_sample(std::span<const uint8_t> data, std::chrono::nanoseconds duration) override {
    std::lock_guard lock(mutex);
    // A refused write leaves no entry in `samples`.
    if (fail_writes) return fail("track is not bound to a transceiver");
    // An empty sample has no first byte to read and is stored as 0 bytes with first byte 0.
    samples.push_back({data.size(), data.empty() ? uint8_t{0} : data[0], duration});
    return Unit{};
  }
  std::vector<FakeSample> taken() {
    std::lock_guard lock(mutex);
    return samples;
  }
  std::mutex mutex;
  std::vector<FakeSample> samples;
  bool fail_writes = false;
};

// What the fake does at a step: answer, fail with `error`, or never answer.
struct FakeStep {
  // When both are set, `hang` wins in the steps that can hang; parse_offer and choose_offer_codec
  // return their result directly and look only at `error`.
  std::optional<std::string> error;
  bool hang = false;
};

class FakePeerConnection final : public rtc::PeerConnection {
 public:
  explicit FakePeerConnection(std::map<std::string, FakeStep> steps) : steps_(std::move(steps)) {}

  void add_video_track(const rtc::CodecCapability& capability, std::string track_id, std::string stream_id,
                       rtc::Completion<std::shared_ptr<rtc::VideoTrack>> done) override {
    record("add_video_track " + capability.mime_type + " " + track_id + " " + stream_id);
    // The cast to the base pointer is needed: `answer` deduces one T from both the completion and
    // the value, and the two must agree.
    answer("add_video_track", std::move(done), std::shared_ptr<rtc::VideoTrack>(track));
  }
  void set_local_candidate_handler(rtc::LocalCandidateHandler handler) override {
    // `record` locks the same non-recursive mutex, so it has to finish before the lock below is
    // taken.
    record("set_local_candidate_handler");
    std::lock_guard lock(mutex_);
    candidate_handler_ = std::move(handler);
  }
  void set_state_handler(rtc::StateHandler handler) override {
    record("set_state_handler");
    std::lock_guard lock(mutex_);
    state_handler_ = std::move(handler);
  }
  Result<rtc::SessionDescription> parse_offer(std::string_view sdp) override {
    record("parse_offer");
    if (auto e = step_error("parse_offer")) return fail(Error(*e));
    return rtc::SessionDescription{rtc::SdpType::Offer, std::string(sdp)};
  }
  Result<Unit> choose_offer_codec(const rtc::SessionDescription&) override {
    record("choose_offer_codec");
    if (auto e = step_error("choose_offer_codec")) return fail(Error(*e));
    return Unit{};
  }
  void set_remote_description(rtc::SessionDescription offer, rtc::Completion<Unit> done) override {
    record("set_remote_description");
    {
      std::lock_guard lock(mutex_);
      remote_sdp = offer.sdp;
    }
    answer("set_remote_description", std::move(done), Unit{});
  }
  void create_answer(rtc::Completion<rtc::SessionDescription> done) override {
    record("create_answer");
    answer("create_answer", std::move(done), rtc::SessionDescription{rtc::SdpType::Answer, answer_sdp});
  }
  void set_local_description(rtc::SessionDescription, rtc::Completion<Unit> done) override {
    record("set_local_description");
    answer("set_local_description", std::move(done), Unit{});
  }
  void local_description(rtc::Completion<std::optional<rtc::SessionDescription>> done) override {
    record("local_description");
    std::optional<rtc::SessionDescription> local;
    // The extra candidate line makes this differ from what create_answer gave, so a test can tell
    // which of the two descriptions was used. Without a local description the step still succeeds,
    // with an empty optional.
    if (has_local_description) local = rtc::SessionDescription{rtc::SdpType::Answer, answer_sdp + "a=candidate:1\r\n"};
    answer("local_description", std::move(done), std::move(local));
  }
  void add_ice_candidate(rtc::RemoteIceCandidate candidate, rtc::Completion<Unit> done) override {
    record("add_ice_candidate");
    // Copied first, because the candidate is moved into the list before its text is checked.
    const std::string text = candidate.candidate;
    {
      std::lock_guard lock(mutex_);
      remote_candidates.push_back(std::move(candidate));
    }
    // A non-empty text without "typ" is refused whatever the step table says, yet stays in
    // `remote_candidates`: "garbage" fails here, while an empty text goes on to the scripted
    // answer.
    if (!text.empty() && text.find("typ") == std::string::npos) {
      done(fail("candidate \"{}\" is not a candidate attribute", text));
      return;
    }
    answer("add_ice_candidate", std::move(done), Unit{});
  }
  void close() override {
    record("close");
    std::lock_guard lock(mutex_);
    closed = true;
    // After this the emit functions return false and call nothing.
    candidate_handler_ = nullptr;
    state_handler_ = nullptr;
  }

  // As the stack's threads would call the handlers; false when none is installed.
  bool emit_candidate(rtc::LocalCandidateEvent event) {
    rtc::LocalCandidateHandler handler;
    {
      std::lock_guard lock(mutex_);
      // Copied out so that the handler runs unlocked; one that calls `close` would otherwise
      // deadlock on this mutex.
      handler = candidate_handler_;
    }
    if (!handler) return false;
    handler(std::move(event));
    return true;
  }
  bool emit_state(rtc::PeerConnectionState state) {
    rtc::StateHandler handler;
    {
      std::lock_guard lock(mutex_);
      handler = state_handler_;
    }
    if (!handler) return false;
    handler(state);
    return true;
  }

  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<rtc::RemoteIceCandidate> remote() {
    std::lock_guard lock(mutex_);
    return remote_candidates;
  }
  bool is_closed() {
    std::lock_guard lock(mutex_);
    return closed;
  }

  // Exists from construction and is the one track every add_video_track hands out, so a test can
  // set `fail_writes` before the code under test asks for it.
  std::shared_ptr<FakeVideoTrack> track = std::make_shared<FakeVideoTrack>();
  std::string answer_sdp = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\n";
  bool has_local_description = true;
  std::string remote_sdp;
  std::vector<rtc::RemoteIceCandidate> remote_candidates;
  bool closed = false;

 private:
  void record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  std::optional<std::string> step_error(const std::string& step) {
    auto it = steps_.find(step);
    return it == steps_.end() ? std::nullopt : it->second.error;
  }
  // A step missing from the table succeeds with `value`.
  template <class T>
  void answer(const std::string& step, rtc::Completion<T> done, T value) {
    auto it = steps_.find(step);
    if (it != steps_.end() && it->second.hang) {
      std::lock_guard lock(mutex_);
      // Holds a copy of the completion without calling it, so whatever it captured lives as long
      // as this peer.
      hung_.push_back(std::make_shared<std::function<void()>>([done] { (void)done; }));
      return;
    }
    if (it != steps_.end() && it->second.error) {
      done(fail(Error(*it->second.error)));
      return;
    }
    done(std::move(value));
  }

  std::map<std::string, FakeStep> steps_;
  std::mutex mutex_;
  std::vector<std::string> calls_;
  rtc::LocalCandidateHandler candidate_handler_;
  rtc::StateHandler state_handler_;
  std::vector<std::shared_ptr<std::function<void()>>> hung_;
};

class FakeWebRtcStack final : public rtc::WebRtcStack {
 public:
  Result<Unit> register_video_codec(const rtc::CodecRegistration& registration) override {
    registrations.push_back(registration);
    // The first registration looks up "register_video_codec" and each later one
    // "register_high_profile", so a test can fail the second alone. A failed registration is
    // counted too.
    const auto it = steps.find(registrations.size() == 1 ? "register_video_codec" : "register_high_profile");
    if (it != steps.end() && it->second.error) return fail(Error(*it->second.error));
    return Unit{};
  }
  Result<Unit> register_default_interceptors() override {
    interceptors = true;
    if (auto it = steps.find("register_default_interceptors"); it != steps.end() && it->second.error) {
      return fail(Error(*it->second.error));
    }
    return Unit{};
  }
  void create_peer_connection(rtc::PeerConnectionConfig config,
                              rtc::Completion<std::shared_ptr<rtc::PeerConnection>> done) override {
    configs.push_back(config);
    if (auto it = steps.find("create_peer_connection"); it != steps.end()) {
      // Here the completion is dropped, not kept as in the peer's hanging steps, and `peer` is
      // left as it was.
      if (it->second.hang) return;
      if (it->second.error) {
        done(fail(Error(*it->second.error)));
        return;
      }
    }
    peer = std::make_shared<FakePeerConnection>(steps);
    // Set before `done`, which may use the peer at once.
    peer->has_local_description = local_description;
    done(std::shared_ptr<rtc::PeerConnection>(peer));
  }

  std::map<std::string, FakeStep> steps;
  bool local_description = true;  // whether its peers have one after set_local_description
  std::vector<rtc::CodecRegistration> registrations;
  bool interceptors = false;
  std::vector<rtc::PeerConnectionConfig> configs;
  // The latest peer created; null until the first succeeds.
  std::shared_ptr<FakePeerConnection> peer;
};

// A factory handing out `stack` (created by the test, inspected after).
inline rtc::WebRtcStackFactory factory_of(std::shared_ptr<FakeWebRtcStack> stack) {
  // Every call returns the same stack, and the factory shares ownership of it.
  return [stack]() -> Result<std::shared_ptr<rtc::WebRtcStack>> { return std::shared_ptr<rtc::WebRtcStack>(stack); };
}

}  // namespace jorv::testing
