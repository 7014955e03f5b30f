#pragma once

// The TLS client side every connection to the server shares (the WebSocket and HTTP alike): one
// client context per trust setting, the built-in roots looked up by subject while a chain is
// verified, extra trust anchors (how tests and the development server are trusted), and the
// server-name checks of one connection.
//
// Thread-safe. A context is built once per process for a trust setting and shared by every
// connection; callers hold it for as long as a stream refers to it.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/types.h>

#include "shared/error.h"

namespace boost::asio::ssl {
class context;
}

namespace jorv {

// The environment variable naming a PEM file whose certificates are trusted besides the roots.
inline constexpr std::string_view kExtraTrustAnchorEnv = "JORV_EXTRA_CA_FILE";

struct TlsTrust {
  bool builtin_roots = true;                   // the root list built into the agent
  std::vector<std::string> extra_anchors_pem;  // certificates trusted besides it
  bool operator==(const TlsTrust&) const = default;
};

// TLS 1.2 or later, peer verification on. Fails when an extra anchor holds no certificate.
Result<std::shared_ptr<boost::asio::ssl::context>> shared_tls_context(const TlsTrust& trust);

// Names the server on one connection before its handshake: SNI for a host name, and the
// certificate must match the host name or IP literal.
Result<Unit> name_tls_server(SSL* ssl, const std::string& host);

// The text of a failed handshake: the stream's error, and the verification result when the
// certificate was refused ("certificate verify failed (self-signed certificate)").
std::string tls_handshake_error_text(SSL* ssl, std::string_view stream_error);

// The PEM file named by JORV_EXTRA_CA_FILE, when set and not empty.
Result<std::vector<std::string>> extra_trust_anchors_from_environment();

// A PEM file's text; fails with "reading trusted certificate {path}: no PEM certificate found"
// when it cannot be read or holds no certificate.
Result<std::string> read_trust_anchor_file(const std::string& path);

}  // namespace jorv
