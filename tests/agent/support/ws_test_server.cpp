// The tests' one Beast server translation unit.

#include "tests/agent/support/ws_test_server.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <sstream>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace jorv::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {
// Each awaited call hands back its error code in a tuple instead of throwing, so a closed or
// failed connection appears as an `ec` that ends the coroutine with a plain return.
const auto kTuple = asio::as_tuple(asio::use_awaitable);

// The server side of one connection, plain or TLS, behind one small interface.
struct Peer {
  // Hides the stream type, so that `newest` can point to a plain or a TLS connection alike. The
  // three calls touch the stream without a lock and so must run on the io thread.
  virtual ~Peer() = default;
  virtual void send_text(std::string text) = 0;
  virtual void send_close(std::string reason) = 0;
  virtual void drop() = 0;
};
}  // namespace

// State is shared in two ways. The mutex guards `received`, `handshakes`, `last_head` and
// `refuse`, which test threads and the io thread both use, and `changed` wakes the waiting test
// threads. The streams, their outboxes and `newest` have no lock: one thread runs `io`, and public
// calls reach them by posting to it. `options` and `tls` are filled in before that thread starts.
struct WsTestServer::Impl {
  Options options;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::shared_ptr<ssl::context> tls;
  std::thread thread;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<std::string> received;
  int handshakes = 0;
  std::string last_head;
  bool refuse = false;
  std::shared_ptr<Peer> newest;  // touched on the io thread only

  // The read loop and a running write loop each hold a shared pointer to the connection, so it
  // outlives being replaced in `newest` by a later client.
  template <class Stream>
  struct Conn : Peer, std::enable_shared_from_this<Conn<Stream>> {
    explicit Conn(Impl* o, websocket::stream<Stream> s) : owner(o), ws(std::move(s)) {}
    Impl* owner;
    websocket::stream<Stream> ws;
    std::deque<std::string> outbox;
    bool writing = false;
    bool close_after = false;
    std::string close_reason;

    void send_text(std::string text) override {
      outbox.push_back(std::move(text));
      kick();
    }
    // The close waits behind queued text: the write loop looks at `close_after` only once its
    // sending loop has ended.
    void send_close(std::string reason) override {
      close_after = true;
      close_reason = std::move(reason);
      kick();
    }
    // Closing the lowest layer bypasses the WebSocket close and, under TLS, the TLS shutdown too.
    // The pending read then fails, which ends the read loop in `serve`.
    void drop() override {
      boost::system::error_code ec;
      beast::get_lowest_layer(ws).socket().close(ec);
    }
    // A WebSocket stream allows one write at a time. While a loop is running, new text just joins
    // the outbox, and that loop picks it up after its current write.
    void kick() {
      if (writing) return;
      writing = true;
      asio::co_spawn(owner->io, write_loop(this->shared_from_this()), asio::detached);
    }
    static asio::awaitable<void> write_loop(std::shared_ptr<Conn> self) {
      while (!self->outbox.empty()) {
        // The text moves into a local because the buffer only points at it, and it must stay in
        // place until the write completes. The deque may grow meanwhile.
        std::string text = std::move(self->outbox.front());
        self->outbox.pop_front();
        self->ws.text(true);
        auto buf = asio::buffer(text);
        auto [ec, n] = co_await self->ws.async_write(buf, kTuple);
        if (ec) break;
      }
      if (self->close_after) {
        self->close_after = false;
        websocket::close_reason reason(websocket::close_code::normal);
        reason.reason = self->close_reason;
        co_await self->ws.async_close(reason, kTuple);
      }
      self->writing = false;
    }
  };

  template <class Stream>
  asio::awaitable<void> serve(websocket::stream<Stream> ws) {
    beast::flat_buffer buffer;
    beast::http::request<beast::http::string_body> req;
    // The upgrade request is read as ordinary HTTP first, so that its head can be kept, and is
    // then passed to the WebSocket accept. The head is stored only if that accept succeeds.
    auto [rec, rn] = co_await beast::http::async_read(ws.next_layer(), buffer, req, kTuple);
    if (rec) co_return;
    std::ostringstream head;
    head << req.base();
    auto [aec] = co_await ws.async_accept(req, kTuple);
    if (aec) co_return;
    auto conn = std::make_shared<Conn<Stream>>(this, std::move(ws));
    // Set before the handshake is counted, so a test that has waited for the handshake finds a
    // connection to send to.
    newest = conn;
    {
      // The lock is confined to this block: it must be released before the coroutine suspends, or
      // test threads would stay blocked.
      std::lock_guard l(mutex);
      ++handshakes;
      last_head = head.str();
    }
    changed.notify_all();
    if (!options.read) {
      // Hold the connection without reading until the client goes away.
      asio::steady_timer forever(io, std::chrono::hours(1));
      co_await forever.async_wait(kTuple);
      co_return;
    }
    for (;;) {
      beast::flat_buffer msg;
      auto [ec, n] = co_await conn->ws.async_read(msg, kTuple);
      if (ec) break;
      {
        std::lock_guard l(mutex);
        received.push_back(beast::buffers_to_string(msg.data()));
      }
      changed.notify_all();
      if (options.read_bytes_per_second > 0) {
        // The pause is the time the message would take at the set rate: 32768 bytes at 65536 bytes
        // a second give 500000 microseconds. No read is pending meanwhile, so further data backs
        // up towards the client.
        asio::steady_timer reading(io, std::chrono::microseconds(n * 1000000 / options.read_bytes_per_second));
        co_await reading.async_wait(kTuple);
      }
    }
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, sock] = co_await acceptor.async_accept(kTuple);
      if (ec) co_return;
      bool refusing;
      {
        // Read afresh for each accepted socket, so a change made by the test applies from the next
        // accept on.
        std::lock_guard l(mutex);
        refusing = refuse;
      }
      if (refusing) {
        sock.close();
        continue;
      }
      if (options.tls) {
        // Each connection gets its own coroutine, so a slow TLS handshake does not hold up the
        // accept loop.
        asio::co_spawn(io, serve_tls(std::move(sock)), asio::detached);
      } else {
        websocket::stream<beast::tcp_stream> ws(std::move(sock));
        asio::co_spawn(io, serve(std::move(ws)), asio::detached);
      }
    }
  }

  asio::awaitable<void> serve_tls(tcp::socket sock) {
    websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(std::move(sock), *tls);
    auto [ec] = co_await ws.next_layer().async_handshake(ssl::stream_base::server, kTuple);
    if (ec) co_return;
    co_await serve(std::move(ws));
  }
};

