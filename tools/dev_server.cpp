// dev-server: a local stand-in for the service, for development and tests. It listens on a
// loopback port, over plain HTTP or over TLS with a self-signed certificate made at start (written
// to --cert-out so an agent can be told to trust it), and answers the enrolment redeem call for the
// one-shot codes it was started with. Agents connect to the WebSocket "/api/agents/connect": each
// message they send is printed as one JSON line, and commands from --commands (after the welcome)
// or typed on standard input (--commands-from-stdin) are sent to them.
//
//   dev-server [--tls | --plain] [--host 127.0.0.1] [--port 0] [--cert-out FILE] [--key-file FILE]
//              [--code CODE]... [--fault malformed-reply | no-answer]
//              [--trust-any-agent] [--commands FILE] [--commands-from-stdin]
//
// With --key-file, a server restarted on the same port keeps the identity its agents already
// trust: when both the --cert-out file and the key file exist they are loaded and reused;
// otherwise a fresh pair is made and both are written, the key readable by its owner only.
//
// On standard input a line starting with ':' is a directive for the server, never a command:
//   :close   a normal WebSocket close frame to every connected agent
//   :drop    every agent's TCP connection reset at once, without a close frame
// so a person watching an agent can try its reconnects by hand.
//
// Its first line on standard output is "dev-server listening on <scheme>://<host>:<port>"; later
// lines report what it did (never a code or a token). Requests reach handlers through one router
// keyed by method and path, so new endpoints (the agent WebSocket) are one more route.

#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include <deque>
#include <thread>

#include "shared/agent_message.h"
#include "shared/wire/parser.h"
#include "shared/wire/timestamp.h"
#include "shared/wire/writer.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t kMaxRequestBody = 1 << 20;
constexpr uint64_t kHeartbeatIntervalSecs = 30;
constexpr int kCertificateDays = 30;

enum class Fault { None, MalformedReply, NoAnswer };

struct Options {
  bool tls = true;
  std::string host = "127.0.0.1";
  unsigned short port = 0;
  std::optional<std::string> cert_out;
  std::optional<std::string> key_file;
  std::vector<std::string> codes;
  Fault fault = Fault::None;
  bool trust_any_agent = false;
  std::optional<std::string> commands_file;
  bool commands_from_stdin = false;
};

struct Device {
  std::string token;
};

// Everything the handlers share; touched only on the one I/O thread.
// An agent connected to "/api/agents/connect": the queue of commands for it, the bell that wakes
// its writer, and the directives that end its connection.
struct AgentLink {
  explicit AgentLink(asio::any_io_executor ex) : bell(ex) {}
  std::deque<std::string> outbox;
  asio::steady_timer bell;
  bool closed = false;
  bool writer_done = false;
  bool close_requested = false;  // the writer sends a close frame once the outbox is empty
  std::function<void()> drop;    // resets the TCP connection underneath the WebSocket
  void push(std::string text) {
    outbox.push_back(std::move(text));
    bell.cancel();
  }
  void request_close() {
    close_requested = true;
    bell.cancel();
  }
};

struct ServerState {
  std::set<std::string> unused_codes;
  std::map<std::string, Device> devices;
  Fault fault = Fault::None;
  bool trust_any_agent = false;            // welcome agents enrolled elsewhere (or before a restart)
  std::vector<std::string> commands;       // sent to every agent after its welcome
  std::map<uint64_t, std::shared_ptr<AgentLink>> agents;
  uint64_t next_agent = 1;
};

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;
// No response: the connection is held open without an answer.
using Handler = std::function<std::optional<Response>(const Request&, ServerState&)>;

void say(const std::string& line) {
  std::cout << line << std::endl;
}

std::string random_hex(std::size_t bytes) {
  std::vector<unsigned char> buf(bytes);
  if (RAND_bytes(buf.data(), static_cast<int>(buf.size())) != 1) throw std::runtime_error("RAND_bytes failed");
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : buf) {
    out += kDigits[c >> 4];
    out += kDigits[c & 0xf];
  }
  return out;
}

