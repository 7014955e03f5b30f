// The outbound queue and the writer task that turns each queued message into one text frame.

#include "agent/connection/outbound.h"

#include <string>
#include <type_traits>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "shared/wire/codec.h"

namespace jorv {

namespace {

template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};

// The bytes a member holds beyond its own object.
template <class T>
std::size_t held_bytes(const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    return v.size();
  } else if constexpr (wire::is_optional_v<T>) {
    return v ? held_bytes(*v) : 0;
  } else if constexpr (is_vector<T>::value) {
    std::size_t n = v.size() * sizeof(typename T::value_type);
    for (const auto& item : v) n += held_bytes(item);
    return n;
  } else if constexpr (wire::WireRecord<T>) {
    std::size_t n = 0;
    wire::detail::for_each_field(T::wire_fields(), [&](const auto& f, std::size_t) { n += held_bytes(v.*(f.member)); });
    return n;
  } else {
    return 0;  // numbers, flags, times and names: inside the object
  }
}

bool is_bulk(const AgentMessage& message) {
  return std::holds_alternative<agent_msg::TerminalOutput>(message) ||
         std::holds_alternative<agent_msg::ScriptOutput>(message) ||
         std::holds_alternative<agent_msg::FileDownloadChunk>(message) ||
         std::holds_alternative<agent_msg::RemoteDesktopFrame>(message) ||
         std::holds_alternative<agent_msg::RemoteDesktopVideoChunk>(message);
}

// The session a report belongs to, or the script step for a script's reports.
std::string_view stream_of(const AgentMessage& message) {
  return std::visit(
      [](const auto& m) -> std::string_view {
        if constexpr (requires { m.session_id; }) return m.session_id;
        else if constexpr (requires { m.step_id; }) return m.step_id;
        else return {};
      },
      message);
}

}  // namespace

std::size_t outbound_message_bytes(const AgentMessage& message) {
  return sizeof(AgentMessage) + std::visit([](const auto& m) { return held_bytes(m); }, message);
}

std::pair<OutboundSender, OutboundReceiver> make_outbound_queue(std::size_t capacity, std::size_t byte_budget) {
  async::QueuePolicy<AgentMessage> policy;
  policy.byte_budget = byte_budget;
  policy.weigh = outbound_message_bytes;
  policy.urgent = [](const AgentMessage& m, std::size_t bytes) {
    return !is_bulk(m) && bytes <= kOutboundUrgentMessageLimit;
  };
  policy.stream = stream_of;
  return async::make_bounded_queue<AgentMessage>(capacity, std::move(policy));
}

boost::asio::awaitable<async::SendResult<AgentMessage>> outbound_send(OutboundSender& sender, AgentMessage message) {
  co_return co_await sender.send(std::move(message));
}

boost::asio::awaitable<void> connection_writer_task(OutboundReceiver receiver, std::shared_ptr<WsConnection> socket,
                                                    std::function<void()> after_burst) {
  // The text buffer is kept from message to message: most reports are small and alike.
  constexpr std::size_t kKeptBufferLimit = 256 * 1024;
  std::string text;
  // Shared with the quiet timer's handler, which can run after the writer has ended.
  struct Burst {
    std::size_t bytes = 0;       // written since the heap was last asked back
    std::size_t bytes_when = 0;  // `bytes` when the quiet began
    bool quiet = false;          // the queue has run dry after the burst and nothing large followed
    uint64_t armed = 0;          // which wait of the quiet timer may ask: only the latest
  };
  auto burst = std::make_shared<Burst>();
  boost::asio::steady_timer quiet(co_await boost::asio::this_coro::executor);
  for (;;) {
    auto next = co_await receiver.receive();
    if (!next) co_return;
    text.clear();
    serialize_agent_message(text, *next);
    next.reset();  // a large report is held once, as its text, while it is written
    auto written = co_await socket->write_text(text);
    if (!written) {
      socket->abort();
      co_return;
    }
    burst->bytes += text.size();
    // One large frame must not pin its buffer for the rest of the session.
    if (text.capacity() > kKeptBufferLimit) std::string().swap(text);
    if (burst->bytes < kOutboundBurstBytes) continue;
    // More data ends the quiet, and each time the queue runs dry it starts again: a transfer's queue
    // runs dry many times, and its producers free their buffers after their last message is queued,
    // so the heap is asked back once, when the session has been quiet for a while. Small reports
    // (heartbeats, results) do not end it, or a short heartbeat interval would put it off for ever.
    if (burst->quiet && burst->bytes - burst->bytes_when < kKeptBufferLimit) continue;
    const uint64_t armed = ++burst->armed;
    burst->quiet = receiver.size() == 0;
    if (burst->quiet) {
      burst->bytes_when = burst->bytes;
      std::string().swap(text);
      quiet.expires_after(kOutboundBurstQuiet);
      quiet.async_wait([burst, armed, after_burst](const boost::system::error_code& error) {
        if (error || burst->armed != armed) return;
        *burst = Burst{.armed = armed};
        if (after_burst) after_burst();
      });
    }
  }
}

}  // namespace jorv
