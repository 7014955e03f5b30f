// Making, writing and reloading the self-signed certificate and its key.

#include "tools/dev_server/certificate.h"

#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "tools/dev_server/random_hex.h"

namespace jorv::dev_server {
namespace {

// Builds a self-signed identity in memory with OpenSSL, turns it into PEM text and keeps it in
// files. load_or_make_certificate first tries to read an existing pair and calls make_certificate
// only when it can't use one. OpenSSL objects live in Owned wrappers, so an exception at any later
// step still frees them. The key goes through write_private_file, the certificate through a plain
// stream.
constexpr int kCertificateDays = 30;

// Frees an OpenSSL object at the end of its scope. A null pointer throws in the constructor, so
// code after the declaration can use p unchecked. Copying is deleted because two owners would free
// p twice.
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

// BIO_free returns an int, so it does not fit Owned's void function parameter without this
// wrapper.
void bio_free(BIO* b) { BIO_free(b); }

// The bytes belong to the BIO and carry no terminating zero, so they are copied by length before
// the BIO is freed.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

void add_extension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Issuer and subject are the same certificate because it signs itself. The "hash" key identifier
  // is computed from the subject's public key, so that key must be set before this runs.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) throw std::runtime_error("building a certificate extension failed");
  // X509_add_ext stores a copy, so ext is still freed here; -1 appends it.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

Certificate make_certificate() {
  Owned<EVP_PKEY, EVP_PKEY_free> key(EVP_EC_gen("P-256"));
  Owned<X509, X509_free> cert(X509_new());
  // Versions count from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(cert.p, 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clears the top bit, for example 0xff becomes 0x7f, so the serial's DER integer needs no extra
  // leading zero byte.
  serial[0] &= 0x7f;
  Owned<BIGNUM, BN_free> serial_bn(BN_bin2bn(serial, sizeof serial, nullptr));
  BN_to_ASN1_INTEGER(serial_bn.p, X509_get_serialNumber(cert.p));
  // Valid from an hour ago, so a client whose clock runs slightly behind still accepts it.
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
  // Signing comes last because the signature covers every field and extension set above.
  if (X509_sign(cert.p, key.p, EVP_sha256()) == 0) throw std::runtime_error("signing the certificate failed");

  Owned<BIO, bio_free> cert_bio(BIO_new(BIO_s_mem()));
  Owned<BIO, bio_free> key_bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(cert_bio.p, cert.p);
  PEM_write_bio_PrivateKey(key_bio.p, key.p, nullptr, nullptr, 0, nullptr, nullptr);
  return {bio_text(cert_bio.p), bio_text(key_bio.p)};
}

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
  // write may take only part of the text, so the loop continues from the bytes already written; an
  // interrupted call is retried.
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Saved before the cleanup calls, which may overwrite errno.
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

}  // namespace

LoadedCertificate load_or_make_certificate(const std::string& cert_path, const std::optional<std::string>& key_path) {
  if (key_path) {
    auto cert = read_file(cert_path);
    auto key = read_file(*key_path);
    if (cert && key) return {{std::move(*cert), std::move(*key)}, true};
  }
  // One missing file is enough to replace both, since a certificate is useless without its own
  // key.
  LoadedCertificate made{make_certificate(), false};
  if (key_path) write_private_file(*key_path, made.pair.key_pem);
  std::ofstream out(cert_path, std::ios::binary | std::ios::trunc);
  out << made.pair.cert_pem;
  // Flushing here brings out buffered write errors; a failed open is caught too, as the stream
  // stays failed.
  if (!out.flush()) throw std::runtime_error("writing " + cert_path + " failed");
  return made;
}

}  // namespace jorv::dev_server
