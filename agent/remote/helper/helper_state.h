#pragma once

// What a remote helper keeps while it serves its session, shared by its read loop
// (remote_helper.cpp) and the session-command handlers (helper_commands.h). Touched only by the
// read loop's task, on the helper's I/O thread; the sink is thread-safe for the pool's calls.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "agent/async/blocking_pool.h"
#include "agent/async/outbound_sender.h"
#include "agent/async/spawn.h"
#include "agent/async/watch.h"
#include "agent/media/capture_backend.h"
#include "agent/media/input/input_sink.h"
#include "agent/media/relay_stream.h"
#include "agent/media/webrtc/webrtc_stack.h"
#include "agent/remote/helper/helper_tasks.h"

namespace jorv {

struct HelperState {
  std::string device_id;
  OutboundSender writer;  // the helper's own sender of its writer queue
  boost::asio::any_io_executor io;    // the read loop's, where session tasks run
  boost::asio::any_io_executor pool;  // blocking work: input, clipboard
  async::BlockingPool* blocking = nullptr;  // the same pool, typed for the file tasks

  std::optional<async::TaskHandle> session_task;     // the last session task started
  std::shared_ptr<std::atomic<bool>> stop;           // relay and WebCodecs sessions
  std::optional<async::WatchCell<media::RelayControl>> relay_control;  // relay sessions
  std::optional<async::WatchCell<uint32_t>> requested_display;        // every session
  async::Event session_finished;
  std::shared_ptr<WebRtcSessionTable> webrtc_sessions = std::make_shared<WebRtcSessionTable>();
  media::webrtc::WebRtcStackFactory webrtc_stack = media::webrtc::production_webrtc_stack_factory();
  std::optional<media::DisplayRect> active_display_rect;

  // One sink for the process, so its Accessibility warning is logged once.
  std::shared_ptr<media::InputSink> sink;
  std::atomic<bool> first_dispatch_probed{false};
};

}  // namespace jorv
