// What reaches the log ring: server and helper text inside an event's fields, or whole formatted
// events. Any bytes, in any pieces, keep the ring within its line count and byte budget, every
// line it holds non-empty, one line and valid UTF-8, and a long field is cut to its bound.

#include <string>
#include <vector>

#include "agent/logging/logbuf.h"
#include "agent/logging/logging.h"
#include "fuzz/fuzz_support.h"

using namespace jorv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // The first two bytes choose a small ring, so eviction by count and by bytes both happen.
  const std::size_t capacity = 1 + data[0] % 16;
  const std::size_t max_bytes = 64 + std::size_t{data[1]} * 16;
  LogBuffer ring(capacity, [] { return wire::Timestamp{1'772'352'900, 0}; }, max_bytes);
  const auto pieces = fuzz::split_at_nul(fuzz::as_text(data + 2, size - 2));

  for (const std::string& piece : pieces) {
    ring.write(piece);
    const std::vector<log::Field> fields = {log::kv("text", piece), log::raw("debug", piece)};
    for (const log::Field& f : fields)
      fuzz::require(f.value.size() <= log::kMaxFieldBytes + 32, "a field is not cut", f.value.substr(0, 64));
    ring.write(log::format_line(log::LineParts{wire::Timestamp{1, 0}, log::Level::Info, "jorv_agent::run", "m", fields},
                                true, false));
    fuzz::require(ring.size() <= capacity, "more lines than the ring holds");
    fuzz::require(ring.bytes() <= max_bytes, "more bytes than the ring's budget");
  }
  const std::string prefix = "2026-03-01T08:15:00+00:00 ";
  for (const std::string& entry : ring.snapshot()) {
    fuzz::require(entry.starts_with(prefix) && entry.size() > prefix.size(), "an empty line or a wrong time", entry);
    fuzz::require(entry.find('\n') == std::string::npos, "a line holds a line break", entry);
    fuzz::require(wire::is_valid_utf8(entry), "a line is not UTF-8", entry);
  }
  return 0;
}
