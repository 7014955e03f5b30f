// The file arms of the command handler: chunked uploads with their checks, downloads in chunks,
// routing to a remote helper, and the session's ending removing open uploads.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "agent/async/blocking_pool.h"
#include "agent/async/bounded_queue.h"
#include "agent/connection/command_handler.h"
#include "agent/connection/connection.h"
#include "agent/files/upload.h"
#include "agent/files/upload_session_end.h"
#include "shared/wire/base64.h"
#include "tests/agent/support/quick_services.h"
#include "tests/agent/support/run_io.h"
#include "tests/agent/support/temp_dir.h"
#include "tests/agent/support/ws_test_server.h"

namespace jorv {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::run_io;
using testing::TempDir;

// The hyphenated spelling of the id. The handler's answers repeat the id as the frame spelled it,
// so the expected texts can be built from this constant, and so can the temp file's name in the
// dropped-connection test.
constexpr const char* kId = "67e55044-10b1-426f-9247-bb680e5fe0c8";

// A file that cannot be opened reads as an empty string, so a comparison with non-empty content
// also fails when the file is missing.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
// Names come back sorted because a directory iterator gives them in no fixed order. Dot files are
// included, so a left-over upload temp file shows up here. The walk does not enter subfolders, and
// a missing folder throws.
std::vector<std::string> names_in(const std::string& folder) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The handler as the session calls it, with the outbound queue read by the test.
struct Handler {
  // Declared first, so it is built before the heartbeat that takes its executor and destroyed
  // after the members that may still refer to it.
  asio::io_context io;
  async::BlockingPool pool;
  AgentConfig config;
  std::string config_path = "/nonexistent/agent.toml";
  // The arms write to this end and `send` reads from `received`. Both are empty until the
  // constructor splits a new queue between them.
  OutboundSender outbound;
  OutboundReceiver received;
  // All maps start empty. Tests register a helper by writing to `registry.helpers` directly, and a
  // session id not found there is served by the daemon itself.
  SessionRegistry registry{make_ad_hoc_flag(false), std::make_shared<HelperMap>(), std::make_shared<PendingCloseMap>(),
                           std::make_shared<PendingIceMap>(), std::make_shared<TerminalMap>(),
                           std::make_shared<UploadMap>()};
  HeartbeatTimer heartbeat{io.get_executor(), 1s};
  AgentServices services = testing::quick_services();
  ConnectionTimings timings;

  // The queue holds 64 messages, fewer than the largest download below produces, so that test
  // relies on sending and reading going on side by side.
  Handler() {
    auto [tx, rx] = async::make_bounded_queue<AgentMessage>(64);
    outbound = std::move(tx);
    received = std::move(rx);
    config.device_id = "dev-1";
  }
  // Uploads still open are aborted on the pool, so this must come before the pool is joined. Tests
  // declare their TempDir before the Handler, so this destructor runs first and the folder still
  // exists while the temp files are removed.
  ~Handler() {
    run_io(io, abort_uploads_at_session_end(*registry.uploads, pool));
    pool.join();
  }

