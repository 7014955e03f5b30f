// HTTP(S) requests on Boost.Beast: connect (through a proxy when the environment names one),
// send, read the head, stream the body into a sink under a cap and one deadline.

#include "agent/net/http_client.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_static_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "agent/net/server_url.h"
#include "agent/net/tls_context.h"
#include "shared/wire/base64.h"
#include "shared/wire/utf8.h"

namespace jorv {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

// Every non-trivial argument of an awaited call below is a named variable (async/runtime.h).
const auto kTuple = asio::as_tuple(asio::use_awaitable);

// Size of the stack-like piece buffer in `feed`, and so the largest span a sink receives in one
// call.
constexpr std::size_t kPieceSize = 16 * 1024;
// Asio's transfer_all lets each receive take at most 64 KiB; a body read into buffers of megabytes
// lets each take all the room left, so one call empties what the socket holds (a tenth of the
// calls, and of the deadline's timer updates, on loopback).
constexpr auto whole_room = [](const error_code& ec, std::size_t) -> std::size_t {
  // Zero ends the composed read, so an error stops it; without one the read ends by itself when
  // the buffer is full.
  return ec ? 0 : std::numeric_limits<std::size_t>::max();
};

// Holds a response head (Beast's own limit is 8 KiB) and what arrives with it.
using ReadBuffer = beast::flat_static_buffer<16 * 1024>;
using BodyParser = http::response_parser<http::buffer_body>;

HttpError send_error(Error error) { return HttpError{HttpStage::Send, std::move(error)}; }

// A successful answer: its status and how much of its body reached the sink.
struct Answered {
  // Filled for 2xx answers; any other final status leaves `talk` as an `HttpError`.
  unsigned status = 0;
  std::string reason;
  // Counted by the body reader as it delivers, not taken from Content-Length, so it is also right
  // for a chunked body.
  uint64_t bytes = 0;
};

// Everything one request needs besides its stream.
struct Exchange {
  // The target of the request, also when a proxy is used: the tunnel and the TLS name are built
  // from it.
  Url url;
  std::string head;         // the request line and headers, ended by the empty line
  // The caller's bytes must stay alive until the request has been written.
  std::string_view body;    // not owned
  // One fixed point in time for the whole request. Each step sets its stream to this same value,
  // so slow steps do not add up beyond the limit.
  Clock::time_point deadline;
  // Used for the wording of the timeout error; `deadline` is what ends the waiting.
  std::chrono::milliseconds limit;
  std::size_t max_error_body = 0;
};

// The stream's own timeout and an aborted operation both become the text about the limit, because
// the raw messages would not tell the user which limit was hit. Other errors keep the system's
// message, with the step as context.
Error stream_error(const Exchange& ex, std::string step, const error_code& ec) {
  if (ec == beast::error::timeout || ec == asio::error::operation_aborted)
    return Error::format("the request took longer than its limit of {} ms", ex.limit.count()).context(std::move(step));
  return Error(ec.message()).context(std::move(step));
}

// --- Proxy -----------------------------------------------------------------------------------

struct Proxy {
  std::string host;
  // Applies when the proxy address names no port.
  uint16_t port = 1080;
  std::string authorization;  // "Basic ..." when the proxy URL carries user information
};

std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// The cast to unsigned char is needed because `tolower` is undefined for negative values, which
// bytes above 127 can be where char is signed.
std::string lowered(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Turns "p%40ss" into "p@ss". A percent sign without two hex digits after it, as in "50%" or
// "%zz", is copied as it stands, so malformed input does not fail.
std::string percent_decoded(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      // `stoi` cannot throw here, as both characters were checked to be hex digits.
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// no_proxy: names separated by commas or blanks; "*" matches every host; "example.com" and
// ".example.com" match the host and every name under it. Ports are ignored.
bool excluded_from_proxy(const std::string& host) {
  // The lower-case variable wins; the upper-case one is read when the first is unset or empty.
  std::string list = env_text("no_proxy");
  if (list.empty()) list = env_text("NO_PROXY");
  std::size_t at = 0;
  while (at < list.size()) {
    const auto end = list.find_first_of(", \t", at);
    // Entries are lowered but `host` is compared as given, so the caller must pass it in lower
    // case.
    std::string entry = lowered(list.substr(at, end == std::string::npos ? std::string::npos : end - at));
    at = end == std::string::npos ? list.size() : end + 1;
    // A comma followed by a blank yields an empty entry between the two separators, which must not
    // count as a match.
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.front() == '[') {
      const auto close = entry.find(']');
      // "[::1]:8080" becomes "::1": the bracket closes at index 4, so three characters are taken
      // from index 1, and the port falls away.
      entry = entry.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    } else if (const auto colon = entry.find(':'); colon != std::string::npos && entry.find(':', colon + 1) == std::string::npos) {
      // Reached when there is exactly one colon, which marks a port. An entry with several, such
      // as "fe80::1", is a bare IPv6 address and stays whole.
      entry.resize(colon);
    }
    while (!entry.empty() && entry.front() == '.') entry.erase(0, 1);
    // The added dot keeps the match on a label boundary: "example.com" covers "api.example.com"
    // but not "badexample.com".
    if (host == entry || (host.size() > entry.size() && host.ends_with("." + entry))) return true;
  }
  return false;
}

// An empty optional means a direct connection, while an error means that a proxy is configured but
// unusable. The request then fails instead of quietly going out directly.
Result<std::optional<Proxy>> proxy_for(const Url& url) {
  // Plain http is not sent through a proxy at all; the proxy is used for CONNECT tunnels that
  // carry TLS.
  if (!url.secure() || is_loopback_host(url.host) || excluded_from_proxy(url.host)) return std::optional<Proxy>();
  std::string text;
  // The first variable that is not empty decides, so the https-specific ones override the general
  // ones.
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    text = env_text(name);
    if (!text.empty()) break;
  }
  if (text.empty()) return std::optional<Proxy>();
  std::string_view rest = text;
  // An address without a scheme, such as "proxy:3128", is accepted and treated as http.
  if (const auto scheme_end = rest.find("://"); scheme_end != std::string_view::npos) {
    if (lowered(rest.substr(0, scheme_end)) != "http")
      return fail("unsupported proxy scheme in {} (only http:// proxies are supported)", text);
    rest.remove_prefix(scheme_end + 3);
  }
  rest = rest.substr(0, rest.find('/'));
  Proxy proxy;
  // The last "@" separates the user information, so "user:p@ss@proxy:3128" gives the credentials
  // "user:p@ss" and the host "proxy".
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) {
    // Decoded after the split, so an encoded "%40" in a password cannot be mistaken for the
    // separator.
    const std::string credentials = percent_decoded(rest.substr(0, at));
    proxy.authorization = "Basic " + wire::base64_encode(credentials);
    rest.remove_prefix(at + 1);
  }
  std::string_view port_text;
  // An IPv6 proxy has to be in brackets, because its own colons could not be told from the one
  // before the port. "[::1]:3128" gives the host "::1" and the port text "3128".
  if (rest.starts_with("[")) {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return fail("invalid proxy address {}", text);
    proxy.host = std::string(rest.substr(1, close - 1));
    if (rest.size() > close + 1 && rest[close + 1] == ':') port_text = rest.substr(close + 2);
  } else {
    const auto colon = rest.find(':');
    proxy.host = std::string(rest.substr(0, colon));
    if (colon != std::string_view::npos) port_text = rest.substr(colon + 1);
  }
  if (proxy.host.empty()) return fail("invalid proxy address {}", text);
  if (!port_text.empty()) {
    const std::string digits(port_text);
    char* end = nullptr;
    const long port = std::strtol(digits.c_str(), &end, 10);
    // Refuses trailing characters as well as values outside 1 to 65535. A number too long for
    // `long` is clamped by `strtol` to its maximum and so fails the range check too.
    if (*end != '\0' || port <= 0 || port > 65535) return fail("invalid proxy address {}", text);
    proxy.port = static_cast<uint16_t>(port);
  }
  return std::optional<Proxy>(std::move(proxy));
}

