// The TLS client context's heap and set-up time: the built-in roots looked up by subject when a
// chain needs one (the agent's way), next to the same roots all parsed into the store up front.
// The heap figures are printed after the timings.

#include <malloc.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdio>

#include <benchmark/benchmark.h>
#include <boost/asio/ssl/context.hpp>

#include "agent/net/builtin_roots.h"
#include "agent/net/tls_context.h"

namespace {

X509* parse(const jorv::BuiltinRoot& root) {
  const auto der = jorv::builtin_root_der(root);
  const unsigned char* p = der.data();
  return d2i_X509(nullptr, &p, static_cast<long>(der.size()));
}

// What a handshake's verification asks of the store at its end: the root of one chain.
void verify_one_root(X509_STORE* store) {
  X509* root = parse(jorv::builtin_roots()[jorv::builtin_roots().size() / 2]);
  X509_STORE_CTX* verify = X509_STORE_CTX_new();
  X509_STORE_CTX_init(verify, store, root, nullptr);
  X509_STORE_CTX_set_flags(verify, X509_V_FLAG_NO_CHECK_TIME);
  benchmark::DoNotOptimize(X509_verify_cert(verify));
  X509_STORE_CTX_free(verify);
  X509_free(root);
}

SSL_CTX* context_with_every_root_parsed() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  for (const auto& root : jorv::builtin_roots()) {
    X509* cert = parse(root);
    X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), cert);
    X509_free(cert);
  }
  return ctx;
}

void BM_EveryRootParsedThenOneChain(benchmark::State& state) {
  for (auto _ : state) {
    SSL_CTX* ctx = context_with_every_root_parsed();
    verify_one_root(SSL_CTX_get_cert_store(ctx));
    SSL_CTX_free(ctx);
  }
}
BENCHMARK(BM_EveryRootParsedThenOneChain)->Unit(benchmark::kMillisecond);

// The shared context is built once per process; what a connection pays is the lookup.
void BM_SharedContextThenOneChain(benchmark::State& state) {
  for (auto _ : state) {
    auto ctx = jorv::shared_tls_context({});
    verify_one_root(SSL_CTX_get_cert_store((*ctx)->native_handle()));
  }
}
BENCHMARK(BM_SharedContextThenOneChain)->Unit(benchmark::kMicrosecond);

std::size_t heap_in_use() { return mallinfo2().uordblks; }

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Heap first, in a fresh process: OpenSSL's own start-up allocations are made before measuring.
  SSL_CTX_free(SSL_CTX_new(TLS_client_method()));
  std::size_t before = heap_in_use();
  auto shared = jorv::shared_tls_context({});
  verify_one_root(SSL_CTX_get_cert_store((*shared)->native_handle()));
  const std::size_t looked_up = heap_in_use() - before;
  before = heap_in_use();
  SSL_CTX* parsed = context_with_every_root_parsed();
  verify_one_root(SSL_CTX_get_cert_store(parsed));
  const std::size_t every = heap_in_use() - before;
  SSL_CTX_free(parsed);

  benchmark::RunSpecifiedBenchmarks();
  std::printf("heap kept by a context after one chain: roots looked up %zu KiB, every root parsed %zu KiB (%zu roots)\n",
              looked_up / 1024, every / 1024, jorv::builtin_roots().size());
  return 0;
}
