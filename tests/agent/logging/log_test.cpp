/*
 * Follows a log event from its fields to the stored line: formatting builds the text, a filter
 * admits it by level and target, and the ring keeps the newest lines within a line count and a
 * byte budget until a snapshot is asked for. Fixed event times and a fake clock let the tests
 * compare whole lines. Other tests check which files may be opened as the helper log, using real
 * files. The sink test changes the filter and sink shared by all logging calls, so it has to put
 * both back.
 */
#include "agent/logging/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <fstream>
#include <memory>
#include <mutex>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
// From the AddressSanitizer runtime, which keeps its own heap.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

#include <fmt/format.h>

#include "agent/logging/logbuf.h"
#include "agent/logging/logging.h"
#include "agent/net/ws_client.h"
#include "shared/agent_message.h"
#include "tests/agent/support/temp_dir.h"

namespace jorv::log {
namespace {

// The last 999 nanoseconds show that the fraction is cut, not rounded: lines print .123401, where
// rounding would give .123402.
const wire::Timestamp kEventTime = wire::Timestamp::from_civil(2025, 3, 1, 10, 15, 0, 123'401'999);

TEST(LogLine, LayoutPerOutput) {
  // kv puts text in quotes and leaves numbers and booleans bare, while raw writes its text without
  // quotes.
  const std::vector<Field> fields = {kv("path", "/tmp/a b"), kv("count", 3), raw("panic", "panicked at x:1:2"),
                                     kv("ok", true)};
  const LineParts parts{kEventTime, Level::Info, "jorv_agent::run", "jorv-agent starting", fields};
  struct Case {
    bool with_target;
    bool colours;
    std::string expected;
  };
  // In the coloured row the time and each "=" are dim (2), the level is green (32) and field names
  // are italic (3). The message and the values carry no codes, and the space that pads " INFO"
  // sits inside the level's colour.
  const std::vector<Case> cases = {
      {false, false,
       "2025-03-01T10:15:00.123401Z  INFO jorv-agent starting path=\"/tmp/a b\" count=3 panic=panicked at x:1:2 "
       "ok=true\n"},
      {true, false,
       "2025-03-01T10:15:00.123401Z  INFO jorv_agent::run: jorv-agent starting path=\"/tmp/a b\" count=3 "
       "panic=panicked at x:1:2 ok=true\n"},
      {false, true,
       "\x1b[2m2025-03-01T10:15:00.123401Z\x1b[0m \x1b[32m INFO\x1b[0m jorv-agent starting "
       "\x1b[3mpath\x1b[0m\x1b[2m=\x1b[0m\"/tmp/a b\" \x1b[3mcount\x1b[0m\x1b[2m=\x1b[0m3 "
       "\x1b[3mpanic\x1b[0m\x1b[2m=\x1b[0mpanicked at x:1:2 \x1b[3mok\x1b[0m\x1b[2m=\x1b[0mtrue\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_line(parts, c.with_target, c.colours), c.expected);
}

// Levels take five columns and a zero fraction is still written as .000000, so the message starts
// at the same column whatever the level or time.
TEST(LogLine, LevelsAreRightAlignedAndWholeSecondsKeepSixDigits) {
  const wire::Timestamp whole = wire::Timestamp::from_civil(2025, 1, 2, 3, 4, 5, 0);
  const std::pair<Level, std::string> cases[] = {{Level::Trace, "TRACE"}, {Level::Debug, "DEBUG"},
                                                 {Level::Info, " INFO"},  {Level::Warn, " WARN"},
                                                 {Level::Error, "ERROR"}};
  for (const auto& [level, text] : cases) {
    EXPECT_EQ(format_line(LineParts{whole, level, "t", "m", {}}, false, false),
              "2025-01-02T03:04:05.000000Z " + text + " m\n");
  }
}

TEST(LogLine, TextValuesAreQuotedWithEscapes) {
  EXPECT_EQ(debug_quote("a\"b\\c\nd\te\r\x01"), "\"a\\\"b\\\\c\\nd\\te\\r\\u{1}\"");
  EXPECT_EQ(debug_quote("caf\xc3\xa9"), "\"caf\xc3\xa9\"");
  EXPECT_EQ(debug_quote("\xff"), "\"\xef\xbf\xbd\"");
}

TEST(LogLine, LongValuesAreCutWithTheirSize) {
  const std::string quoted(60'000, 'q');
  // The note counts the bytes of the original value, 3 + 5000 = 5003, although each replaced byte
  // takes three bytes in the output.
  const std::string shown = "caf" + std::string(5000, '\xe9');  // not UTF-8: every byte becomes U+FFFD
  const std::vector<Field> fields = {kv("payload", quoted), raw("debug", std::string(70'000, 'r')),
                                     kv("short", "kept"), kv("bytes", shown)};
  const std::string line =
      format_line(LineParts{kEventTime, Level::Info, "jorv_agent::run", "received command (no-op)", fields}, true, false);
  // Replacement characters make the third long value wider than its original bytes, so the bound
  // leaves more room than two plain values need.
  EXPECT_LT(line.size(), 4 * kMaxFieldBytes + 8 * 1024) << "each of the two long values keeps at most 4 KiB";
  // For a quoted value the size note comes before the closing quote; a raw value simply ends with
  // it.
  EXPECT_NE(line.find(" payload=\"" + std::string(kMaxFieldBytes, 'q') + "\u2026 (60000 bytes)\" "), std::string::npos);
  EXPECT_NE(line.find(" debug=" + std::string(kMaxFieldBytes, 'r') + "\u2026 (70000 bytes) "), std::string::npos);
  EXPECT_NE(line.find(" short=\"kept\" "), std::string::npos);
  EXPECT_TRUE(line.ends_with("\u2026 (5003 bytes)\"\n")) << line.substr(line.size() - 40);
}

// A filter target covers itself and the targets below it, and the longest match decides alone.
// With "trace,jorv_agent=error,jorv_agent::run=debug", jorv_agent::run::session gets debug,
// jorv_agent::config gets error and so loses a warning, and "other" falls back to the bare trace.
// Level names may be upper case, and a trailing comma is ignored.
TEST(LogFilter, LongestMatchingTargetWins) {
  struct Case {
    std::string filter;
    Level level;
    std::string target;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"info,jorv_agent=info", Level::Info, "jorv_agent::run", true},
      {"info,jorv_agent=info", Level::Debug, "jorv_agent::run", false},
      {"info,jorv_agent=info", Level::Warn, "hyper::client", true},
      {"warn,jorv_agent::run=trace", Level::Trace, "jorv_agent::run", true},
      {"warn,jorv_agent::run=trace", Level::Info, "jorv_agent::config", false},
      {"trace,jorv_agent=error,jorv_agent::run=debug", Level::Debug, "jorv_agent::run::session", true},
      {"trace,jorv_agent=error,jorv_agent::run=debug", Level::Warn, "jorv_agent::config", false},
      {"trace,jorv_agent=error,jorv_agent::run=debug", Level::Trace, "other", true},
      {"debug", Level::Debug, "anything", true},
      {"DEBUG", Level::Trace, "anything", false},
      {"jorv_agent=debug", Level::Error, "other", true},   // no bare level: errors only
      {"jorv_agent=debug", Level::Warn, "other", false},
      {"off", Level::Error, "jorv_agent", false},
      {"info,jorv_agent=off", Level::Error, "jorv_agent::run", false},
      {"jorv_agent", Level::Trace, "jorv_agent::x", true},  // a bare target admits every level
      {"jorv_agent=debug,", Level::Debug, "jorv_agent", true},
  };
  for (const auto& c : cases) {
    const auto f = Filter::parse(c.filter);
    ASSERT_TRUE(f) << c.filter;
    EXPECT_EQ(f->allows(c.level, c.target), c.allowed) << c.filter << " " << c.target;
  }
}

// A text with no directive in it, or with a malformed one, is rejected as a whole. choose_filter
// then tries its second text, and after that a default that admits Info but not Debug.
TEST(LogFilter, TextsThatDoNotParseFallThroughToTheNextSource) {
  for (const char* bad : {"", " , ", "jorv_agent=loud", "=info", "a b=info", "jorv[span]=info"}) {
    EXPECT_FALSE(Filter::parse(bad)) << bad;
  }
  // Whether Debug passes tells which source won, because the competing texts ask for different
  // levels.
  const auto allows_debug = [](const Filter& f) { return f.allows(Level::Debug, "jorv_agent::run"); };
  EXPECT_TRUE(allows_debug(choose_filter("debug", std::string("info"))));
  EXPECT_FALSE(allows_debug(choose_filter("info", std::string("debug"))));
  EXPECT_TRUE(allows_debug(choose_filter("not a filter", std::string("debug"))));
  EXPECT_TRUE(allows_debug(choose_filter(nullptr, std::string("debug"))));
  // Neither source is usable here, so the default applies and Debug stays hidden.
  EXPECT_FALSE(allows_debug(choose_filter(nullptr, std::string("what=ever=x"))));
  const Filter fallback = choose_filter(nullptr, std::nullopt);
  EXPECT_TRUE(fallback.allows(Level::Info, "jorv_agent::run"));
  EXPECT_FALSE(fallback.allows(Level::Debug, "jorv_agent::run"));
}

TEST(LogSetup, ColoursAndHelperLogDecisions) {
  // Any non-empty valid text as the first argument turns colours off; null and empty text both
  // leave them on.
  EXPECT_TRUE(colours_enabled(nullptr, true));
  EXPECT_TRUE(colours_enabled("", true));
  EXPECT_FALSE(colours_enabled("1", true));
  EXPECT_TRUE(colours_enabled("\xff", true));  // not valid text: counts as unset
  EXPECT_FALSE(colours_enabled(nullptr, false));

  // An argument has to equal "remote-helper" exactly, but its position does not matter: here it is
  // merely the value of --code and still counts, while "remote-helper.toml" below does not.
  const std::vector<std::string> enroll = {"jorv-agent", "enroll", "--server", "s", "--code", "remote-helper"};
  const std::vector<std::string> diag = {"jorv-agent", "diag"};
  const std::vector<std::string> prefixed = {"jorv-agent", "run", "--config", "remote-helper.toml"};
  EXPECT_TRUE(wants_helper_log(nullptr, enroll));
  EXPECT_FALSE(wants_helper_log(nullptr, diag));
  EXPECT_FALSE(wants_helper_log(nullptr, prefixed));
  // A first argument that is not null is enough by itself, even when it is empty.
  EXPECT_TRUE(wants_helper_log("", diag));
  EXPECT_TRUE(wants_helper_log("token", diag));
}

TEST(HelperLogFile, OpensOnlyARegularFileOfItsOwnUser) {
  testing::TempDir dir;
  const std::string path = dir.file("helper.log");

  auto created = open_helper_log(path);
  ASSERT_TRUE(created) << created.error().full();
  struct stat st {};
  ASSERT_EQ(::fstat(*created, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Close-on-exec keeps the log's descriptor from being inherited by programs this process starts.
  EXPECT_NE(::fcntl(*created, F_GETFD) & FD_CLOEXEC, 0);
  ASSERT_EQ(::write(*created, "x\n", 2), 2);
  ::close(*created);
  auto again = open_helper_log(path);  // appends to the existing file
  ASSERT_TRUE(again);
  ASSERT_EQ(::write(*again, "y\n", 2), 2);
  ::close(*again);
  std::ifstream in(path);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "x\ny\n");

  // Both links below lead to this file, so its unchanged content at the end shows that no refused
  // open truncated it.
  const std::string victim = dir.file("victim");
  { std::ofstream(victim) << "keep"; }
  const std::string link = dir.file("link.log");
  ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
  const std::string hard = dir.file("hard.log");
  ASSERT_EQ(::link(victim.c_str(), hard.c_str()), 0);
  const std::string fifo = dir.file("fifo.log");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string directory = dir.file("dir.log");
  ASSERT_EQ(::mkdir(directory.c_str(), 0700), 0);
  // A reader on the FIFO makes a blocking open succeed; the file type check must still refuse it.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  // Opening a FIFO for reading with O_NONBLOCK succeeds at once, even with no writer.
  ASSERT_GE(reader, 0);
  // The refusals have different grounds: a symbolic link, a file with more than one name, and two
  // paths that are not regular files.
  for (const std::string& refused : {link, hard, fifo, directory}) {
    auto r = open_helper_log(refused);
    EXPECT_FALSE(r) << refused;
    // Reached only when a refusal did not happen; it keeps the descriptor from leaking into later
    // tests.
    if (r) ::close(*r);
  }
  ::close(reader);
  std::ifstream victim_in(victim);
  std::string victim_content((std::istreambuf_iterator<char>(victim_in)), {});
  EXPECT_EQ(victim_content, "keep");
}

// ---- the ring ----

struct FakeClock {
  wire::Timestamp now = wire::Timestamp::from_civil(2025, 3, 1, 10, 15, 0, 123'457'000);
  // Returns the current time and then moves on by one microsecond, so successive lines are stamped
  // .123457, .123458 and so on. The nanoseconds do not carry into seconds, which is enough for the
  // few dozen calls made here.
  wire::Timestamp operator()() {
    const wire::Timestamp t = now;
    now.nanos += 1000;
    return t;
  }
};

TEST(LogRing, KeepsTheNewestLinesUpToItsCapacity) {
  LogBuffer ring;
  for (int i = 0; i < 4001; ++i) ring.write("line " + std::to_string(i) + "\n");
  const auto lines = ring.snapshot();
  ASSERT_EQ(lines.size(), 4000u);
  EXPECT_TRUE(lines.front().ends_with(" line 1"));
  EXPECT_TRUE(lines.back().ends_with(" line 4000"));
}

// Heap in use by this process, as the allocator in charge counts it.
std::size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer puts its own allocator in place of malloc, whose statistics would then miss
  // these allocations.
  return __sanitizer_get_current_allocated_bytes();
#else
  return ::mallinfo2().uordblks;
#endif
}

TEST(LogRing, PaysForTheLinesItHoldsNotForItsCapacity) {
  // The ring is created on the heap after this reading, so the object itself counts towards the
  // limit as well as its lines.
  const std::size_t before = heap_in_use();
  auto ring = std::make_unique<LogBuffer>();
  for (int i = 0; i < 10; ++i) ring->write("a short line\n");
  const std::size_t used = heap_in_use() - before;
  EXPECT_LT(used, 8u * 1024) << "an almost empty ring must not reserve room for every line up front";
  ASSERT_EQ(ring->size(), 10u);
}

TEST(LogRing, KeepsItsBytesBoundedByDroppingTheOldestAndCuttingHugeLines) {
  auto clock = std::make_shared<FakeClock>();
  constexpr std::size_t kBudget = 1000;
  LogBuffer ring(LogBuffer::kCapacity, [clock] { return (*clock)(); }, kBudget);
  for (int i = 0; i < 30; ++i) ring.write(fmt::format("line {:02} {}\n", i, std::string(90, 'x')));
  EXPECT_LE(ring.bytes(), kBudget);
  auto lines = ring.snapshot();
  ASSERT_EQ(lines.size(), 10u) << "ten 98-byte lines fit in 1000 bytes";
  EXPECT_NE(lines.front().find(" line 20 "), std::string::npos) << lines.front();
  EXPECT_NE(lines.back().find(" line 29 "), std::string::npos) << lines.back();

  // A line longer than half the budget is cut (never inside a character) and evicts what it must.
  ring.write(std::string(499, 'y') + "\xc3\xa9" + std::string(2000, 'z'));
  // Half the budget is 500 bytes, and the two-byte character starts at offset 499, so the cut
  // moves back to 499. The note gives the original size, 499 + 2 + 2000 = 2501.
  EXPECT_LE(ring.bytes(), kBudget);
  lines = ring.snapshot();
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.back().ends_with(" " + std::string(499, 'y') + "\u2026 (2501 bytes)")) << lines.back();
  // Only as many old lines go as the cut line needs, so the newest of them is still in front of
  // it.
  EXPECT_NE(lines[lines.size() - 2].find(" line 29 "), std::string::npos);
}

// The snapshot of a ring filled with the worst text there is (every byte a control character,
// which JSON writes as six) still makes one message the server's connection accepts.
TEST(LogRing, AFullSnapshotAlwaysFitsInOneMessage) {
  LogBuffer ring;
  const std::string worst(LogBuffer::kMaxLineBytes, '\x01');
  // Fills the ring to its line capacity first, so the long lines that follow have to push out a
  // great many short ones to stay within the byte budget.
  for (int i = 0; i < 4000; ++i) ring.write("\x02\n");
  // Three times the budget: kept whole, it would take 72 MiB as JSON.
  for (std::size_t i = 0; i < 3 * LogBuffer::kMaxBytes / worst.size(); ++i) ring.write(worst);
  EXPECT_LE(ring.bytes(), LogBuffer::kMaxBytes);
  const AgentMessage response =
      agent_msg::RemoteDesktopLogsResponse{"dev", "r", ring.snapshot(), Envelope::now()};
  // Ties the ring's byte budget to the connection's default message limit: raising the one or
  // lowering the other can break this.
  EXPECT_LT(encode_agent_message(response).size(), WsOptions{}.max_message_size);
}

// A carriage return goes only together with the newline after it, so the one at the very end of
// the last write stays. Empty text and empty lines are not stored and take no time from the clock,
// as the unbroken run of microseconds shows.
TEST(LogRing, SplitsAnEventIntoLinesAndCleansThem) {
  auto clock = std::make_shared<FakeClock>();
  LogBuffer ring(LogBuffer::kCapacity, [clock] { return (*clock)(); });
  ring.write("");
  ring.write("prefix a\r\nb\n\nc");
  ring.write("bad \xff\xfe end\r");
  const auto lines = ring.snapshot();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "2025-03-01T10:15:00.123457+00:00 prefix a");
  EXPECT_EQ(lines[1], "2025-03-01T10:15:00.123458+00:00 b");
  EXPECT_EQ(lines[2], "2025-03-01T10:15:00.123459+00:00 c");
  EXPECT_EQ(lines[3], "2025-03-01T10:15:00.123460+00:00 bad \xef\xbf\xbd\xef\xbf\xbd end\r");
}

TEST(LogRing, SnapshotSinceExcludesEntriesAtOrBeforeIt) {
  auto clock = std::make_shared<FakeClock>();
  LogBuffer ring(LogBuffer::kCapacity, [clock] { return (*clock)(); });
  EXPECT_TRUE(ring.snapshot(wire::Timestamp{}).empty());
  // Read before the write, this is exactly the time that "one" will get, so a snapshot since then
  // returns only "two" and "three".
  const wire::Timestamp first = clock->now;
  ring.write("one\ntwo\nthree");
  EXPECT_EQ(ring.snapshot(first).size(), 2u);
  EXPECT_EQ(ring.snapshot(wire::Timestamp{first.secs - 1, 0}).size(), 3u);
  EXPECT_TRUE(ring.snapshot(wire::Timestamp{first.secs + 1, 0}).empty());
}

// The fraction has no digits, three, six or nine, whichever is the fewest that loses nothing:
// 120,000,000 ns gives .120. Event lines differ in that they always print six.
TEST(LogRing, SnapshotTimesUseTheShortestExactFraction) {
  const std::pair<uint32_t, std::string> cases[] = {{0, "2025-03-01T10:15:00+00:00"},
                                                    {120'000'000, "2025-03-01T10:15:00.120+00:00"},
                                                    {123'457'000, "2025-03-01T10:15:00.123457+00:00"},
                                                    {123'457'001, "2025-03-01T10:15:00.123457001+00:00"}};
  for (const auto& [nanos, text] : cases) {
    EXPECT_EQ(format_snapshot_time(wire::Timestamp::from_civil(2025, 3, 1, 10, 15, 0, nanos)), text);
  }
}

TEST(LogRing, EventLineComesBackWithBothTimes) {
  auto clock = std::make_shared<FakeClock>();
  LogBuffer ring(LogBuffer::kCapacity, [clock] { return (*clock)(); });
  // A span of length 0 over this array stands for an event without fields.
  const Field none[1] = {};
  ring.write(format_line(LineParts{kEventTime, Level::Info, "jorv_agent::run", "jorv-agent starting",
                                   std::span<const Field>(none, 0)},
                         true, false));
  // The first time is when the ring stored the line, the second is the event's own; the line's
  // newline is gone.
  EXPECT_EQ(ring.snapshot(),
            std::vector<std::string>{
                "2025-03-01T10:15:00.123457+00:00 2025-03-01T10:15:00.123401Z  INFO jorv_agent::run: jorv-agent starting"});
}

// Four events are logged and two arrive: the default filter drops the first debug event, and the
// last one comes after the sink was removed.
TEST(LogSink, CapturesFilteredEventsWithTheirTarget) {
  std::mutex mu;
  std::vector<std::string> captured;
  set_test_sink([&](Level, std::string_view, std::string_view line) {
    std::lock_guard lock(mu);
    captured.emplace_back(line);
  });
  info("jorv_agent::run", "hello", {kv("n", 1)});
  debug("jorv_agent::run", "hidden by the default filter");
  set_filter_for_tests(*Filter::parse("jorv_agent::run=debug"));
  debug("jorv_agent::run", "shown", {kv("s", "x")});
  // The filter is shared by every logging call in the process, so leaving it changed would let
  // debug events through in later tests.
  set_filter_for_tests(*Filter::parse(kDefaultFilter));
  set_test_sink({});
  info("jorv_agent::run", "after removal");
  ASSERT_EQ(captured.size(), 2u);
  // The sink gets the line with its target and without the trailing newline.
  EXPECT_TRUE(captured[0].ends_with(" INFO jorv_agent::run: hello n=1")) << captured[0];
  EXPECT_TRUE(captured[1].ends_with("DEBUG jorv_agent::run: shown s=\"x\"")) << captured[1];
}

}  // namespace
}  // namespace jorv::log