// --- Connecting ------------------------------------------------------------------------------

asio::awaitable<HttpResult<tcp::resolver::results_type>> resolve(const Exchange& ex, const std::string& host,
                                                                uint16_t port) {
  using namespace asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  // The stream's expiry covers the stream's own operations and not name resolution, so the lookup
  // races against a timer set to the same deadline.
  asio::steady_timer timer(executor, ex.deadline);
  const std::string port_text = std::to_string(port);
  auto resolving = resolver.async_resolve(host, port_text, kTuple);
  auto expiring = timer.async_wait(kTuple);
  auto outcome = co_await (std::move(resolving) || std::move(expiring));
  const std::string step = "resolving " + host;
  // Index 1 means the timer finished first. It is passed on as a stream timeout to get the same
  // wording as in the other steps.
  if (outcome.index() == 1) co_return unexpected(send_error(stream_error(ex, step, beast::error::timeout)));
  auto [ec, results] = std::get<0>(std::move(outcome));
  if (ec) co_return unexpected(send_error(stream_error(ex, step, ec)));
  co_return results;
}

// Used for the target and for the proxy alike. Error texts therefore name the host actually
// dialled.
asio::awaitable<HttpResult<Unit>> connect(const Exchange& ex, beast::tcp_stream& stream, const std::string& host,
                                          uint16_t port, bool loopback_only) {
  auto resolved = co_await resolve(ex, host, port);
  if (!resolved) co_return unexpected(std::move(resolved).error());
  // With `loopback_only` the resolved addresses are filtered, not just the name: a loopback name
  // that resolves elsewhere must not carry plain http off the machine. When nothing remains, the
  // request fails before any connection is made.
  std::vector<tcp::endpoint> endpoints;
  for (const auto& entry : *resolved)
    if (!loopback_only || entry.endpoint().address().is_loopback()) endpoints.push_back(entry.endpoint());
  if (endpoints.empty()) co_return unexpected(send_error(Error("no loopback address").context("resolving " + host)));
  stream.expires_at(ex.deadline);
  // Tries the endpoints in turn until one accepts, all under the one deadline set above.
  auto [ec, endpoint] = co_await stream.async_connect(endpoints, kTuple);
  (void)endpoint;
  if (ec) co_return unexpected(send_error(stream_error(ex, fmt::format("TCP connect to {}:{}", host, port), ec)));
  co_return Unit{};
}

