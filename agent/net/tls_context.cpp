// The shared TLS client context, the built-in roots looked up by subject, and server naming.

#include "agent/net/tls_context.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>

#include "agent/net/builtin_roots.h"

namespace jorv {

namespace {

namespace ssl = boost::asio::ssl;

// OpenSSL asks its lookup methods for the certificates with a subject name whenever a chain
// needs an issuer it has not seen. Parsing the whole root list into the store up front costs
// most of a megabyte of heap for the one or two roots a server's chain ends at; here a root is
// parsed and added to the store the first time a chain names it.
//
// Like OpenSSL's own directory lookup, the object returned borrows the store's reference: the
// caller (X509_STORE_CTX_get_by_subject) takes its own.
int find_builtin_root(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name, X509_OBJECT* ret) {
  if (type != X509_LU_X509 || name == nullptr) return 0;
  int hashed = 0;
  const auto hash = static_cast<uint32_t>(X509_NAME_hash_ex(name, nullptr, nullptr, &hashed));
  if (!hashed) return 0;
  const auto roots = builtin_roots();
  const auto [first, last] = std::equal_range(roots.begin(), roots.end(), hash, [](const auto& a, const auto& b) {
    if constexpr (std::is_same_v<std::decay_t<decltype(a)>, BuiltinRoot>) return a.subject_hash < b;
    else return a < b.subject_hash;
  });
  X509_STORE* store = X509_LOOKUP_get_store(lookup);
  bool added = false;
  for (auto it = first; it != last; ++it) {
    const auto der = builtin_root_der(*it);
    const unsigned char* p = der.data();
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (!cert) continue;
    if (X509_NAME_cmp(X509_get_subject_name(cert), name) == 0 && X509_STORE_add_cert(store, cert) == 1) added = true;
    X509_free(cert);
  }
  ERR_clear_error();
  if (!added || !X509_STORE_lock(store)) return 0;
  int found = 0;
  if (X509_OBJECT* held = X509_OBJECT_retrieve_by_subject(X509_STORE_get0_objects(store), X509_LU_X509, name)) {
    X509* cert = X509_OBJECT_get0_X509(held);
    if (cert && X509_OBJECT_set1_X509(ret, cert) == 1) {
      X509_free(cert);  // the store's reference stands for it
      found = 1;
    }
  }
  X509_STORE_unlock(store);
  return found;
}

// Never freed: a context in the cache below may use it until the process ends.
X509_LOOKUP_METHOD* builtin_root_lookup() {
  static X509_LOOKUP_METHOD* const method = [] {
    X509_LOOKUP_METHOD* m = X509_LOOKUP_meth_new("jorv built-in roots");
    if (m) X509_LOOKUP_meth_set_get_by_subject(m, &find_builtin_root);
    return m;
  }();
  return method;
}

Result<Unit> add_anchors(X509_STORE* store, const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return fail("loading an extra trust anchor: out of memory");
  int added = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    if (X509_STORE_add_cert(store, cert) == 1) ++added;
    X509_free(cert);
  }
  ERR_clear_error();
  BIO_free(bio);
  if (added == 0) return fail("loading an extra trust anchor: no PEM certificate found");
  return Unit{};
}

Result<std::shared_ptr<ssl::context>> build_context(const TlsTrust& trust) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX* native = ctx->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  SSL_CTX_set_verify(native, SSL_VERIFY_PEER, nullptr);
  X509_STORE* store = SSL_CTX_get_cert_store(native);
  if (trust.builtin_roots) {
    X509_LOOKUP_METHOD* method = builtin_root_lookup();
    if (!method || !X509_STORE_add_lookup(store, method)) return fail("loading the built-in root certificates");
  }
  for (const auto& pem : trust.extra_anchors_pem) {
    if (auto added = add_anchors(store, pem); !added) return fail(std::move(added).error());
  }
  return ctx;
}

}  // namespace

// A reconnecting agent would otherwise set up a context on every attempt. The cache is never
// destroyed: freeing a context in a static destructor could run after OpenSSL's own clean-up.
Result<std::shared_ptr<ssl::context>> shared_tls_context(const TlsTrust& trust) {
  struct Cache {
    std::mutex mutex;
    std::shared_ptr<ssl::context> context;
    TlsTrust trust;
  };
  static Cache* const cache = new Cache;
  std::lock_guard lock(cache->mutex);
  if (cache->context && cache->trust == trust) return cache->context;
  auto built = build_context(trust);
  if (!built) return built;
  cache->context = *built;
  cache->trust = trust;
  return built;
}

Result<Unit> name_tls_server(SSL* ssl, const std::string& host) {
  boost::system::error_code not_ip;
  boost::asio::ip::make_address(host, not_ip);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (!not_ip) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) return fail("cannot check the server address {}", host);
    return Unit{};
  }
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1 || SSL_set1_host(ssl, host.c_str()) != 1)
    return fail("cannot set the server name {}", host);
  return Unit{};
}

std::string tls_handshake_error_text(SSL* ssl, std::string_view stream_error) {
  const long verified = SSL_get_verify_result(ssl);
  if (verified == X509_V_OK) return std::string(stream_error);
  return fmt::format("{} ({})", stream_error, X509_verify_cert_error_string(verified));
}

Result<std::string> read_trust_anchor_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  if (in) text << in.rdbuf();
  if (!in || text.str().find("-----BEGIN CERTIFICATE-----") == std::string::npos)
    return fail("reading trusted certificate {}: no PEM certificate found", path);
  return text.str();
}

Result<std::vector<std::string>> extra_trust_anchors_from_environment() {
  const char* path = std::getenv(std::string(kExtraTrustAnchorEnv).c_str());
  if (!path || !*path) return std::vector<std::string>{};
  auto pem = read_trust_anchor_file(path);
  if (!pem) return fail(std::move(pem).error());
  return std::vector<std::string>{std::move(*pem)};
}

}  // namespace jorv