Response json_response(const Request& req, http::status status, std::string body) {
  Response res{status, req.version()};
  res.set(http::field::content_type, "application/json");
  res.keep_alive(req.keep_alive());
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

std::string error_body(std::string_view message) {
  std::string out;
  jorv::wire::Writer w(out);
  {
    jorv::wire::ObjectWriter ow(w);
    ow.key("error").string(message);
  }
  return out;
}

// The "code" member of a JSON object, if the body is one and holds it as a string.
std::optional<std::string> code_of(std::string_view body) {
  try {
    jorv::wire::Parser p(body);
    jorv::wire::Value v = p.parse_value();
    p.expect_end();
    if (!v.is_object()) return std::nullopt;
    for (auto& m : v.as_object())
      if (m.key == "code" && m.value.is_string()) return m.value.as_string();
  } catch (const jorv::wire::DecodeFailure&) {
  }
  return std::nullopt;
}

std::optional<Response> redeem(const Request& req, ServerState& state) {
  if (state.fault == Fault::NoAnswer) {
    say("redeem request held without an answer");
    return std::nullopt;
  }
  if (state.fault == Fault::MalformedReply) {
    say("redeem answered with a malformed reply");
    return json_response(req, http::status::ok, R"({"device_id":"dev-malformed","device_token":)");
  }
  const auto code = code_of(req.body());
  if (!code) return json_response(req, http::status::bad_request, error_body("request body must be a JSON object with a code"));
  if (state.unused_codes.erase(*code) == 0) {
    say("redeem refused an unknown or used code");
    return json_response(req, http::status::forbidden, error_body("invalid or already used enrollment code"));
  }
  const std::string device_id = "dev-" + random_hex(8);
  const std::string token = random_hex(32);
  state.devices[device_id] = Device{token};
  say("redeemed a code for device " + device_id);

  std::string body;
  jorv::wire::Writer w(body);
  {
    jorv::wire::ObjectWriter ow(w);
    ow.key("device_id").string(device_id);
    ow.key("device_token").string(token);
    ow.key("heartbeat_interval_secs").u64(kHeartbeatIntervalSecs);
  }
  return json_response(req, http::status::ok, std::move(body));
}

class Router {
 public:
  void add(http::verb method, std::string path, Handler handler) {
    routes_[{std::move(path), method}] = std::move(handler);
  }

  std::optional<Response> dispatch(const Request& req, ServerState& state) const {
    const std::string path(req.target().substr(0, req.target().find('?')));
    if (auto it = routes_.find({path, req.method()}); it != routes_.end()) return it->second(req, state);
    for (const auto& [key, handler] : routes_)
      if (key.first == path) return json_response(req, http::status::method_not_allowed, error_body("method not allowed"));
    return json_response(req, http::status::not_found, error_body("not found"));
  }

 private:
  std::map<std::pair<std::string, http::verb>, Handler> routes_;
};


// ---------------------------------------------------------------------------------------------
// The agent WebSocket: every message received is printed as one JSON line (the hello's device
// token redacted); the hello is answered with welcome (or rejected for an unknown device or
// token), then the --commands lines are sent; lines typed on standard input go to every agent.

constexpr std::string_view kAgentConnectPath = "/api/agents/connect";
const auto kTuple = asio::as_tuple(asio::use_awaitable);

std::string welcome_json(const std::string& device_id) {
  std::string body;
  jorv::wire::Writer w(body);
  {
    jorv::wire::ObjectWriter ow(w);
    ow.key("type").string("welcome");
    ow.key("device_id").string(device_id);
    ow.key("server_version").string("dev-server");
    ow.key("server_time").string(jorv::wire::format_timestamp(jorv::wire::Timestamp::now()));
    ow.key("heartbeat_interval_secs").u64(kHeartbeatIntervalSecs);
  }
  return body;
}

std::string rejected_json(const std::string& reason) {
  std::string body;
  jorv::wire::Writer w(body);
  {
    jorv::wire::ObjectWriter ow(w);
    ow.key("type").string("rejected");
    ow.key("reason").string(reason);
  }
  return body;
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
asio::awaitable<void> serve_agent(Stream& stream, Request req, ServerState& state) {
  websocket::stream<Stream&> ws(stream);
  ws.read_message_max(64 * 1024 * 1024);
  auto [aec] = co_await ws.async_accept(req, kTuple);
  if (aec) co_return;
  ws.text(true);
  const uint64_t id = state.next_agent++;
  const std::string name = "agent " + std::to_string(id);
  auto ex = co_await asio::this_coro::executor;
  auto link = std::make_shared<AgentLink>(ex);
  link->drop = [&stream] {
    // Linger zero: the close sends a reset at once, as a lost network path would look to the agent.
    auto& socket = beast::get_lowest_layer(stream).socket();
    beast::error_code ec;
    socket.set_option(asio::socket_base::linger(true, 0), ec);
    socket.close(ec);
  };
  state.agents[id] = link;
  say("dev-server: " + name + " connected");
  asio::co_spawn(ex, agent_writer(ws, link), asio::detached);
  beast::flat_buffer buffer;
  for (;;) {
    buffer.clear();
    auto [ec, n] = co_await ws.async_read(buffer, kTuple);
    (void)n;
    if (ec) {
      say("dev-server: " + name + " disconnected (" + ec.message() + ")");
      break;
    }
    const std::string text = beast::buffers_to_string(buffer.data());
    auto msg = jorv::decode_agent_message(text);
    if (!msg) {
      say("dev-server: " + name + " sent an undecodable message of " + std::to_string(text.size()) + " bytes: " +
          msg.error().text());
      continue;
    }
    if (auto* hello = std::get_if<jorv::agent_msg::Hello>(&*msg)) {
      auto known = state.devices.find(hello->device_id);
      const bool accepted = state.trust_any_agent || (known != state.devices.end() && known->second.token == hello->device_token);
      if (accepted) {
        link->push(welcome_json(hello->device_id));
        for (const auto& c : state.commands) link->push(c);
      } else {
        link->push(rejected_json("unknown device or token"));
      }
      hello->device_token = "<redacted>";
    }
    std::cout << jorv::encode_agent_message(*msg) << std::endl;
  }
  state.agents.erase(id);
  link->closed = true;
  link->bell.cancel();
  while (!link->writer_done) {
    asio::steady_timer pause(ex, std::chrono::milliseconds(5));
    co_await pause.async_wait(kTuple);
  }
}

// A line from standard input that starts with ':'.
void run_directive(ServerState& state, std::string_view line) {
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
  // Copied first: ending a connection must not disturb the walk over the agents.
  std::vector<std::shared_ptr<AgentLink>> links;
  for (auto& [id, link] : state.agents) links.push_back(link);
  if (line == ":close") {
    for (auto& link : links) link->request_close();
    say("dev-server: sending a close frame to " + std::to_string(links.size()) + " agent(s)");
  } else if (line == ":drop") {
    for (auto& link : links) link->drop();
    say("dev-server: dropped the connection of " + std::to_string(links.size()) + " agent(s)");
  } else {
    say("dev-server: unknown directive \"" + std::string(line) + "\" ignored; the directives are :close and :drop");
  }
}

template <class Stream>
asio::awaitable<void> serve_requests(Stream& stream, const Router& router, ServerState& state) {
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(kMaxRequestBody);
    co_await http::async_read(stream, buffer, parser, asio::use_awaitable);
    Request req = parser.release();
    if (websocket::is_upgrade(req) && req.target().substr(0, req.target().find('?')) == kAgentConnectPath) {
      co_await serve_agent(stream, std::move(req), state);
      co_return;
    }
    std::optional<Response> res = router.dispatch(req, state);
    if (!res) {
      // Hold the connection until the client gives up.
      http::request<http::string_body> ignored;
      co_await http::async_read(stream, buffer, ignored, asio::use_awaitable);
      co_return;
    }
    const bool keep_alive = res->keep_alive();
    co_await http::async_write(stream, *res, asio::use_awaitable);
    if (!keep_alive) co_return;
  }
}

asio::awaitable<void> plain_session(tcp::socket socket, const Router& router, ServerState& state) {
  beast::tcp_stream stream(std::move(socket));
  try {
    co_await serve_requests(stream, router, state);
  } catch (const std::exception&) {
  }
  beast::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
}

asio::awaitable<void> tls_session(tcp::socket socket, asio::ssl::context& ctx, const Router& router, ServerState& state) {
  asio::ssl::stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), ctx);
  try {
    co_await stream.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
    co_await serve_requests(stream, router, state);
    co_await stream.async_shutdown(asio::use_awaitable);
  } catch (const std::exception&) {
  }
}

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, asio::ssl::context* tls, const Router& router,
                                  ServerState& state) {
  for (;;) {
    tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
    boost::system::error_code nodelay_ec;
    socket.set_option(tcp::no_delay(true), nodelay_ec);  // small replies go out at once
    auto executor = acceptor.get_executor();
    if (tls) asio::co_spawn(executor, tls_session(std::move(socket), *tls, router, state), asio::detached);
    else asio::co_spawn(executor, plain_session(std::move(socket), router, state), asio::detached);
  }
}

