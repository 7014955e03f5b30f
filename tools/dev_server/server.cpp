// The listening socket, the HTTP, TLS and WebSocket sessions, and standard input.

#include "tools/dev_server/server.h"

#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <cstdint>
#include <deque>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "tools/dev_server/output.h"

namespace jorv::dev_server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

constexpr std::size_t kMaxRequestBody = 1 << 20;
constexpr std::size_t kMaxAgentMessage = 64 * 1024 * 1024;
constexpr std::string_view kAgentConnectPath = "/api/agents/connect";
const auto kTuple = asio::as_tuple(asio::use_awaitable);

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// An agent connected to "/api/agents/connect": the queue of texts for it, the bell that wakes its
// writer, and how its connection ends.
struct AgentLink final : AgentConnection {
  explicit AgentLink(asio::any_io_executor ex) : bell(ex) {}
  std::deque<std::string> outbox;
  asio::steady_timer bell;
  bool closed = false;
  bool writer_done = false;
  bool close_requested = false;  // the writer sends a close frame once the outbox is empty
  std::function<void()> reset;   // resets the TCP connection underneath the WebSocket

  void send(std::string text) override {
    outbox.push_back(std::move(text));
    bell.cancel();
  }
  void close() override {
    close_requested = true;
    bell.cancel();
  }
  void drop() override { reset(); }
};

std::string_view path_of(std::string_view target) {
  return target.substr(0, target.find('?'));
}

HttpRequest plain_request(Request& req) {
  const std::string_view target = req.target();
  const auto q = target.find('?');
  return {std::string(req.method_string()), std::string(target.substr(0, q)),
          q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1)), std::move(req.body())};
}

Response wire_response(const Request& req, HttpResponse answer) {
  Response res{static_cast<http::status>(answer.status), req.version()};
  res.set(http::field::content_type, answer.content_type);
  res.keep_alive(req.keep_alive());
  res.body() = std::move(answer.body);
  res.prepare_payload();
  return res;
}

// The answer's file as the body; none when it cannot be opened.
std::optional<http::response<http::file_body>> file_response(const Request& req, const HttpResponse& answer) {
  http::file_body::value_type body;
  beast::error_code ec;
  body.open(answer.file.c_str(), beast::file_mode::scan, ec);
  if (ec) return std::nullopt;
  http::response<http::file_body> res{static_cast<http::status>(answer.status), req.version()};
  res.set(http::field::content_type, answer.content_type);
  res.keep_alive(req.keep_alive());
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

template <class Stream>
asio::awaitable<void> agent_writer(websocket::stream<Stream&>& ws, std::shared_ptr<AgentLink> link) {
  while (!link->closed) {
    if (link->outbox.empty() && link->close_requested) {
      auto [ec] = co_await ws.async_close(websocket::close_code::normal, kTuple);
      (void)ec;  // the reader reports how the connection ended
      break;
    }
    if (link->outbox.empty()) {
      link->bell.expires_after(std::chrono::hours(24));
      auto [ec] = co_await link->bell.async_wait(kTuple);
      (void)ec;
      continue;
    }
    std::string text = std::move(link->outbox.front());
    link->outbox.pop_front();
    auto buf = asio::buffer(text);
    auto [ec, n] = co_await ws.async_write(buf, kTuple);
    (void)n;
    if (ec) break;
  }
  link->writer_done = true;
}

template <class Stream>
asio::awaitable<void> serve_agent(Stream& stream, Request req, const ServerParts& parts) {
  websocket::stream<Stream&> ws(stream);
  ws.read_message_max(kMaxAgentMessage);
  auto [aec] = co_await ws.async_accept(req, kTuple);
  if (aec) co_return;
  ws.text(true);
  auto ex = co_await asio::this_coro::executor;
  auto link = std::make_shared<AgentLink>(ex);
  link->reset = [&stream] {
    // Linger zero: the close sends a reset at once, as a lost network path would look to the agent.
    auto& socket = beast::get_lowest_layer(stream).socket();
    beast::error_code ec;
    socket.set_option(asio::socket_base::linger(true, 0), ec);
    socket.close(ec);
  };
  const uint64_t id = parts.agents.add(link);
  const std::string name = "agent " + std::to_string(id);
  say("dev-server: " + name + " connected");
  asio::co_spawn(ex, agent_writer(ws, link), asio::detached);
  const std::function<void(std::string)> reply = [&link](std::string text) { link->send(std::move(text)); };
  beast::flat_buffer buffer;
  for (;;) {
    buffer.clear();
    auto [ec, n] = co_await ws.async_read(buffer, kTuple);
    (void)n;
    if (ec) {
      say("dev-server: " + name + " disconnected (" + ec.message() + ")");
      break;
    }
    const auto data = buffer.data();
    parts.inbox.receive(name, std::string_view(static_cast<const char*>(data.data()), data.size()), reply);
  }
  parts.agents.remove(id);
  link->closed = true;
  link->bell.cancel();
  while (!link->writer_done) {
    asio::steady_timer pause(ex, std::chrono::milliseconds(5));
    co_await pause.async_wait(kTuple);
  }
}

// Which listener a connection came through: the agents' one serves the agent WebSocket and the
// routes; the page listener serves the page routes and nothing else.
enum class Listener { Agents, Pages };

template <class Stream>
asio::awaitable<void> serve_requests(Stream& stream, const ServerParts& parts, Listener listener) {
  const Router& router = listener == Listener::Agents ? parts.router : parts.pages;
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(kMaxRequestBody);
    co_await http::async_read(stream, buffer, parser, asio::use_awaitable);
    Request req = parser.release();
    if (listener == Listener::Agents && websocket::is_upgrade(req) && path_of(req.target()) == kAgentConnectPath) {
      co_await serve_agent(stream, std::move(req), parts);
      co_return;
    }
    std::optional<HttpResponse> answer = router.dispatch(plain_request(req));
    if (!answer) {
      // Hold the connection until the client gives up.
      Request ignored;
      co_await http::async_read(stream, buffer, ignored, asio::use_awaitable);
      co_return;
    }
    if (!answer->file.empty()) {
      if (auto res = file_response(req, *answer)) {
        const bool keep_alive = res->keep_alive();
        co_await http::async_write(stream, *res, asio::use_awaitable);
        if (!keep_alive) co_return;
        continue;
      }
      answer = error_response(404, "no such file");
    }
    Response res = wire_response(req, std::move(*answer));
    const bool keep_alive = res.keep_alive();
    co_await http::async_write(stream, res, asio::use_awaitable);
    if (!keep_alive) co_return;
  }
}

