// Streaming a download into a private file while hashing it, and storing it once it matched.

#include "agent/device/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>

#include <openssl/evp.h>

#include "agent/base/random.h"
#include "agent/net/http_client.h"
#include "agent/process/child.h"

namespace jorv::device {
namespace {

namespace fs = std::filesystem;

struct DigestDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using DigestCtx = std::unique_ptr<EVP_MD_CTX, DigestDeleter>;

DigestCtx new_sha256() {
  DigestCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) std::abort();
  return ctx;
}

std::string finish_hex(EVP_MD_CTX* ctx) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, digest, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned i = 0; i < len; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xf];
  }
  return out;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The private file the body streams into, removed unless it was renamed into place.
class PartFile {
 public:
  explicit PartFile(std::string path) : path_(std::move(path)) {}
  ~PartFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;
  const std::string& path() const { return path_; }
  void kept() { path_.clear(); }

 private:
  std::string path_;
};

Result<Unit> write_all(int fd, std::span<const char> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("{}", process::os_error_text(errno));
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return Unit{};
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
  auto ctx = new_sha256();
  EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size());
  return finish_hex(ctx.get());
}

bool digest_matches(std::string_view expected, std::string_view computed) {
  if (expected.size() != computed.size()) return false;
  for (std::size_t i = 0; i < expected.size(); ++i)
    if (ascii_lower(expected[i]) != ascii_lower(computed[i])) return false;
  return true;
}

boost::asio::awaitable<Result<Unit>> download_verified(DownloadRequest request, DownloadSettings settings) {
  const fs::path destination(request.destination);
  // Beside the destination, so the final rename never crosses file systems; a fresh random name
  // created exclusively and without following links, so nothing planted there is written through.
  PartFile part((destination.parent_path() /
                 fmt::format(".{}.{}.part", destination.filename().string(), Uuid::v4().simple()))
                    .string());
  process::Fd fd(::open(part.path().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) {
    const int err = errno;
    part.kept();  // not ours: nothing was created
    co_return fail(Error(process::os_error_text(err)).context(request.write_context));
  }

  auto hash = new_sha256();
  std::optional<Error> write_error;
  HttpSink sink = [&](std::span<const char> piece) -> Result<Unit> {
    EVP_DigestUpdate(hash.get(), piece.data(), piece.size());
    auto written = write_all(fd.get(), piece);
    if (!written) write_error = written.error();
    return written;
  };
  HttpOptions options;
  options.timeout = settings.timeout;
  options.extra_anchors_pem = settings.extra_anchors_pem;
  options.allow_plain_http = true;  // the digest, not the transport, vouches for the bytes
  auto got = co_await http_get(request.url, std::move(sink), settings.max_bytes, options);
  if (!got) {
    if (write_error) co_return fail(std::move(*write_error).context(request.write_context));
    HttpError& e = got.error();
    switch (e.stage) {
      case HttpStage::Send:
        co_return fail(std::move(e.error).context(fmt::format("downloading {} from {}", request.what, request.url)));
      case HttpStage::Status:
        co_return fail(std::move(e.error).context(
            fmt::format("{} download returned an error status for {}", request.what, request.url)));
      case HttpStage::Body:
        co_return fail(std::move(e.error).context(fmt::format("reading {} body", request.what)));
    }
  }

  const std::string computed = finish_hex(hash.get());
  if (!digest_matches(request.sha256, computed)) {
    co_return fail("{} sha256 mismatch: expected {}, got {}", request.what, request.sha256, computed);
  }
  if (::fchmod(fd.get(), request.mode) != 0 || ::close(fd.release()) != 0 ||
      ::rename(part.path().c_str(), request.destination.c_str()) != 0) {
    co_return fail(Error(process::os_error_text(errno)).context(request.write_context));
  }
  part.kept();
  co_return Unit{};
}

}  // namespace jorv::device
