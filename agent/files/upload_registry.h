#pragma once

// agent/files/ moves files for the operator: uploads (whole and chunked), downloads and folder
// archives, and browsing. A feature: it may use the building blocks.
//
// What a connection session keeps of its chunked uploads, keyed by the server's transfer id.

#include <cstddef>
#include <memory>
#include <string>
#include <unordered_map>

#include "agent/async/async_mutex.h"

namespace jorv {

// A chunked upload in progress; the file feature defines it.
struct ChunkedUpload;
inline constexpr std::size_t kMaxChunkedUploads = 4;

using UploadMap = async::Guarded<std::unordered_map<std::string, std::shared_ptr<ChunkedUpload>>>;

}  // namespace jorv