  // Handles one frame, then waits for `replies` messages (from the arm or the tasks it started).
  std::vector<AgentMessage> send(const std::string& json, std::size_t replies = 1) {
    // The lambda captures by reference, which holds because `run_io` returns only after the
    // coroutine has ended. Nothing else runs `io`, so timers and tasks left on it by an earlier
    // frame advance only during a later call like this one.
    return run_io(io, [&]() -> asio::awaitable<std::vector<AgentMessage>> {
      // Built anew for each frame, so a test can change `timings` between two sends and the next
      // frame sees the new value.
      HandlerContext ctx{config, config_path, outbound, registry, heartbeat, services, timings, pool, {}};
      const WsFrame frame{WsFrameKind::Text, json};
      auto handled = co_await handle_server_message(frame, ctx);
      // A refused upload or a bad path still has to return a value here: the refusal travels as a
      // reply, not as an error of the handler.
      EXPECT_TRUE(handled.has_value()) << handled.error().message();
      std::vector<AgentMessage> out;
      // Asking for more replies than come would wait without end, since `outbound` keeps the queue
      // open. Asking for fewer leaves the rest queued, and the next `send` gets them first.
      for (std::size_t i = 0; i < replies; ++i) {
        auto next = co_await received.receive();
        out.push_back(std::move(*next));
      }
      co_return out;
    }());
  }
  // The one `file_transfer_result` a frame gets, as "success|name|message".
  std::string result_of(const std::string& json) {
    // Takes the oldest queued message. If that is another kind of message, `std::get` throws and
    // the test fails.
    auto out = send(json);
    auto& r = std::get<agent_msg::FileTransferResult>(out.at(0));
    // Results of chunked uploads carry the transfer id. Results of single-message uploads do not,
    // so those tests use a helper of their own.
    EXPECT_EQ(r.transfer_id.has_value(), true);
    return fmt::format("{}|{}|{}", r.success ? "ok" : "failed", r.name, r.message);
  }
  // The upload map sits behind an awaitable lock, so even reading its size needs a coroutine run
  // on `io`.
  std::size_t open_uploads() {
    return run_io(io, [&]() -> asio::awaitable<std::size_t> {
      auto uploads = co_await registry.uploads->lock();
      co_return uploads->size();
    }());
  }
};

// Doubled braces are fmt's escape for literal ones. The values go into the JSON unescaped, so a
// quote or backslash in a name or folder would break the frame.
std::string start(const std::string& id, uint64_t total, const std::string& name, const std::string& dir) {
  return fmt::format(R"({{"type":"file_transfer_start","session_id":"s","transfer_id":"{}","name":"{}","total_bytes":{},"remote_dest_dir":"{}"}})",
                     id, name, total, dir);
}
// Takes text that is already encoded, so that a test can also pass something that is not base64.
std::string chunk(const std::string& id, uint32_t seq, const std::string& base64) {
  return fmt::format(R"({{"type":"file_transfer_chunk","session_id":"s","transfer_id":"{}","seq":{},"data_base64":"{}"}})",
                     id, seq, base64);
}
// fmt prints a bool as true or false, which is also its JSON spelling.
std::string end(const std::string& id, bool success, const std::string& message = "done") {
  return fmt::format(R"({{"type":"file_transfer_end","session_id":"s","transfer_id":"{}","success":{},"message":"{}"}})",
                     id, success, message);
}
TEST(ChunkedUploadArms, BoundariesOfSizeChunkAndSequence) {
  TempDir d;
  Handler h;
  // An end for an id that is never started. Its answer is known beforehand, which makes it a
  // marker in the outbound queue.
  const std::string sync = end("00000000000000000000000000000000", true);
  // Checks that a frame gets no reply without waiting on a clock. It sends the frame, then the
  // marker: had the frame been answered, that answer would be first in the queue and the
  // comparison with the marker's text would fail.
  auto silent = [&](const std::string& json) {
    auto out = h.send(json, 0);
    // The frame is cut to 160 characters because a full chunk encodes to 65,536 characters of
    // base64, far too many for a failure message.
    EXPECT_EQ(h.result_of(sync), "failed|00000000000000000000000000000000|unknown transfer_id") << json.substr(0, 160);
  };
  // 128 MiB is accepted (only its size is declared here), one byte more is not.
  silent(start(kId, 134'217'728, "big.bin", d.path()));
  // An end with success false aborts the transfer and puts the sender's message before the reason.
  // It also frees the id, which is started again several times below. With no file name in the
  // frame, the result's name is the transfer id.
  EXPECT_EQ(h.result_of(end(kId, false, "cancelled")), fmt::format("failed|{}|cancelled: transfer aborted", kId));
  // The size is printed with one decimal, so a file one byte over the cap still reads 128.0 MiB.
  EXPECT_EQ(h.result_of(start(kId, 134'217'729, "big.bin", d.path())),
            "failed|big.bin|file is 128.0 MiB which exceeds the chunked transfer cap");

  // 49,152 decoded bytes in a chunk pass; 49,153 end the transfer.
  const std::string full(49'152, 'a');
  // The declared size is 98,305 bytes, exactly 49,152 plus 49,153. The second chunk would fit the
  // file, so its refusal can only come from the cap on a single chunk.
  silent(start(kId, 2 * 49'152 + 1, "c.bin", d.path()));
  silent(chunk(kId, 0, wire::base64_encode(full)));
  EXPECT_EQ(h.result_of(chunk(kId, 1, wire::base64_encode(full + "b"))),
            fmt::format("failed|{}|file chunk exceeds the configured chunk cap", kId));
  // The same sequence number with one harmless byte is now unknown, which shows that the oversized
  // chunk closed the transfer and did not merely get skipped.
  EXPECT_EQ(h.result_of(chunk(kId, 1, wire::base64_encode("x"))), fmt::format("failed|{}|unknown transfer_id", kId));
  EXPECT_TRUE(names_in(d.path()).empty());

  // A repeated and a skipped seq each end the transfer and remove the temp file.
  for (uint32_t bad : {0u, 2u}) {
    // The id is reused in both rounds. If the first failure had left its entry behind, this start
    // would be refused as a duplicate and `silent` would report it.
    silent(start(kId, 10, "s.bin", d.path()));
    silent(chunk(kId, 0, wire::base64_encode("12345")));
    // Five bytes are in and five more would complete the declared ten, so the size is right and
    // the sequence number is the one thing wrong.
    EXPECT_EQ(h.result_of(chunk(kId, bad, wire::base64_encode("67890"))),
              fmt::format("failed|{}|expected chunk sequence 1 but got {}", kId, bad));
    EXPECT_TRUE(names_in(d.path()).empty());
  }

  // Bad base64, then more than declared.
  silent(start(kId, 3, "b.bin", d.path()));
  auto bad64 = h.result_of(chunk(kId, 0, "@@@@"));
  // `rfind` with position 0 tests for a prefix. The decoder's own wording after it is left open.
  EXPECT_EQ(bad64.rfind(fmt::format("failed|{}|decoding file transfer chunk: ", kId), 0), 0u) << bad64;
  silent(start(kId, 3, "b.bin", d.path()));
  // Four decoded bytes against three declared: the excess is noticed at the chunk, before any end
  // arrives.
  EXPECT_EQ(h.result_of(chunk(kId, 0, wire::base64_encode("1234"))),
            fmt::format("failed|{}|chunk exceeds declared file size", kId));

  // A short end removes the temp file and says how short it was.
  silent(start(kId, 10, "short.bin", d.path()));
  silent(chunk(kId, 0, wire::base64_encode("123")));
  // The sender claims success, but the count of received bytes decides. Its message is kept as the
  // first part of the answer.
  EXPECT_EQ(h.result_of(end(kId, true, "finished")),
            fmt::format("failed|{}|finished: received 3 bytes but declared 10 bytes", kId));
  EXPECT_TRUE(names_in(d.path()).empty());
  EXPECT_EQ(h.open_uploads(), 0u);
}

TEST(ChunkedUploadArms, CompleteUploadsReplaceTheTargetAndAnEmptyFileWorks) {
  TempDir d;
  // The temporary stream closes at the end of the statement, so the old content is on disk before
  // the upload starts.
  std::ofstream(d.file("r.txt")) << "old content";
  Handler h;
  h.send(start(kId, 6, "r.txt", d.path()), 0);
  // Two chunks of three bytes make the declared six. An unexpected reply to any of these frames
  // would surface in the next `result_of`.
  h.send(chunk(kId, 0, wire::base64_encode("new")), 0);
  h.send(chunk(kId, 1, wire::base64_encode("est")), 0);
  EXPECT_EQ(h.result_of(end(kId, true)), "ok|r.txt|Saved to " + d.file("r.txt"));
  // The old text is longer than the new one, so writing over it without cutting the file would
  // leave its tail behind.
  EXPECT_EQ(read_file(d.file("r.txt")), "newest");

  // The braced spelling is accepted as a transfer id too. With zero declared bytes no chunk is
  // needed, and the end may follow the start directly. The missing subfolder is created, and the
  // result names just the last part of the path.
  const std::string braced = std::string("{") + kId + "}";
  h.send(start(braced, 0, "sub/empty.txt", d.path()), 0);
  EXPECT_EQ(h.result_of(end(braced, true)), "ok|empty.txt|Saved to " + d.file("sub/empty.txt"));
  EXPECT_EQ(fs::file_size(d.file("sub/empty.txt")), 0u);
  // The list would also show a temp file left in the target folder.
  EXPECT_EQ(names_in(d.path()), (std::vector<std::string>{"r.txt", "sub"}));
}

TEST(ChunkedUploadArms, StartChecksInOrderAndTheFifthOrADuplicateIsRefused) {
  TempDir d;
  Handler h;
  // Both the id and the folder are bad here, and the id is reported. The next line repairs the id,
  // and the folder's error appears.
  EXPECT_EQ(h.result_of(start("abc", 1, "a", "relative")), "failed|a|invalid transfer_id");
  EXPECT_EQ(h.result_of(start(kId, 1, "a", "relative")), "failed|a|path must be absolute: relative");
  // Four spellings of a UUID: bare digits, the urn form, hyphenated and braced. All of them must
  // be accepted for the count below to reach four.
  const char* ids[] = {"00000000000000000000000000000001", "urn:uuid:00000000-0000-0000-0000-000000000002",
                       "00000000-0000-0000-0000-000000000003", "{00000000-0000-0000-0000-000000000004}"};
  for (int i = 0; i < 4; ++i) h.send(start(ids[i], 1, "f" + std::to_string(i + 1), d.path()), 0);
  EXPECT_EQ(h.open_uploads(), 4u);
  // The id is new, so this refusal comes from the limit of four open transfers.
  EXPECT_EQ(h.result_of(start(kId, 1, "fifth", d.path())), "failed|fifth|too many active or duplicate file transfers");
  // Aborting one leaves three open. The next start is therefore under the limit, and its refusal
  // can only be due to the id already being in use, though both cases share one message.
  EXPECT_EQ(h.result_of(end(ids[0], false)), fmt::format("failed|{}|done: transfer aborted", ids[0]));
  EXPECT_EQ(h.result_of(start(ids[1], 1, "dup", d.path())), "failed|dup|too many active or duplicate file transfers");
  // The others went on: one finishes normally.
  h.send(chunk(ids[2], 0, wire::base64_encode("z")), 0);
  EXPECT_EQ(h.result_of(end(ids[2], true)), fmt::format("ok|f3|Saved to {}", d.file("f3")));
}

TEST(ChunkedUploadArms, HelperSessionsGetSingleMessageUploadsOnlyAndFileCommandsAreQueuedToTheHelper) {
  TempDir d;
  Handler h;
  // The test keeps the receiving end, so it can see which commands reach the helper. Five are
  // queued before it reads, well within the 32 places.
  auto [helper_tx, helper_rx] = async::make_bounded_queue<ServerMessage>(32);
  bool released = false;
  // A shared_ptr runs its custom deleter even when the pointer is null, so `released` turns true
  // when the last owner lets go. No real process is needed. The handle is moved into the map,
  // which leaves the test with no share of it.
  std::shared_ptr<HelperProcessHandle> process(nullptr, [&released](HelperProcessHandle*) { released = true; });
  run_io(h.io, [&]() -> asio::awaitable<void> {
    auto map = co_await h.registry.helpers->lock();
    (*map)["helper-s"] = HelperHandle{helper_tx, std::move(process)};
  }());
  // Drops the test's own sender. Otherwise the queue would stay open after the helper is removed,
  // and the reading loop below would never end.
  helper_tx.reset();
  EXPECT_EQ(h.result_of(fmt::format(R"({{"type":"file_transfer_start","session_id":"helper-s","transfer_id":"{}","name":"a","total_bytes":1}})", kId)),
            "failed|a|chunked transfer is unavailable for this helper session; use a legacy upload under 4 MiB");
  const std::string forwarded[] = {
      R"({"type":"file_transfer_request","session_id":"helper-s","name":"a","data_base64":"eA=="})",
      R"({"type":"file_download_request","session_id":"helper-s","remote_path":"/x","as_archive":true})",
      R"({"type":"remote_fs_list","session_id":"helper-s","path":"/"})",
      R"({"type":"remote_fs_mkdir","session_id":"helper-s","path":"/y"})",
  };
  for (const auto& json : forwarded) h.send(json, 0);
  // The roots are the daemon's own answer, even for a helper session.
  auto roots = h.send(R"({"type":"remote_files_request","session_id":"helper-s","operator_name":"op"})");
  // Had the request been passed to the helper, no reply would come and `send` would wait. The list
  // of forwarded kinds further down leaves it out as well.
  EXPECT_EQ(std::get<agent_msg::RemoteFsRootsResult>(roots.at(0)).roots.at(0), "/");
  // Must be set before the close is sent, since the close starts the kill delay.
  h.timings.helper_kill_delay = 50ms;
  h.send(R"({"type":"remote_files_close","session_id":"helper-s"})", 0);
  std::vector<std::string> kinds;
  run_io(h.io, [&]() -> asio::awaitable<void> {
    while (auto m = co_await helper_rx.receive()) kinds.push_back(std::string(server_message_tag(*m)));
    // Waits on `io` rather than sleeping the thread, because the kill timer needs the same context
    // to run. The loop gives up after 200 steps of 10 ms, about two seconds.
    asio::steady_timer wait(co_await asio::this_coro::executor);
    for (int i = 0; i < 200 && !released; ++i) {
      wait.expires_after(10ms);
      co_await wait.async_wait(asio::use_awaitable);
    }
  }());
  // The close is itself the helper's last command, and the order of arrival is kept.
  EXPECT_EQ(kinds, (std::vector<std::string>{"file_transfer_request", "file_download_request", "remote_fs_list",
                                             "remote_fs_mkdir", "remote_files_close"}));
  EXPECT_TRUE(released);
  // The helper is gone: a later listing is served by the daemon.
  auto listed = h.send(R"({"type":"remote_fs_list","session_id":"helper-s","path":")" + d.path() + R"("})");
  EXPECT_TRUE(std::get<agent_msg::RemoteFsListResult>(listed.at(0)).success);
}

TEST(FileArms, AHelperThatTakesNoCommandIsCutOffAfterTheSendLimitAndTheDaemonServesTheSession) {
  TempDir d;
  Handler h;
  h.timings.remote_helper.send_limit = 200ms;
  h.timings.helper_kill_delay = 50ms;
  // The helper's queue is full and nobody reads it: a stopped helper.
  auto [helper_tx, helper_rx] = async::make_bounded_queue<ServerMessage>(1);
  // Takes the single place in the queue, so any further send has to wait. `helper_rx` stays in
  // scope unread, which keeps the queue open but full.
  ASSERT_TRUE(helper_tx.try_send(server_msg::RemoteFsList{"helper-s", "/"}));
  bool released = false;
  // Turns true once the last owner of the process handle is gone, as in the test above.
  std::shared_ptr<HelperProcessHandle> process(nullptr, [&released](HelperProcessHandle*) { released = true; });
  run_io(h.io, [&]() -> asio::awaitable<void> {
    auto map = co_await h.registry.helpers->lock();
    (*map)["helper-s"] = HelperHandle{helper_tx, std::move(process)};
  }());
  const std::string stuck[] = {
      R"({"type":"file_transfer_request","session_id":"helper-s","name":"a","data_base64":"eA=="})",
      R"({"type":"remote_fs_list","session_id":"helper-s","path":"/"})",
  };
  for (const auto& json : stuck) {
    SCOPED_TRACE(json);
    h.send(json, 0);  // returns: the limit passed, the helper was cut off
    // The helper is gone: the next listing is the daemon's own.
    auto listed = h.send(R"({"type":"remote_fs_list","session_id":"helper-s","path":")" + d.path() + R"("})");
    EXPECT_TRUE(std::get<agent_msg::RemoteFsListResult>(listed.at(0)).success);
    // Registered again for the next case.
    run_io(h.io, [&]() -> asio::awaitable<void> {
      // The copy of the sender kept by the test leads to the same full queue, so the second
      // command gets stuck as well. This time the handle has no process, and the cut-off has to
      // work without one.
      auto map = co_await h.registry.helpers->lock();
      EXPECT_FALSE(map->contains("helper-s"));
      (*map)["helper-s"] = HelperHandle{helper_tx, nullptr};
    }());
  }
  run_io(h.io, [&]() -> asio::awaitable<void> {
    asio::steady_timer wait(co_await asio::this_coro::executor);
    // The kill timer runs on this context after its 50 ms. The loop allows about two seconds for
    // it.
    for (int i = 0; i < 200 && !released; ++i) {
      wait.expires_after(10ms);
      co_await wait.async_wait(asio::use_awaitable);
    }
  }());
  EXPECT_TRUE(released) << "the kill timer let go of the cut-off helper's process";
}

TEST(FileArms, SingleMessageUploadsMkdirAndListingAreServedByTheDaemonWithoutHelper) {
  TempDir d;
  Handler h;
  auto upload = [&](const std::string& name) {
    auto out = h.send(R"({"type":"file_transfer_request","session_id":"s","name":")" + name +
                      R"(","data_base64":"aGk=","remote_dest_dir":")" + d.path() + R"("})");
    auto& r = std::get<agent_msg::FileTransferResult>(out.at(0));
    // The client gave no transfer id, so the result has none, and the name comes back as sent,
    // including its subfolder.
    EXPECT_FALSE(r.transfer_id.has_value());
    EXPECT_EQ(r.name, name);
    return fmt::format("{}|{}", r.success ? "ok" : "failed", r.message);
  };
  EXPECT_EQ(upload("sub/a.txt"), "ok|Saved to " + d.file("sub/a.txt"));
  // The payload is the base64 of "hi".
  EXPECT_EQ(read_file(d.file("sub/a.txt")), "hi");
  EXPECT_EQ(upload("../x"), "failed|upload name must not contain '..': ../x");

  // Neither `new` nor `deeper` exists, so one request has to create both levels.
  auto made = h.send(R"({"type":"remote_fs_mkdir","session_id":"s","path":")" + d.path() + R"(/new/deeper"})");
  auto& mkdir = std::get<agent_msg::RemoteFsMkdirResult>(made.at(0));
  EXPECT_TRUE(mkdir.success);
  EXPECT_EQ(mkdir.message, "Created " + d.path() + "/new/deeper");
  auto listed = h.send(R"({"type":"remote_fs_list","session_id":"s","path":")" + d.path() + R"("})");
  auto& list = std::get<agent_msg::RemoteFsListResult>(listed.at(0));
  // The upload made `sub` and the mkdir made `new`. The listing shows only the top level, and its
  // order is by name, not by creation.
  ASSERT_EQ(list.entries.size(), 2u);
  EXPECT_EQ(list.entries[0].name, "new");
  EXPECT_EQ(list.entries[1].name, "sub");
  auto failed = h.send(R"({"type":"remote_fs_list","session_id":"s","path":"tmp"})");
  EXPECT_EQ(std::get<agent_msg::RemoteFsListResult>(failed.at(0)).message, "path must be absolute: tmp");
}

TEST(DownloadArm, ChunksOfAFileThenEndAndTheLegacyResultUpToFourMiB) {
  TempDir d;
  // The chunk count is the size divided by 49,152, rounded up. For 4,194,304 that is 85 full
  // chunks and one of 16,384 bytes, so 86. One byte more still fits into the last chunk and
  // changes just the legacy result.
  struct Case {
    uint64_t size;
    std::size_t chunks;
    bool legacy;
  } cases[] = {{0, 0, true}, {49'152, 1, true}, {49'153, 2, true}, {4'194'304, 86, true}, {4'194'305, 86, false}};
  Handler h;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string path = d.file("f" + std::to_string(c.size));
    std::string content(c.size, '\0');
    // The cast wraps, so the content runs through all byte values, among them zero and line ends,
    // which a text-mode read or write could damage.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
    std::ofstream(path, std::ios::binary) << content;
    // The three extra messages are the start, the end and the legacy result. The largest cases
    // give 89 messages for a queue of 64, so the download has to keep sending while `send` reads.
    auto out = h.send(R"({"type":"file_download_request","session_id":"s","remote_path":")" + path + R"("})", c.chunks + 3);
    auto& first = std::get<agent_msg::FileDownloadStart>(out.front());
    EXPECT_EQ(first.total_bytes, c.size);
    // The request names no id. The agent makes one, 36 characters as in a hyphenated UUID, and the
    // other messages repeat it.
    EXPECT_EQ(first.transfer_id.size(), 36u);
    EXPECT_EQ(first.name, "f" + std::to_string(c.size));
    std::string joined;
    for (std::size_t i = 0; i < c.chunks; ++i) {
      auto& piece = std::get<agent_msg::FileDownloadChunk>(out.at(1 + i));
      EXPECT_EQ(piece.seq, i);
      EXPECT_EQ(piece.transfer_id, first.transfer_id);
      auto bytes = wire::base64_decode(piece.data_base64);
      ASSERT_TRUE(bytes);
      EXPECT_LE(bytes->size(), 49'152u);
      joined.append(bytes->begin(), bytes->end());
    }
    EXPECT_EQ(joined, content);
    auto& last_end = std::get<agent_msg::FileDownloadEnd>(out.at(c.chunks + 1));
    EXPECT_TRUE(last_end.success);
    // The end reports success for the file over 4 MiB too: the cap applies to the single-message
    // result, not to the chunks.
    EXPECT_EQ(last_end.message, fmt::format("OK ({} bytes)", c.size));
    auto& result = std::get<agent_msg::FileDownloadResult>(out.at(c.chunks + 2));
    EXPECT_EQ(result.transfer_id, std::optional<std::string>(first.transfer_id));
    EXPECT_EQ(result.success, c.legacy);
    EXPECT_EQ(result.data_base64, c.legacy ? wire::base64_encode(content) : "");
    if (!c.legacy) {
      EXPECT_EQ(result.message, "file exceeds the 4 MiB legacy download cap; reload the web client");
    }
  }
  // A failure still sends start, end and result.
  auto failed = h.send(R"({"type":"file_download_request","session_id":"s","remote_path":"tmp/x"})", 3);
  // The start carries the last part of the requested path even though the path itself is refused,
  // and the reason follows in the end message.
  EXPECT_EQ(std::get<agent_msg::FileDownloadStart>(failed.at(0)).name, "x");
  EXPECT_EQ(std::get<agent_msg::FileDownloadEnd>(failed.at(1)).message, "path must be absolute: tmp/x");
  EXPECT_FALSE(std::get<agent_msg::FileDownloadResult>(failed.at(2)).success);
}

// Against a loopback server: the connection drops while a chunked upload is open; the session's
// ending removes its temp file and nothing is left in the folder.
TEST(ChunkedUploadArms, DroppedConnectionRemovesTheOpenUploadsTempFile) {
  TempDir d;
  testing::TestCert cert = testing::make_self_signed_cert({"localhost"}, {"127.0.0.1"});
  testing::WsTestServer server({.tls = true, .cert = cert});
  AgentServices services = testing::quick_services();
  // The server's certificate is self-signed, so the client must be given it as a trust anchor.
  services.ws.extra_anchors_pem = {cert.cert_pem};
  ConnectionTimings timings;
  async::BlockingPool pool;
  ConnectionInputs in;
  in.config_path = "/nonexistent/agent.toml";
  in.config.server_url = "https://localhost:" + std::to_string(server.port()) + "/";
  in.config.device_id = "dev-1";
  in.config.device_token = SecretString("tok");
  // The connection gets plain pointers to these locals, so the session thread must be joined
  // before the test returns.
  in.services = &services;
  in.timings = &timings;
  in.pool = &pool;
  asio::io_context io;
  // `in` is moved from on this thread and must not be touched again by the test.
  std::thread session([&] { (void)run_io(io, run_connection(std::move(in))); });
  // Four messages from the agent show that the connection is up before the upload frames are sent.
  server.wait_for_messages(4);
  // Of the 100 declared bytes just seven are sent, so the upload stays open until the connection
  // drops.
  server.send_text(start(kId, 100, "open.bin", d.path()));
  server.send_text(chunk(kId, 0, wire::base64_encode("partial")));
  // The temp file lies in the destination folder under a dotted name that contains the transfer
  // id.
  const std::string temp = d.file(std::string(".jorv-upload-") + kId + ".part");
  // Waits up to about three seconds for the seven bytes of "partial" to reach the disk. Dropping
  // earlier could leave no temp file to remove, and the last check would prove nothing.
  for (int i = 0; i < 300 && !(fs::exists(temp) && fs::file_size(temp) == 7); ++i) std::this_thread::sleep_for(10ms);
  // `file_size` throws on a missing file, so absence is counted as zero.
  EXPECT_EQ(fs::exists(temp) ? fs::file_size(temp) : 0, 7u);
  server.drop();
  // The thread ends when `run_connection` returns, so the session's ending is over before the
  // folder is looked at. The pool is joined after it because uploads do their work there.
  session.join();
  pool.join();
  EXPECT_TRUE(names_in(d.path()).empty());
}

}  // namespace
}  // namespace jorv