// ---------------------------------------------------------------------------------------------
// The self-signed certificate

struct Certificate {
  std::string cert_pem;
  std::string key_pem;
};

template <class T, void (*Free)(T*)>
struct Owned {
  T* p;
  explicit Owned(T* ptr) : p(ptr) {
    if (!p) throw std::runtime_error("OpenSSL allocation failed");
  }
  ~Owned() { Free(p); }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
};

void bio_free(BIO* b) { BIO_free(b); }

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

void add_extension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) throw std::runtime_error("building a certificate extension failed");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A P-256 key and a certificate for localhost, 127.0.0.1 and ::1, signed by itself.
Certificate make_certificate() {
  Owned<EVP_PKEY, EVP_PKEY_free> key(EVP_EC_gen("P-256"));
  Owned<X509, X509_free> cert(X509_new());
  X509_set_version(cert.p, 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  serial[0] &= 0x7f;
  Owned<BIGNUM, BN_free> serial_bn(BN_bin2bn(serial, sizeof serial, nullptr));
  BN_to_ASN1_INTEGER(serial_bn.p, X509_get_serialNumber(cert.p));
  X509_gmtime_adj(X509_getm_notBefore(cert.p), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.p), 60L * 60 * 24 * kCertificateDays);
  X509_set_pubkey(cert.p, key.p);
  X509_NAME* name = X509_get_subject_name(cert.p);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("jorv dev-server"), -1, -1, 0);
  X509_set_issuer_name(cert.p, name);
  add_extension(cert.p, NID_basic_constraints, "critical,CA:TRUE");
  add_extension(cert.p, NID_key_usage, "critical,digitalSignature,keyCertSign");
  add_extension(cert.p, NID_ext_key_usage, "serverAuth");
  add_extension(cert.p, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1");
  add_extension(cert.p, NID_subject_key_identifier, "hash");
  if (X509_sign(cert.p, key.p, EVP_sha256()) == 0) throw std::runtime_error("signing the certificate failed");

  Owned<BIO, bio_free> cert_bio(BIO_new(BIO_s_mem()));
  Owned<BIO, bio_free> key_bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(cert_bio.p, cert.p);
  PEM_write_bio_PrivateKey(key_bio.p, key.p, nullptr, nullptr, 0, nullptr, nullptr);
  return {bio_text(cert_bio.p), bio_text(key_bio.p)};
}

