#pragma once

// One-shot HTTP(S) requests on libcurl, for enrolment (and later downloads).
//
// Synchronous: a request blocks the calling thread until it completes or times out; call it from
// the blocking pool or the main thread, never the I/O thread. A client is used by one thread at a
// time. Certificates and host names are always verified, against the system's authorities plus
// an optional extra trust anchor (how tests trust the development server). Proxies come from the
// environment: https_proxy, HTTPS_PROXY, http_proxy (lower case only) and no_proxy. Only http
// and https are spoken, and redirects are not followed.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/base/secret.h"
#include "shared/error.h"

namespace jorv {

// The environment variable naming a PEM file whose certificates are trusted besides the system's.
inline constexpr std::string_view kExtraTrustAnchorEnv = "JORV_EXTRA_CA_FILE";

struct HttpClientOptions {
  std::chrono::milliseconds timeout{15000};  // the whole request, connection included
  std::optional<std::string> extra_trust_anchor_file;
  std::size_t max_body_bytes = 64 * 1024;  // a longer body is cut here (`body_truncated`)
};

struct HttpResponse {
  unsigned status = 0;
  std::string reason;  // the status's standard reason phrase ("Forbidden")
  SecretString body;   // may carry credentials: wiped when released
  bool body_truncated = false;
  std::optional<Error> body_error;  // the head arrived but reading the body failed
};

class HttpClient {
 public:
  // Fails when the extra trust anchor cannot be read or libcurl cannot honour the options.
  static Result<HttpClient> build(HttpClientOptions options);

  // POSTs `body` with Content-Type application/json and Accept */*. Fails when the request cannot
  // be sent or no response head arrives (bad URL, refused connection, TLS failure, time-out).
  Result<HttpResponse> post_json(std::string_view url, std::string_view body) const;

 private:
  explicit HttpClient(HttpClientOptions options, std::string trust_anchor_pem)
      : options_(std::move(options)), trust_anchor_pem_(std::move(trust_anchor_pem)) {}
  HttpClientOptions options_;
  std::string trust_anchor_pem_;
};

// Credentials never travel in the clear: https is required, and plain http is accepted only for
// loopback hosts (localhost, 127.0.0.0/8, ::1). A URL that does not parse is left to the client,
// which reports it.
Result<Unit> require_protected_transport(std::string_view url);

// "OK", "Forbidden", ...; empty for a status without a standard phrase.
std::string_view standard_reason_phrase(unsigned status);

}  // namespace jorv
