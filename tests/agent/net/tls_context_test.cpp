#include "agent/net/tls_context.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/ssl/context.hpp>
#include <gtest/gtest.h>

#include "agent/net/builtin_roots.h"
#include "tests/agent/support/test_cert.h"

namespace jorv {
namespace {

X509* parse(const BuiltinRoot& root) {
  const auto der = builtin_root_der(root);
  const unsigned char* p = der.data();
  return d2i_X509(nullptr, &p, static_cast<long>(der.size()));
}

// Verifies `cert` as a chain of its own against a store: a root verifies only when the store
// finds it (by its subject) among the trusted.
int verify_alone(X509_STORE* store, X509* cert) {
  X509_STORE_CTX* verify = X509_STORE_CTX_new();
  X509_STORE_CTX_init(verify, store, cert, nullptr);
  X509_STORE_CTX_set_flags(verify, X509_V_FLAG_NO_CHECK_TIME);
  X509_verify_cert(verify);
  const int result = X509_STORE_CTX_get_error(verify);
  X509_STORE_CTX_free(verify);
  return result;
}

int verify_alone(boost::asio::ssl::context& ctx, X509* cert) {
  return verify_alone(SSL_CTX_get_cert_store(ctx.native_handle()), cert);
}

std::size_t store_size(boost::asio::ssl::context& ctx) {
  return static_cast<std::size_t>(
      sk_X509_OBJECT_num(X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx.native_handle()))));
}

TEST(TlsContext, BuiltInRootsAreTheMozillaListSortedBySubjectHash) {
  const auto roots = builtin_roots();
  EXPECT_GT(roots.size(), 100u);
  for (std::size_t i = 0; i < roots.size(); ++i) {
    X509* cert = parse(roots[i]);
    ASSERT_NE(cert, nullptr) << i;
    EXPECT_EQ(roots[i].subject_hash, static_cast<uint32_t>(X509_NAME_hash_ex(X509_get_subject_name(cert), nullptr, nullptr, nullptr)));
    if (i > 0) {
      EXPECT_LE(roots[i - 1].subject_hash, roots[i].subject_hash);
    }
    X509_free(cert);
  }
}

// The store starts with none of the built-in roots parsed, finds each one by its subject when a
// chain needs it, and then holds just the roots that were asked for.
TEST(TlsContext, RootsAreLookedUpBySubjectOnlyWhenAChainNeedsThem) {
  // An extra anchor of its own gives this test a context no other test has used.
  const auto anchor = testing::make_self_signed_cert({"lookup.test"}, {});
  auto ctx = shared_tls_context({true, {anchor.cert_pem}});
  ASSERT_TRUE(ctx.has_value()) << ctx.error().full();
  EXPECT_EQ(store_size(**ctx), 1u);  // the anchor alone

  const auto roots = builtin_roots();
  X509* first = parse(roots.front());
  EXPECT_EQ(verify_alone(**ctx, first), X509_V_OK);
  EXPECT_EQ(store_size(**ctx), 2u);
  EXPECT_EQ(verify_alone(**ctx, first), X509_V_OK);  // found in the store now, not added twice
  EXPECT_EQ(store_size(**ctx), 2u);
  X509_free(first);

  // Every root verifies exactly as it does in a store that holds the whole list parsed (where
  // OpenSSL refuses a few roots that share their subject and key with another one).
  X509_STORE* everything = X509_STORE_new();
  for (const auto& root : roots) {
    X509* cert = parse(root);
    X509_STORE_add_cert(everything, cert);
    X509_free(cert);
  }
  int verified = 0;
  for (const auto& root : roots) {
    X509* cert = parse(root);
    const int expected = verify_alone(everything, cert);
    EXPECT_EQ(verify_alone(**ctx, cert), expected) << X509_NAME_oneline(X509_get_subject_name(cert), nullptr, 0);
    verified += expected == X509_V_OK;
    X509_free(cert);
  }
  X509_STORE_free(everything);
  EXPECT_GT(verified, 100);

  auto without = shared_tls_context({false, {anchor.cert_pem}});
  ASSERT_TRUE(without.has_value());
  X509* cert = parse(roots.back());
  EXPECT_EQ(verify_alone(**without, cert), X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT);
  X509_free(cert);
}

TEST(TlsContext, ContextIsSharedPerTrustSettingAndBadAnchorsAreRefused) {
  auto a = shared_tls_context({});
  auto b = shared_tls_context({});
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(a->get(), b->get());
  auto bad = shared_tls_context({true, {"not a certificate"}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().full(), "loading an extra trust anchor: no PEM certificate found");
}

}  // namespace
}  // namespace jorv