// The certificate and key of an earlier start when --key-file names a key and both files exist
// (the agents trust that certificate already); otherwise a fresh pair, written out.
struct LoadedCertificate {
  Certificate pair;
  bool reused = false;
};

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw std::runtime_error("reading " + path + " failed");
  return text;
}

// Written beside the target and renamed over it, so the key is never readable by others, not
// even for a moment, and a reader never sees half of it.
void write_private_file(const std::string& path, const std::string& text) {
  const std::string temp = path + "." + random_hex(4) + ".tmp";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("creating " + temp + " failed: " + std::strerror(errno));
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = errno;
      ::close(fd);
      ::unlink(temp.c_str());
      throw std::runtime_error("writing " + temp + " failed: " + std::strerror(err));
    }
    written += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    throw std::runtime_error("renaming " + temp + " to " + path + " failed: " + std::strerror(err));
  }
}

LoadedCertificate load_or_make_certificate(const std::string& cert_path, const std::optional<std::string>& key_path) {
  if (key_path) {
    auto cert = read_file(cert_path);
    auto key = read_file(*key_path);
    if (cert && key) return {{std::move(*cert), std::move(*key)}, true};
  }
  LoadedCertificate made{make_certificate(), false};
  if (key_path) write_private_file(*key_path, made.pair.key_pem);
  std::ofstream out(cert_path, std::ios::binary | std::ios::trunc);
  out << made.pair.cert_pem;
  if (!out.flush()) throw std::runtime_error("writing " + cert_path + " failed");
  return made;
}

// ---------------------------------------------------------------------------------------------

int usage(const char* problem) {
  std::fprintf(stderr,
               "dev-server: %s\nusage: dev-server [--tls | --plain] [--host 127.0.0.1] [--port N] [--cert-out FILE]\n"
               "                  [--key-file FILE] [--code CODE]... [--fault malformed-reply | no-answer]\n"
               "                  [--trust-any-agent] [--commands FILE] [--commands-from-stdin]\n"
               "  --key-file FILE        keep the certificate and key across restarts (with --tls)\n"
               "  --commands-from-stdin  each line typed goes to every agent; the lines :close (a close\n"
               "                         frame) and :drop (a reset connection) end every agent's connection\n",
               problem);
  return 2;
}