asio::awaitable<HttpResult<Unit>> open_tunnel(const Exchange& ex, beast::tcp_stream& stream, const Proxy& proxy) {
  // The host is held without brackets, and a colon in it shows an IPv6 address. For "::1" and port
  // 443 the authority becomes "[::1]:443".
  const bool ipv6 = ex.url.host.find(':') != std::string::npos;
  const std::string authority =
      ipv6 ? fmt::format("[{}]:{}", ex.url.host, ex.url.port) : fmt::format("{}:{}", ex.url.host, ex.url.port);
  std::string request = fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n", authority);
  if (!proxy.authorization.empty()) request += "Proxy-Authorization: " + proxy.authorization + "\r\n";
  request += "\r\n";
  const std::string step = fmt::format("tunnelling through the proxy {}:{}", proxy.host, proxy.port);
  auto out = asio::buffer(request);
  stream.expires_at(ex.deadline);
  auto [wec, written] = co_await asio::async_write(stream, out, kTuple);
  (void)written;
  if (wec) co_return unexpected(send_error(stream_error(ex, step, wec)));
  // Read byte by byte up to the empty line, so nothing of the tunnelled TLS is taken with it.
  std::string head;
  while (!head.ends_with("\r\n\r\n")) {
    // Bounds what a proxy can make the agent store when it never sends the empty line.
    if (head.size() > 8192) co_return unexpected(send_error(Error("the proxy's answer is too long").context(step)));
    char c = 0;
    auto one = asio::buffer(&c, 1);
    auto [rec, n] = co_await stream.async_read_some(one, kTuple);
    if (rec) co_return unexpected(send_error(stream_error(ex, step, rec)));
    if (n == 1) head += c;
  }
  // "HTTP/1.1 200 Connection established"
  const auto space = head.find(' ');
  // Reads the number after the first blank, 200 in the example. A head without a blank gives 0 and
  // is rejected like any status outside 2xx.
  const unsigned status = space == std::string::npos ? 0 : static_cast<unsigned>(std::atoi(head.c_str() + space + 1));
  if (status < 200 || status > 299)
    co_return unexpected(send_error(
        Error(fmt::format("the proxy answered {}", head.substr(0, head.find('\r')))).context(step)));
  co_return Unit{};
}

// --- Talking ---------------------------------------------------------------------------------