asio::awaitable<void> plain_session(tcp::socket socket, const ServerParts& parts, Listener listener) {
  beast::tcp_stream stream(std::move(socket));
  try {
    co_await serve_requests(stream, parts, listener);
  } catch (const std::exception&) {
  }
  beast::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
}

asio::awaitable<void> tls_session(tcp::socket socket, asio::ssl::context& ctx, const ServerParts& parts) {
  asio::ssl::stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), ctx);
  try {
    co_await stream.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
    co_await serve_requests(stream, parts, Listener::Agents);
    co_await stream.async_shutdown(asio::use_awaitable);
  } catch (const std::exception&) {
  }
}

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, asio::ssl::context* tls, const ServerParts& parts,
                                  Listener listener) {
  for (;;) {
    tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
    boost::system::error_code nodelay_ec;
    socket.set_option(tcp::no_delay(true), nodelay_ec);  // small replies go out at once
    auto executor = acceptor.get_executor();
    if (tls) asio::co_spawn(executor, tls_session(std::move(socket), *tls, parts), asio::detached);
    else asio::co_spawn(executor, plain_session(std::move(socket), parts, listener), asio::detached);
  }
}

// The lines of standard input as they come, each handled at once; a last line without its newline
// too, as `std::getline` gives it.
asio::awaitable<void> read_typed_lines(asio::posix::stream_descriptor in, const ServerParts& parts) {
  std::string pending;
  for (;;) {
    auto [ec, n] = co_await asio::async_read_until(in, asio::dynamic_buffer(pending), '\n', kTuple);
    if (ec) break;
    const std::string line = pending.substr(0, n - 1);
    pending.erase(0, n);
    handle_typed_line(parts.directives, parts.agents, line);
  }
  if (!pending.empty()) handle_typed_line(parts.directives, parts.agents, pending);
}

std::string url_host(const tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  return address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
}

void use_certificate(asio::ssl::context& ctx, const ServerParts& parts) {
  ctx.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                  asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
  const LoadedCertificate& cert = *parts.certificate;
  try {
    ctx.use_certificate_chain(asio::buffer(cert.pair.cert_pem));
    ctx.use_private_key(asio::buffer(cert.pair.key_pem), asio::ssl::context::pem);
  } catch (const std::exception& e) {
    if (!cert.reused) throw;
    throw std::runtime_error("the certificate in " + *parts.settings.cert_out + " and the key in " +
                             *parts.settings.key_file + " are not a usable pair (remove both for a fresh one): " +
                             e.what());
  }
}

}  // namespace

void run_server(const ServerParts& parts) {
  const Settings& settings = parts.settings;
  asio::io_context io;
  asio::ssl::context tls_ctx(asio::ssl::context::tls_server);
  if (settings.tls) use_certificate(tls_ctx, parts);

  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address(settings.host), settings.port));
  const auto endpoint = acceptor.local_endpoint();
  say("dev-server listening on " + std::string(settings.tls ? "https" : "http") + "://" + url_host(endpoint) + ":" +
      std::to_string(endpoint.port()));
  // Plain HTTP for a browser on this machine: a page on a loopback address is a secure context.
  std::optional<tcp::acceptor> page_acceptor;
  if (settings.page_port) {
    page_acceptor.emplace(io, tcp::endpoint(asio::ip::make_address(settings.host), *settings.page_port));
    const auto pages = page_acceptor->local_endpoint();
    for (const auto& path : parts.pages.exact_paths("GET"))
      say("dev-server page on http://" + url_host(pages) + ":" + std::to_string(pages.port()) + path);
  }
  if (parts.started) parts.started();

  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const beast::error_code&, int) { io.stop(); });
  if (settings.commands_from_stdin) {
    // Each line is handled on the I/O thread, in the order typed. A pipe or a socket (a test or
    // the demo typing) is read there too, so a typed command reaches its agent without waking a
    // second thread first; a terminal or a file is read by a thread of its own, which ends with
    // the process.
    struct stat in {};
    if (::fstat(STDIN_FILENO, &in) == 0 && (S_ISFIFO(in.st_mode) || S_ISSOCK(in.st_mode))) {
      asio::co_spawn(io, read_typed_lines(asio::posix::stream_descriptor(io, ::dup(STDIN_FILENO)), parts),
                     asio::detached);
    } else {
      std::thread([&io, &parts] {
        for (std::string line; std::getline(std::cin, line);)
          asio::post(io, [&parts, line] { handle_typed_line(parts.directives, parts.agents, line); });
      }).detach();
    }
  }
  asio::co_spawn(io, accept_loop(acceptor, settings.tls ? &tls_ctx : nullptr, parts, Listener::Agents), asio::detached);
  if (page_acceptor) asio::co_spawn(io, accept_loop(*page_acceptor, nullptr, parts, Listener::Pages), asio::detached);
  io.run();
}

}  // namespace jorv::dev_server
