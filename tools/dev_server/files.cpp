// Serving a folder's files under /files/, so a person can hand the agent an update or a package
// whose SHA-256 the server printed at start.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "tools/dev_server/feature.h"
#include "tools/dev_server/output.h"

namespace jorv::dev_server {
namespace {

namespace fs = std::filesystem;

// Reads in pieces of 64 KiB, so a large package is never held in memory whole. The last, short
// read fails but still leaves a count, which is why the loop also tests gcount: 100000 bytes
// arrive as 65536 and then 34464.
std::string file_sha256(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  char buf[1 << 16];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) EVP_DigestUpdate(ctx, buf, static_cast<std::size_t>(in.gcount()));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx, digest, &len);
  EVP_MD_CTX_free(ctx);
  std::string hex;
  for (unsigned i = 0; i < len; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

// A plain name inside the folder: no "..", no hidden files, nothing absolute.
std::optional<fs::path> served_file(const fs::path& dir, std::string_view rest) {
  if (rest.empty()) return std::nullopt;
  const fs::path relative(rest);
  // The "/" test matters because joining an absolute path to dir would discard dir. The leading
  // dot test covers "." and ".." as well as hidden names, and a trailing slash yields an empty
  // last part, so "a/" is refused.
  for (const auto& part : relative)
    if (part.empty() || part.string().front() == '.' || part == "/") return std::nullopt;
  const fs::path file = dir / relative;
  std::error_code ec;
  // With an error code passed, a missing file gives false instead of an exception, so it ends as a
  // 404, just as a folder does.
  if (!fs::is_regular_file(file, ec)) return std::nullopt;
  return file;
}

}  // namespace

Feature files_feature(Agents&) {
  // One optional shared by the setter, the route and the start; it stays empty without --files.
  auto dir = std::make_shared<std::optional<fs::path>>();
  Feature f;
  f.options.push_back({"--files", "DIR", "serve DIR's files under /files/, printing each SHA-256 at start",
                       [dir](std::string_view value) -> std::optional<std::string> {
                         if (!fs::is_directory(fs::path(value))) return fmt::format("--files: not a folder: {}", value);
                         *dir = fs::path(value);
                         return std::nullopt;
                       }});
  f.routes.push_back({"GET", "/files/", [dir](const HttpRequest& req) -> std::optional<HttpResponse> {
                        if (!*dir) return error_response(404, "no --files folder");
                        // The route's path ends in '/', so the router passes only paths that begin
                        // with "/files/" and the substr stays in range.
                        auto file = served_file(**dir, std::string_view(req.path).substr(std::string_view("/files/").size()));
                        if (!file) return error_response(404, "no such file");
                        return HttpResponse{200, "application/octet-stream", "", file->string()};
                      }});
  f.start = [dir] {
    if (!*dir) return;
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(**dir))
      if (entry.is_regular_file()) files.push_back(entry.path());
    // Directory iteration has no specified order; sorting makes the printed list repeatable. Each
    // hash describes the file as it was at start.
    std::sort(files.begin(), files.end());
    for (const auto& file : files)
      say(fmt::format("serving /files/{} sha256 {}", fs::relative(file, **dir).generic_string(), file_sha256(file)));
  };
  return f;
}

}  // namespace jorv::dev_server
