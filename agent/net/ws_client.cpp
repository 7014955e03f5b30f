// The one translation unit that compiles Boost.Beast for the agent: WebSocket over TCP or TLS.

#include "agent/net/ws_client.h"

#include "agent/net/tls_context.h"

#include <openssl/ssl.h>

#include <tuple>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace jorv {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Named tokens and arguments: the co_await rule of async/runtime.h.
const auto kTuple = asio::as_tuple(asio::use_awaitable);

// A client masks what it sends, through a buffer of this size: at the library's 4 KiB a 64 KiB
// file chunk took sixteen TLS records and sixteen socket writes, at this size it takes one call.
constexpr std::size_t kWriteBufferBytes = 128 * 1024;

// Wraps the system's message in the name of the step that failed, so a caller of ws_connect can
// tell which stage of connecting broke.
Error step_error(std::string_view step, const error_code& ec) {
  return Error(ec.message()).context(std::string(step));
}

template <class Stream>
class Connection final : public WsConnection {
 public:
  // The arguments after `tls` go to the innermost stream's constructor: the connected TCP stream
  // alone for plain ws, followed by the TLS context for wss.
  template <class... Args>
  explicit Connection(std::shared_ptr<ssl::context> tls, Args&&... args)
      : tls_(std::move(tls)), ws_(std::forward<Args>(args)...) {}

  websocket::stream<Stream>& ws() { return ws_; }

  asio::awaitable<Result<std::optional<WsFrame>>> read() override {
    // The close frame is reported once; later reads end here with nullopt and do not touch the
    // finished stream.
    if (peer_closed_) co_return std::optional<WsFrame>();
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws_.async_read(buffer, kTuple);
    (void)n;
    // The library reports the peer's close frame as an error code. It is a normal end, so it
    // becomes a Close frame, while other errors fail the read.
    if (ec == websocket::error::closed) {
      peer_closed_ = true;
      WsFrame frame{WsFrameKind::Close, std::string(ws_.reason().reason.c_str())};
      co_return std::optional<WsFrame>(std::move(frame));
    }
    if (ec) co_return fail(Error(ec.message()));
    WsFrame frame{ws_.got_text() ? WsFrameKind::Text : WsFrameKind::Binary, beast::buffers_to_string(buffer.data())};
    co_return std::optional<WsFrame>(std::move(frame));
  }

  asio::awaitable<Result<Unit>> write_text(std::string_view text) override {
    // The buffer only points at `text`, so the caller must keep those bytes alive and unchanged
    // until the write has completed.
    auto payload = asio::buffer(text.data(), text.size());
    auto [ec, n] = co_await ws_.async_write(payload, kTuple);
    (void)n;
    if (ec) co_return fail(Error(ec.message()));
    co_return Unit{};
  }

  asio::awaitable<Result<Unit>> close() override {
    websocket::close_reason reason(websocket::close_code::normal);
    auto [ec] = co_await ws_.async_close(reason, kTuple);
    if (ec) co_return fail(Error(ec.message()));
    co_return Unit{};
  }

  // Works on the TCP socket beneath WebSocket and TLS, so no close frame or TLS shutdown is sent
  // and nothing waits for the peer. Errors are ignored because the socket may be closed already.
  void abort() override {
    error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

 private:
  // Members are destroyed in reverse order, so this must stay declared before `ws_`. Null for
  // plain ws.
  std::shared_ptr<ssl::context> tls_;  // outlives the stream that refers to it
  websocket::stream<Stream> ws_;
  bool peer_closed_ = false;
};

// Resolves with a time limit; for plain ws only loopback addresses are kept.
asio::awaitable<Result<std::vector<tcp::endpoint>>> resolve(const Url& url, const WsOptions& options) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  asio::steady_timer timer(ex, options.connect_timeout);
  const std::string host = url.host;
  const std::string port = std::to_string(url.port);
  auto resolving = resolver.async_resolve(host, port, kTuple);
  auto expiring = timer.async_wait(kTuple);
  // Starts both operations and cancels the loser. The tuple token matters: this operator waits for
  // the first operation that does not throw, so a lookup failing with an exception would be held
  // back until the timer ran out.
  auto outcome = co_await (std::move(resolving) || std::move(expiring));
  std::string step = "resolving " + url.host;
  // Index 1 is the timer, the second operand above.
  if (outcome.index() == 1) co_return fail(Error("timed out").context(step));
  auto [ec, results] = std::get<0>(std::move(outcome));
  if (ec) co_return fail(step_error(step, ec));
  std::vector<tcp::endpoint> endpoints;
  for (const auto& entry : results) {
    if (!url.secure() && !entry.endpoint().address().is_loopback()) continue;
    endpoints.push_back(entry.endpoint());
  }
  if (endpoints.empty()) co_return fail(Error("no loopback address").context(step));
  co_return endpoints;
}

