/*
 * Ends a session's unfinished chunked uploads as aborted, so their temp files are removed.
 */
#include "agent/files/upload_session_end.h"

#include <string>
#include <unordered_map>

#include "agent/files/upload.h"

namespace jorv {

boost::asio::awaitable<void> abort_uploads_at_session_end(UploadMap& uploads, async::BlockingPool& pool) {
  std::unordered_map<std::string, std::shared_ptr<ChunkedUpload>> left;
  {
    // Held only for the swap, not while the finishes below wait on the disk.
    auto map = co_await uploads.lock();
    left.swap(*map);
  }
  // Results are dropped: with `false`, even a clean abort returns an error.
  for (auto& [transfer_id, upload] : left)
    (void)co_await files::finish_chunked_upload(pool.get_executor(), std::move(upload), false);
}

}  // namespace jorv
