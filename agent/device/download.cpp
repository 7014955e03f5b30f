// Streaming a download into a private file while hashing it, and storing it once it matched.

#include "agent/device/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <openssl/evp.h>

#include "agent/async/blocking.h"
#include "agent/base/random.h"
#include "agent/net/http_client.h"
#include "agent/process/child.h"

namespace jorv::device {
namespace {

namespace asio = boost::asio;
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

// The size of each of the two buffers: one fills from the connection while the other is hashed and
// written.
constexpr std::size_t kBufferSize = std::size_t{4} << 20;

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

// Reads the body into one buffer while the previous one is hashed and written on the pool, each by
// a job of its own, so the download goes as fast as the slowest of the three and the I/O thread
// only receives. A failed write is kept in `write_error`.
asio::awaitable<Result<Unit>> hash_and_write(HttpBodyReader& body, int fd, EVP_MD_CTX* hash,
                                            asio::any_io_executor blocking, std::optional<Error>& write_error) {
  using namespace asio::experimental::awaitable_operators;
  std::array buffers{std::make_unique_for_overwrite<char[]>(kBufferSize),
                     std::make_unique_for_overwrite<char[]>(kBufferSize)};
  std::size_t filling = 0;
  auto got = co_await body.read({buffers[filling].get(), kBufferSize});
  while (got && *got > 0) {
    const std::span<const char> piece(buffers[filling].get(), *got);
    filling ^= 1;
    auto hashing = async::run_blocking(blocking, [hash, piece] { EVP_DigestUpdate(hash, piece.data(), piece.size()); });
    auto writing = async::run_blocking(blocking, [fd, piece] { return write_all(fd, piece); });
    auto reading = body.read({buffers[filling].get(), kBufferSize});
    // Named steps: GCC 12 destroys a non-trivial temporary inside a co_await expression twice.
    auto stored = std::move(hashing) && std::move(writing);
    auto step = std::move(stored) && std::move(reading);
    auto [written, next] = co_await std::move(step);
    if (!written) {
      write_error = written.error();
      co_return written;
    }
    got = std::move(next);
  }
  if (!got) co_return fail(std::move(got).error());
  co_return Unit{};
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

asio::awaitable<Result<Unit>> download_verified(DownloadRequest request, DownloadSettings settings,
                                               asio::any_io_executor blocking) {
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
  const HttpBodyConsumer consume = [&](HttpBodyReader& body) {
    return hash_and_write(body, fd.get(), hash.get(), blocking, write_error);
  };
  HttpOptions options;
  options.timeout = settings.timeout;
  options.extra_anchors_pem = settings.extra_anchors_pem;
  options.allow_plain_http = true;  // the digest, not the transport, vouches for the bytes
  auto got = co_await http_get_body(request.url, consume, settings.max_bytes, options);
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