// Reads the body into the consumer's buffers until the message ends or `cap` bytes were
// delivered. With `stop_at_cap` the rest is simply not read (an error body); otherwise more than
// `cap` is an error.
template <class Stream>
class BodyReader final : public HttpBodyReader {
 public:
  // Must be built after the head was parsed, because `length_` is worked out here once and decides
  // which way `read` takes for the whole body.
  BodyReader(const Exchange& ex, Stream& stream, ReadBuffer& buffer, BodyParser& parser, uint64_t cap, bool stop_at_cap)
      : ex_(ex),
        stream_(stream),
        buffer_(buffer),
        parser_(parser),
        cap_(cap),
        stop_at_cap_(stop_at_cap),
        length_(counted_length(parser)) {}

  // Fills `into` completely unless the body ends or the cap stops it, and returns 0 at the end. An
  // empty `into` also returns 0, so callers must pass room to tell the two apart.
  asio::awaitable<Result<std::size_t>> read(std::span<char> into) override {
    if (length_) co_return co_await read_counted(into);
    std::size_t filled = 0;
    while (filled < into.size() && !parser_.is_done() && !(stop_at_cap_ && delivered_ == cap_)) {
      // The parser writes into whatever `data` and `size` point at and counts `size` down, so both
      // are set anew for each round.
      auto& body = parser_.get().body();
      const std::size_t room = into.size() - filled;
      body.data = into.data() + filled;
      body.size = room;
      beast::get_lowest_layer(stream_).expires_at(ex_.deadline);
      // Fills the whole room unless the message ends first (need_buffer: the room is full).
      auto [ec, n] = co_await http::async_read(stream_, buffer_, parser_, kTuple);
      (void)n;
      // Here this error only says that the room given is used up, which is the normal end of a
      // round.
      if (ec == http::error::need_buffer) ec = {};
      if (ec) co_return fail(stream_error(ex_, "reading the body", ec));
      // `size` now holds the unused room: with 16384 offered and 384 left over, 16000 bytes
      // arrived.
      std::size_t got = room - body.size;
      // A body of exactly `cap_` bytes passes, since reading goes on at the cap and fails on the
      // first byte beyond it.
      if (delivered_ + got > cap_) {
        if (!stop_at_cap_) co_return fail("the body is larger than the limit of {} bytes", cap_);
        // With a cap of 100, 90 delivered and 16 new bytes, 10 are counted and the rest is
        // ignored.
        got = static_cast<std::size_t>(cap_ - delivered_);
      }
      filled += got;
      delivered_ += got;
    }
    co_return filled;
  }

  // Limited to the cap, so a consumer that sizes its storage by this does not reserve more than it
  // can receive. Empty for a chunked body or one that ends with the connection.
  std::optional<uint64_t> announced_size() const override {
    return length_ ? std::optional<uint64_t>(std::min(*length_, cap_)) : std::nullopt;
  }

  uint64_t delivered() const { return delivered_; }

 private:
  // A body of announced length is read straight into the caller's buffer, as much as the
  // connection holds per call, rather than through the parser's small buffer and a copy.
  asio::awaitable<Result<std::size_t>> read_counted(std::span<char> into) {
    // With a length of 1000 and 900 delivered, 100 bytes are left, so even a buffer of 16384 asks
    // for 100. Asking for more would wait for bytes the server has not announced.
    const uint64_t left = std::min(*length_, cap_) - delivered_;
    const auto want = static_cast<std::size_t>(std::min<uint64_t>(into.size(), left));
    // What arrived with the head comes first.
    std::size_t filled = asio::buffer_copy(asio::buffer(into.data(), want), buffer_.data());
    // The copied bytes must leave the buffer, or the next call would deliver them again.
    buffer_.consume(filled);
    if (filled < want) {
      beast::get_lowest_layer(stream_).expires_at(ex_.deadline);
      auto rest = asio::buffer(into.data() + filled, want - filled);
      auto [ec, n] = co_await asio::async_read(stream_, rest, whole_room, kTuple);
      filled += n;
      // The connection ended before the announced length was reached. Both forms of that end, with
      // and without TLS, become one error, so a cut body is not taken for a complete one.
      if (ec == asio::error::eof || ec == ssl::error::stream_truncated) ec = http::error::partial_message;
      if (ec) co_return fail(stream_error(ex_, "reading the body", ec));
    }
    delivered_ += filled;
    co_return filled;
  }

