#pragma once

// The uploads' part of a connection session's ending: a chunked upload the server never finished
// leaves no temporary file behind.
//
// Awaited by the session's ending on the I/O thread; the file work runs on the pool.

#include <boost/asio/awaitable.hpp>

#include "agent/async/blocking_pool.h"
#include "agent/files/upload_registry.h"

namespace jorv {

// Every chunked upload still open in `uploads` is finished as failed (its temp file removed) and
// leaves the map; nothing is reported.
boost::asio::awaitable<void> abort_uploads_at_session_end(UploadMap& uploads, async::BlockingPool& pool);

}  // namespace jorv