bool is_loopback(const std::string& host) {
  beast::error_code ec;
  const auto addr = asio::ip::make_address(host, ec);
  return !ec && addr.is_loopback();
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    if (arg == "--tls") opt.tls = true;
    else if (arg == "--plain") opt.tls = false;
    else if (arg == "--trust-any-agent") opt.trust_any_agent = true;
    else if (arg == "--commands-from-stdin") opt.commands_from_stdin = true;
    else if (arg == "--commands") {
      auto v = value();
      if (!v) return usage("missing value");
      opt.commands_file = *v;
    } else if (arg == "--host" || arg == "--port" || arg == "--cert-out" || arg == "--key-file" || arg == "--code" ||
               arg == "--fault") {
      auto v = value();
      if (!v) return usage("missing value");
      if (arg == "--host") opt.host = *v;
      else if (arg == "--port") opt.port = static_cast<unsigned short>(std::stoul(*v));
      else if (arg == "--cert-out") opt.cert_out = *v;
      else if (arg == "--key-file") opt.key_file = *v;
      else if (arg == "--code") opt.codes.push_back(*v);
      else if (*v == "malformed-reply") opt.fault = Fault::MalformedReply;
      else if (*v == "no-answer") opt.fault = Fault::NoAnswer;
      else return usage("unknown fault");
    } else {
      return usage("unknown argument");
    }
  }
  if (opt.host == "localhost") opt.host = "127.0.0.1";
  if (!is_loopback(opt.host)) return usage("the development server listens on loopback addresses only");
  if (opt.tls && !opt.cert_out) return usage("--tls needs --cert-out to hand the certificate to the agent");
  if (!opt.tls && opt.key_file) return usage("--key-file goes with --tls");

  try {
    asio::io_context io;
    asio::ssl::context tls_ctx(asio::ssl::context::tls_server);
    LoadedCertificate cert;
    if (opt.tls) {
      cert = load_or_make_certificate(*opt.cert_out, opt.key_file);
      tls_ctx.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                          asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
      try {
        tls_ctx.use_certificate_chain(asio::buffer(cert.pair.cert_pem));
        tls_ctx.use_private_key(asio::buffer(cert.pair.key_pem), asio::ssl::context::pem);
      } catch (const std::exception& e) {
        if (!cert.reused) throw;
        throw std::runtime_error("the certificate in " + *opt.cert_out + " and the key in " + *opt.key_file +
                                 " are not a usable pair (remove both for a fresh one): " + e.what());
      }
    }

    ServerState state;
    state.unused_codes.insert(opt.codes.begin(), opt.codes.end());
    state.fault = opt.fault;
    state.trust_any_agent = opt.trust_any_agent;
    if (opt.commands_file) {
      std::ifstream in(*opt.commands_file);
      if (!in) throw std::runtime_error("reading " + *opt.commands_file + " failed");
      for (std::string line; std::getline(in, line);)
        if (!line.empty()) state.commands.push_back(line);
    }
    Router router;
    router.add(http::verb::post, "/api/enrollment/redeem", redeem);

    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address(opt.host), opt.port));
    const auto endpoint = acceptor.local_endpoint();
    const std::string host = endpoint.address().is_v6() ? "[" + endpoint.address().to_string() + "]" : endpoint.address().to_string();
    say("dev-server listening on " + std::string(opt.tls ? "https" : "http") + "://" + host + ":" +
        std::to_string(endpoint.port()));
    if (opt.key_file) {
      say(cert.reused ? "dev-server: reusing the certificate in " + *opt.cert_out + " and its key in " + *opt.key_file
                      : "dev-server: made a new certificate, written to " + *opt.cert_out + " with its key in " +
                            *opt.key_file);
    }

    asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](const beast::error_code&, int) { io.stop(); });
    if (opt.commands_from_stdin) {
      // Each line typed goes to every connected agent, a directive to the server itself; the
      // thread ends with the process.
      std::thread([&io, &state] {
        for (std::string line; std::getline(std::cin, line);) {
          if (line.empty()) continue;
          if (line.front() == ':') {
            asio::post(io, [&state, line] { run_directive(state, line); });
            continue;
          }
          asio::post(io, [&state, line] {
            for (auto& [id, link] : state.agents) link->push(line);
            say("dev-server: sent a command to " + std::to_string(state.agents.size()) + " agent(s)");
          });
        }
      }).detach();
    }
    asio::co_spawn(io, accept_loop(acceptor, opt.tls ? &tls_ctx : nullptr, router, state), asio::detached);
    io.run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "dev-server: %s\n", e.what());
    return 1;
  }
  return 0;
}