  // The announced length of a body that is not chunked; none when the end is the connection's.
  static std::optional<uint64_t> counted_length(const BodyParser& parser) {
    // Covers answers that end with their head, such as 204 or a length of 0; nothing is read from
    // the stream for them.
    if (parser.is_done()) return uint64_t{0};
    if (parser.chunked()) return std::nullopt;
    const auto length = parser.content_length();
    return length ? std::optional<uint64_t>(*length) : std::nullopt;
  }

  // The four references point into the coroutine that reads the answer, so a reader must not be
  // kept beyond the consumer's call.
  const Exchange& ex_;
  Stream& stream_;
  ReadBuffer& buffer_;
  BodyParser& parser_;
  const uint64_t cap_;
  const bool stop_at_cap_;
  const std::optional<uint64_t> length_;
  uint64_t delivered_ = 0;
};

// Works on a plain or a TLS stream; `get_lowest_layer` reaches the TCP stream, where the deadline
// is kept, in both cases.
template <class Stream>
asio::awaitable<HttpResult<Answered>> talk(const Exchange& ex, Stream& stream, const HttpBodyConsumer& consume,
                                           uint64_t max_body) {
  // Head and body go out as two buffers of one write, so the body, which may be secret, is not
  // copied into another string.
  std::array<asio::const_buffer, 2> request{asio::buffer(ex.head), asio::buffer(ex.body.data(), ex.body.size())};
  beast::get_lowest_layer(stream).expires_at(ex.deadline);
  auto [wec, written] = co_await asio::async_write(stream, request, kTuple);
  (void)written;
  if (wec) co_return unexpected(send_error(stream_error(ex, "sending the request", wec)));

  // Lives across the heads read below, since one read may bring an informational answer and the
  // start of the next one together.
  ReadBuffer buffer;
  // Wipes the whole storage on every way out, including early returns and exceptions. Declared
  // after the buffer, it runs while the buffer still exists.
  struct Wipe {
    ReadBuffer& b;
    ~Wipe() {
      b.clear();
      // After `clear` the writable area starts at the front again, so asking for the maximum size
      // spans all the storage.
      const auto all = b.prepare(b.max_size());
      secure_wipe(all.data(), all.size());
    }
  } wipe{buffer};
  std::optional<BodyParser> parser;
  // Informational answers (100 Continue) come before the real one.
  do {
    // A parser handles one message, so each head needs a fresh one.
    parser.emplace();
    // Beast's default body limit is lifted because the caps are kept here, by the length check and
    // by `BodyReader`, and a download may be larger than that default.
    parser->body_limit(boost::none);
    beast::get_lowest_layer(stream).expires_at(ex.deadline);
    auto [ec, n] = co_await http::async_read_header(stream, buffer, *parser, kTuple);
    (void)n;
    if (ec) co_return unexpected(send_error(stream_error(ex, "reading the response head", ec)));
  } while (parser->get().result_int() / 100 == 1);

  const unsigned status = parser->get().result_int();
  // Taken from the standard table, not from the server's text, so messages do not depend on what
  // the server wrote.
  const std::string reason(standard_reason_phrase(status));
  if (status < 200 || status > 299) {
    BodyReader<Stream> error_body(ex, stream, buffer, *parser, ex.max_error_body, true);
    // Allocated at the cap before reading; the resize below cuts it to what arrived. A cap of 0
    // gives an empty body.
    std::string body(ex.max_error_body, '\0');
    auto read = co_await error_body.read(body);
    body.resize(read ? *read : 0);  // an unreadable body counts as empty
    co_return unexpected(HttpError{HttpStage::Status, Error::format("{} {}", status, reason), status, reason,
                                   wire::utf8_lossy(body)});
  }
  // Refuses a body announced as too large before any of it reaches the consumer. A body without an
  // announced length is caught by the reader while it arrives.
  if (const auto length = parser->content_length(); length && *length > max_body) {
    co_return unexpected(HttpError{
        HttpStage::Body, Error::format("the body of {} bytes is larger than the limit of {} bytes", *length, max_body),
        status, reason, {}});
  }
  BodyReader<Stream> body(ex, stream, buffer, *parser, max_body, false);
  auto consumed = co_await consume(body);
  if (!consumed) co_return unexpected(HttpError{HttpStage::Body, std::move(consumed).error(), status, reason, {}});
  co_return Answered{status, reason, body.delivered()};
}