// Sets the stream's options and then performs the opening handshake. The order counts, as the
// time-outs must be in place before the handshake they limit.
template <class Stream>
asio::awaitable<Result<Unit>> upgrade(websocket::stream<Stream>& ws, const Url& url, const WsOptions& options) {
  // From here the WebSocket layer keeps its own time. The deadline left from the TCP or TLS step
  // would otherwise expire later and cut a healthy connection.
  beast::get_lowest_layer(ws).expires_never();
  websocket::stream_base::timeout timeouts{};
  // Limits the closing handshake as well as the opening one.
  timeouts.handshake_timeout = options.connect_timeout;
  timeouts.idle_timeout = options.idle_timeout > std::chrono::steady_clock::duration::zero()
                              ? options.idle_timeout
                              : websocket::stream_base::none();
  timeouts.keep_alive_pings = options.idle_timeout > std::chrono::steady_clock::duration::zero();
  ws.set_option(timeouts);
  // A longer incoming message fails the read, which bounds what the buffer in `read` can grow to.
  ws.read_message_max(options.max_message_size);
  // Each message goes out as one frame, whatever its size.
  ws.auto_fragment(false);
  ws.write_buffer_bytes(kWriteBufferBytes);
  // Stays set for the stream's lifetime; write_text relies on it and does not mark messages
  // itself.
  ws.text(true);
  const std::string host = url.host_header();
  const std::string target = url.target;
  auto [ec] = co_await ws.async_handshake(host, target, kTuple);
  if (ec) co_return fail(step_error("WebSocket handshake with " + host, ec));
  co_return Unit{};
}

}  // namespace

// Runs the steps in order: policy check, TLS context, name lookup, TCP, TLS for wss, WebSocket
// upgrade. `url` and `options` are taken by value because the coroutine outlives the call
// expression, and the helpers hold references to them across their waits.
asio::awaitable<Result<std::shared_ptr<WsConnection>>> ws_connect(Url url, WsOptions options) {
  // Refused before any lookup or connection is attempted.
  if (!url.secure() && !is_loopback_host(url.host)) {
    co_return fail("plain ws:// is allowed only to a loopback host; use wss:// for {}", url.host);
  }
  std::shared_ptr<ssl::context> tls;
  if (url.secure()) {
    const TlsTrust trust{options.builtin_roots, options.extra_anchors_pem};
    auto ctx = shared_tls_context(trust);
    if (!ctx) co_return fail(std::move(ctx).error());
    tls = std::move(*ctx);
  }
  auto endpoints = co_await resolve(url, options);
  if (!endpoints) co_return fail(std::move(endpoints).error());

  auto ex = co_await asio::this_coro::executor;
  beast::tcp_stream tcp_stream(ex);
  // One deadline covers the whole list of endpoints, which are tried in turn, not each address
  // separately.
  tcp_stream.expires_after(options.connect_timeout);
  auto [cec, ep] = co_await tcp_stream.async_connect(*endpoints, kTuple);
  (void)ep;
  if (cec) co_return fail(step_error(fmt::format("TCP connect to {}:{}", url.host, url.port), cec));
  // Sends small frames at once instead of holding them back to be merged with later data.
  tcp_stream.socket().set_option(tcp::no_delay(true));

  if (!url.secure()) {
    auto conn = std::make_shared<Connection<beast::tcp_stream>>(nullptr, std::move(tcp_stream));
    auto up = co_await upgrade(conn->ws(), url, options);
    // `conn` is the only owner at this point, so returning destroys it and closes the socket.
    if (!up) co_return fail(std::move(up).error());
    co_return std::shared_ptr<WsConnection>(std::move(conn));
  }

  using TlsStream = beast::ssl_stream<beast::tcp_stream>;
  // The connection keeps its own share of the context, since the TLS stream is built from a plain
  // reference to it.
  auto conn = std::make_shared<Connection<TlsStream>>(tls, std::move(tcp_stream), *tls);
  auto& tls_stream = conn->ws().next_layer();
  // Must come before the handshake: the server name is sent in the first message, and the expected
  // name is consulted while the certificate is verified.
  if (auto named = name_tls_server(tls_stream.native_handle(), url.host); !named)
    co_return fail(std::move(named).error().context("TLS handshake with " + url.host));
  // Gives TLS a full time limit of its own, not what the TCP step left over.
  beast::get_lowest_layer(tls_stream).expires_after(options.connect_timeout);
  auto [hec] = co_await tls_stream.async_handshake(ssl::stream_base::client, kTuple);
  // The stream's error alone does not say why a certificate was refused, so the text is taken from
  // the TLS session too, while it still exists.
  if (hec)
    co_return fail(Error(tls_handshake_error_text(tls_stream.native_handle(), hec.message()))
                       .context("TLS handshake with " + url.host));
  auto up = co_await upgrade(conn->ws(), url, options);
  if (!up) co_return fail(std::move(up).error());
  co_return std::shared_ptr<WsConnection>(std::move(conn));
}

}  // namespace jorv