WsTestServer::WsTestServer(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  if (impl_->options.tls) {
    impl_->tls = std::make_shared<ssl::context>(ssl::context::tls_server);
    impl_->tls->use_certificate_chain(asio::buffer(impl_->options.cert.cert_pem));
    impl_->tls->use_private_key(asio::buffer(impl_->options.cert.key_pem), ssl::context::pem);
  }
  // Port 0 lets the system pick a free port, which `port()` reads back from the bound acceptor.
  tcp::endpoint ep(asio::ip::address_v4::loopback(), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  // Accepted connections inherit it: the client's data waits in its own queue, not in ours.
  if (impl_->options.read_bytes_per_second > 0) impl_->acceptor.set_option(asio::socket_base::receive_buffer_size(64 * 1024));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  // The accept loop is queued before the thread starts, since `run()` returns at once when it has
  // no work. Clients can connect as soon as the constructor returns, because the socket is already
  // listening.
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

WsTestServer::~WsTestServer() {
  // The thread must have left `run()` before `impl_` is destroyed, as its coroutines use the
  // members.
  impl_->io.stop();
  impl_->thread.join();
}

uint16_t WsTestServer::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string WsTestServer::base_url(const std::string& host) const {
  return std::string(impl_->options.tls ? "wss://" : "ws://") + host + ":" + std::to_string(port());
}

std::vector<std::string> WsTestServer::messages() const {
  std::lock_guard l(impl_->mutex);
  return impl_->received;
}

// With `seen` 2 and five messages received, returns the last three. Returns an empty list when the
// limit passes with nothing new.
std::vector<std::string> WsTestServer::wait_for_new_messages(std::size_t seen, std::chrono::milliseconds limit) const {
  std::unique_lock l(impl_->mutex);
  impl_->changed.wait_for(l, limit, [&] { return impl_->received.size() > seen; });
  if (impl_->received.size() <= seen) return {};
  return {impl_->received.begin() + static_cast<std::ptrdiff_t>(seen), impl_->received.end()};
}

// After a timeout the list is shorter than `count`, so callers must check its size.
std::vector<std::string> WsTestServer::wait_for_messages(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock l(impl_->mutex);
  impl_->changed.wait_for(l, limit, [&] { return impl_->received.size() >= count; });
  return impl_->received;
}

int WsTestServer::handshakes() const {
  std::lock_guard l(impl_->mutex);
  return impl_->handshakes;
}

bool WsTestServer::wait_for_handshakes(int count, std::chrono::milliseconds limit) const {
  std::unique_lock l(impl_->mutex);
  return impl_->changed.wait_for(l, limit, [&] { return impl_->handshakes >= count; });
}

std::string WsTestServer::last_request_head() const {
  std::lock_guard l(impl_->mutex);
  return impl_->last_head;
}

// Posted to the io thread, which owns the outbox. The text is discarded if no client has completed
// a handshake by then.
void WsTestServer::send_text(std::string text) {
  asio::post(impl_->io, [this, text = std::move(text)]() mutable {
    if (impl_->newest) impl_->newest->send_text(std::move(text));
  });
}

void WsTestServer::send_close(std::string reason) {
  asio::post(impl_->io, [this, reason = std::move(reason)]() mutable {
    if (impl_->newest) impl_->newest->send_close(std::move(reason));
  });
}

void WsTestServer::drop() {
  asio::post(impl_->io, [this] {
    if (impl_->newest) impl_->newest->drop();
  });
}

void WsTestServer::refuse_handshakes(bool refuse) {
  std::lock_guard l(impl_->mutex);
  impl_->refuse = refuse;
}

}  // namespace jorv::testing
