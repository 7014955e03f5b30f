#pragma once

// HTTP(S) requests: the JSON POST of enrolment, and GETs whose body streams into a sink (the
// downloads of self-update and package deployment). On Boost.Beast over the TLS context the
// WebSocket uses: the same built-in roots and extra anchors, certificates and host names always
// verified, and plain http only to a loopback host. One deadline covers the whole exchange
// (resolving, connecting, the request, the head and the body); redirects are never followed (a
// 3xx is a status failure); a body longer than its cap fails as it streams, also when it is
// chunked and has no announced length; the body of a failed status is read up to a bound.
//
// Proxies come from the environment: an https request to a host that is not loopback goes through
// `https_proxy`, `HTTPS_PROXY`, `all_proxy` or `ALL_PROXY` (an http:// proxy, optionally with
// user:password, reached by a CONNECT tunnel) unless `no_proxy`/`NO_PROXY` names the host; plain
// http (loopback only) never goes through one.
//
// Threading: a request is a coroutine awaited on the caller's executor (the I/O thread); the sink
// and a body consumer run on that executor between reads, so they must not block for long.
// Requests are independent; nothing is shared between them but the TLS context.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent/base/secret.h"
#include "shared/error.h"

namespace jorv {

struct HttpOptions {
  std::chrono::steady_clock::duration timeout = std::chrono::seconds(15);  // the whole exchange
  bool builtin_roots = true;                   // trust the root list built into the agent
  std::vector<std::string> extra_anchors_pem;  // certificates trusted besides it
  std::size_t max_error_body = 16 * 1024;      // of a failed status's body, the part kept
  // Plain http to any host, for downloads whose digest arrived over a verified connection and is
  // checked before the bytes are used.
  bool allow_plain_http = false;
};

// Where a request failed, as its callers report it: the request could not be sent or no response
// head came; the server answered with a status outside 200-299; the body could not be read (or
// outgrew its cap, or the sink refused it).
enum class HttpStage : uint8_t { Send, Status, Body };

struct HttpError {
  HttpStage stage = HttpStage::Send;
  Error error;          // the cause; for Status "{status} {reason}"
  unsigned status = 0;  // Status and Body
  std::string reason;   // the status's standard phrase ("Forbidden"), with the status
  std::string body;     // Status: the body's first bytes (at most max_error_body), empty if unreadable
};

template <class T>
using HttpResult = Expected<T, HttpError>;

struct HttpReply {
  unsigned status = 0;
  std::string reason;
  SecretString body;  // may carry credentials: wiped when released
};

// Receives the body piece by piece, in order; an error stops the transfer (stage Body).
using HttpSink = std::function<Result<Unit>(std::span<const char> piece)>;

// The body of a successful answer, read by the caller into buffers of its own. Each `read` fills
// `into` completely unless the body ends first, and returns how many bytes it placed: 0 once the
// body is complete. It fails when reading fails, the deadline passes or the body outgrows its cap.
// Valid only during the consumer's call; one read at a time.
class HttpBodyReader {
 public:
  virtual boost::asio::awaitable<Result<std::size_t>> read(std::span<char> into) = 0;
  // How long the body will be, as the server announced it and within the cap; none when the
  // server did not say (a chunked body, or one ended by the connection's end).
  virtual std::optional<uint64_t> announced_size() const = 0;

 protected:
  ~HttpBodyReader() = default;
};

// Reads the body of a successful answer through `body`; its error ends the request (stage Body).
// It may do other work between reads (hand a filled buffer to a pool job while the next fills).
using HttpBodyConsumer = std::function<boost::asio::awaitable<Result<Unit>>(HttpBodyReader& body)>;

// POSTs `json` with Content-Type application/json and Accept */*, and returns the whole body
// (at most `max_body` bytes).
boost::asio::awaitable<HttpResult<HttpReply>> http_post_json(std::string url, const SecretString& json,
                                                             std::size_t max_body, HttpOptions options);

// GETs `url`, handing the body to `sink` as it arrives; at most `max_body` bytes. Returns the
// number of body bytes delivered.
boost::asio::awaitable<HttpResult<uint64_t>> http_get(std::string url, HttpSink sink, uint64_t max_body,
                                                      HttpOptions options);

// GETs `url` and lets `consume` read the body (at most `max_body` bytes). Returns the number of
// body bytes read.
boost::asio::awaitable<HttpResult<uint64_t>> http_get_body(std::string url, HttpBodyConsumer consume,
                                                           uint64_t max_body, HttpOptions options);

// A sink writing every piece to an open file descriptor (the caller opens and closes it).
HttpSink fd_sink(int fd);

// "OK", "Forbidden", ...; empty for a status without a standard phrase.
std::string_view standard_reason_phrase(unsigned status);

}  // namespace jorv