// Hands the body to `sink` piece by piece, through a buffer wiped afterwards (a reply may carry a
// credential).
HttpBodyConsumer feed(const HttpSink& sink) {
  // Holds the sink by reference, so the sink must outlive the returned consumer and its run.
  return [&sink](HttpBodyReader& body) -> asio::awaitable<Result<Unit>> {
    std::array<char, kPieceSize> piece{};
    struct Wipe {
      std::array<char, kPieceSize>& p;
      ~Wipe() { secure_wipe(p.data(), p.size()); }
    } wipe{piece};
    for (;;) {
      auto got = co_await body.read(piece);
      if (!got) co_return fail(std::move(got).error());
      // Relies on the reader returning 0 solely at the end, which holds because the piece buffer
      // is not empty.
      if (*got == 0) co_return Unit{};
      if (auto taken = sink(std::span<const char>(piece.data(), *got)); !taken) co_return taken;
    }
  };
}

asio::awaitable<HttpResult<Answered>> perform(std::string_view method, const std::string& url_text,
                                              std::string_view body, const HttpBodyConsumer& consume, uint64_t max_body,
                                              const HttpOptions& options, bool json) {
  auto url = parse_http_url(url_text);
  if (!url) co_return unexpected(send_error(std::move(url).error()));
  // Checked before anything is resolved or sent. The address filter in `connect` later applies the
  // same rule to the resolved addresses.
  if (!url->secure() && !options.allow_plain_http && !is_loopback_host(url->host))
    co_return unexpected(send_error(
        Error::format("plain http:// is allowed only to a loopback host; use https:// for {}", url->host)));

  // Stays in this coroutine's frame; the steps below hold references to it and are all awaited
  // here.
  Exchange ex;
  ex.url = *url;
  ex.body = body;
  ex.limit = std::chrono::duration_cast<std::chrono::milliseconds>(options.timeout);
  // The clock starts here, so resolving, the proxy, the handshake and the whole body share one
  // `timeout`.
  ex.deadline = Clock::now() + options.timeout;
  ex.max_error_body = options.max_error_body;
  ex.head = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\nAccept: */*\r\n", method, url->target, url->host_header());
  if (json) ex.head += "Content-Type: application/json\r\n";
  // Sent for an empty POST body too, as 0, so the server does not have to guess where the request
  // ends.
  if (method == "POST") ex.head += fmt::format("Content-Length: {}\r\n", body.size());
  // Each request has its own connection, so closing is announced, and a body without a length can
  // end with the connection.
  ex.head += "Connection: close\r\n\r\n";

  // Obtained before connecting, so a trust store that cannot be built fails without network
  // traffic. Declared ahead of the TLS stream, the pointer is released after it.
  std::shared_ptr<ssl::context> tls;
  if (url->secure()) {
    const TlsTrust trust{options.builtin_roots, options.extra_anchors_pem};
    auto ctx = shared_tls_context(trust);
    if (!ctx) co_return unexpected(send_error(std::move(ctx).error()));
    tls = std::move(*ctx);
  }
  auto proxy = proxy_for(*url);
  if (!proxy) co_return unexpected(send_error(std::move(proxy).error()));

  auto executor = co_await asio::this_coro::executor;
  beast::tcp_stream tcp_stream(executor);
  // Both choices are members of locals that live to the end, so the reference remains valid across
  // the awaits.
  const std::string& host = *proxy ? (*proxy)->host : url->host;
  const uint16_t port = *proxy ? (*proxy)->port : url->port;
  auto connected = co_await connect(ex, tcp_stream, host, port, !url->secure() && !options.allow_plain_http);
  if (!connected) co_return unexpected(std::move(connected).error());
  error_code no_delay_ignored;  // only a latency hint
  tcp_stream.socket().set_option(tcp::no_delay(true), no_delay_ignored);
  // The tunnel has to stand before the handshake, as the TLS session is with the target and the
  // proxy just passes its bytes on.
  if (*proxy) {
    auto tunnel = co_await open_tunnel(ex, tcp_stream, **proxy);
    if (!tunnel) co_return unexpected(std::move(tunnel).error());
  }

  if (!url->secure()) co_return co_await talk(ex, tcp_stream, consume, max_body);

  beast::ssl_stream<beast::tcp_stream> tls_stream(std::move(tcp_stream), *tls);
  const std::string step = "TLS handshake with " + url->host;
  // Uses the target's host even behind a proxy, and has to come before the handshake, which works
  // with the name set here.
  if (auto named = name_tls_server(tls_stream.native_handle(), url->host); !named)
    co_return unexpected(send_error(std::move(named).error().context(step)));
  beast::get_lowest_layer(tls_stream).expires_at(ex.deadline);
  auto [hec] = co_await tls_stream.async_handshake(ssl::stream_base::client, kTuple);
  if (hec) {
    // A timeout keeps the wording about the limit; for other failures the text is built from the
    // TLS handle, which knows more than the plain error code.
    if (hec == beast::error::timeout) co_return unexpected(send_error(stream_error(ex, step, hec)));
    co_return unexpected(send_error(Error(tls_handshake_error_text(tls_stream.native_handle(), hec.message())).context(step)));
  }
  // The server's TLS close is not awaited: the answer is complete when its body is.
  co_return co_await talk(ex, tls_stream, consume, max_body);
}

}  // namespace

asio::awaitable<HttpResult<HttpReply>> http_post_json(std::string url, const SecretString& json, std::size_t max_body,
                                                      HttpOptions options) {
  // Reserved once, so the reply (which may hold a credential) never leaves a copy in outgrown storage.
  std::string body;
  body.reserve(max_body);
  const HttpSink collect = [&body, max_body](std::span<const char> piece) -> Result<Unit> {
    // Checked before appending, which keeps the string within its reserved capacity and so
    // prevents a reallocation.
    if (body.size() + piece.size() > max_body) return fail("the body is larger than the limit of {} bytes", max_body);
    body.append(piece.data(), piece.size());
    return Unit{};
  };
  const HttpBodyConsumer consume = feed(collect);
  auto done = co_await perform("POST", url, json.expose(), consume, max_body, options, true);
  // Moved before the result is examined, so that a partly received reply also ends up in a
  // `SecretString` when the request fails.
  SecretString kept(std::move(body));
  if (!done) co_return unexpected(std::move(done).error());
  co_return HttpReply{done->status, std::move(done->reason), std::move(kept)};
}

// The sink sees pieces as they arrive, so it may already have taken some when the request fails.
// The caller has to discard partial output.
asio::awaitable<HttpResult<uint64_t>> http_get(std::string url, HttpSink sink, uint64_t max_body, HttpOptions options) {
  const HttpBodyConsumer consume = feed(sink);
  auto done = co_await perform("GET", url, {}, consume, max_body, options, false);
  if (!done) co_return unexpected(std::move(done).error());
  co_return done->bytes;
}

// Lets the consumer choose its own buffers, which for a body of announced length are filled
// straight from the connection.
asio::awaitable<HttpResult<uint64_t>> http_get_body(std::string url, HttpBodyConsumer consume, uint64_t max_body,
                                                    HttpOptions options) {
  auto done = co_await perform("GET", url, {}, consume, max_body, options, false);
  if (!done) co_return unexpected(std::move(done).error());
  co_return done->bytes;
}

// The descriptor is borrowed: it must stay open while the sink is used and is not closed here.
HttpSink fd_sink(int fd) {
  return [fd](std::span<const char> piece) -> Result<Unit> {
    std::size_t done = 0;
    // `write` may take part of a piece, so the rest is offered again. An interrupted call is
    // repeated, and a result of 0 is reported as EIO because it sets no `errno`.
    while (done < piece.size()) {
      const ssize_t n = ::write(fd, piece.data() + done, piece.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return fail("writing the body: {}", std::strerror(n < 0 ? errno : EIO));
      done += static_cast<std::size_t>(n);
    }
    return Unit{};
  };
}

// Gives "Not Found" for 404 and an empty text for a number Beast does not know, such as 299.
std::string_view standard_reason_phrase(unsigned status) {
  const auto known = http::int_to_status(status);
  if (known == http::status::unknown) return {};
  const auto text = http::obsolete_reason(known);
  return std::string_view(text.data(), text.size());
}

}  // namespace jorv
