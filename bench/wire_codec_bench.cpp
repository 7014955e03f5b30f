// Throughput of the wire codec on a mix of realistic messages, measured in the same run as
// RapidJSON's DOM parse and write of the same texts (the reference, at its best: SIMD on, UTF-8
// checked, full-precision numbers, NUL-terminated input; see wire_codec_rapidjson.h), plus base64
// both ways on 1 MiB and the writing of a message that carries a 1 MiB string.
//
// Every figure is the median of repetitions run in random interleaving, so that a load that
// comes and goes on the machine touches both sides alike. The summary at the end prints, for
// decoding and encoding, each kind against the reference, the mix by bytes (one of each kind,
// where the two large kinds weigh most) and the mix by message count (each kind weighs the
// same: the geometric mean of the kinds' ratios), against the goals: decoding and encoding the
// mix at least as fast as RapidJSON, the 1 MiB string written at over 2 GB/s, base64 over
// 1 GB/s each way.
//
// The kinds below are shaped like the real messages (a welcome, a run_script, an input batch, a
// file chunk with 64 KiB of base64, an inventory) so the figures do not move when those change.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "bench/wire_codec_rapidjson.h"
#include "shared/wire/base64.h"
#include "shared/wire/tagged.h"

namespace bench_msg {

using jorv::wire::field;
using jorv::wire::Timestamp;

// wire_fields() ties each JSON key to a member, and the codec works from that list. The two
// optional fields are marked to be left out when absent, so a STUN entry can be written with its
// urls alone.
struct IceServer {
  std::vector<std::string> urls;
  std::optional<std::string> username;
  std::optional<std::string> credential;
  static constexpr std::string_view wire_name = "IceServer";
  static constexpr auto wire_fields() {
    return std::tuple{field("urls", &IceServer::urls), field("username", &IceServer::username).omit_when_absent(),
                      field("credential", &IceServer::credential).omit_when_absent().redacted()};
  }
  bool operator==(const IceServer&) const = default;
};

// A missing ts falls back on Timestamp::now. The samples always set it, so their texts do not
// depend on when the benchmark runs.
struct Envelope {
  Timestamp ts;
  static constexpr std::string_view wire_name = "Envelope";
  static constexpr auto wire_fields() { return std::tuple{field("ts", &Envelope::ts).defaulted(&Timestamp::now)}; }
  bool operator==(const Envelope&) const = default;
};

// wire_tag is the value that selects this struct among the alternatives of Message; the key it
// stands under is given by TaggedInfo below. The samples fill these structs by position, so the
// order of the members matters as well.
struct Welcome {
  std::string device_id;
  uint32_t heartbeat_interval_secs = 0;
  std::vector<IceServer> ice_servers;
  bool ad_hoc = false;
  static constexpr std::string_view wire_name = "Welcome";
  static constexpr std::string_view wire_tag = "welcome";
  static constexpr auto wire_fields() {
    return std::tuple{field("device_id", &Welcome::device_id),
                      field("heartbeat_interval_secs", &Welcome::heartbeat_interval_secs),
                      field("ice_servers", &Welcome::ice_servers).defaulted(), field("ad_hoc", &Welcome::ad_hoc).defaulted()};
  }
  bool operator==(const Welcome&) const = default;
};

// The last three fields are marked as defaulted. The sample's weight is in script, a long string
// with many characters that JSON must escape.
struct RunScript {
  std::string step_id;
  std::string interpreter;
  std::string script;
  uint32_t timeout_secs = 0;
  std::vector<std::string> args;
  bool run_as_user = false;
  bool detached = false;
  static constexpr std::string_view wire_name = "RunScript";
  static constexpr std::string_view wire_tag = "run_script";
  static constexpr auto wire_fields() {
    return std::tuple{field("step_id", &RunScript::step_id),         field("interpreter", &RunScript::interpreter),
                      field("script", &RunScript::script),           field("timeout_secs", &RunScript::timeout_secs),
                      field("args", &RunScript::args).defaulted(),   field("run_as_user", &RunScript::run_as_user).defaulted(),
                      field("detached", &RunScript::detached).defaulted()};
  }
  bool operator==(const RunScript&) const = default;
};

namespace event {
// The three input events form a tagged union of their own, nested inside InputBatch, so each array
// element needs its own choice of kind.
struct PointerMove {
  int32_t x = 0, y = 0;
  static constexpr std::string_view wire_name = "PointerMove";
  static constexpr std::string_view wire_tag = "pointer_move";
  static constexpr auto wire_fields() { return std::tuple{field("x", &PointerMove::x), field("y", &PointerMove::y)}; }
  bool operator==(const PointerMove&) const = default;
};
struct Wheel {
  int32_t dx = 0, dy = 0;
  static constexpr std::string_view wire_name = "Wheel";
  static constexpr std::string_view wire_tag = "wheel";
  static constexpr auto wire_fields() { return std::tuple{field("dx", &Wheel::dx), field("dy", &Wheel::dy)}; }
  bool operator==(const Wheel&) const = default;
};
struct InputText {
  std::string text;
  static constexpr std::string_view wire_name = "InputText";
  static constexpr std::string_view wire_tag = "input_text";
  static constexpr auto wire_fields() { return std::tuple{field("text", &InputText::text).redacted()}; }
  bool operator==(const InputText&) const = default;
};
}  // namespace event
using InputEvent = std::variant<event::PointerMove, event::Wheel, event::InputText>;

// Many small tagged objects in one array: this kind is dominated by keys, tags and short integers,
// not by string copying.
struct InputBatch {
  std::string session_id;
  std::vector<InputEvent> events;
  static constexpr std::string_view wire_name = "InputBatch";
  static constexpr std::string_view wire_tag = "input_batch";
  static constexpr auto wire_fields() {
    return std::tuple{field("session_id", &InputBatch::session_id), field("events", &InputBatch::events)};
  }
  bool operator==(const InputBatch&) const = default;
};

// Nearly all of the text is data_base64, so this kind mostly measures how fast one long string
// without escapes is handled.
struct FileChunk {
  std::string device_id;
  std::string session_id;
  std::string transfer_id;
  uint32_t seq = 0;
  std::string data_base64;
  Envelope envelope;
  static constexpr std::string_view wire_name = "FileChunk";
  static constexpr std::string_view wire_tag = "file_download_chunk";
  static constexpr auto wire_fields() {
    return std::tuple{field("device_id", &FileChunk::device_id),     field("session_id", &FileChunk::session_id),
                      field("transfer_id", &FileChunk::transfer_id), field("seq", &FileChunk::seq),
                      field("data_base64", &FileChunk::data_base64), field("envelope", &FileChunk::envelope).defaulted()};
  }
  bool operator==(const FileChunk&) const = default;
};

// Unlike those of IceServer, these optional fields are not marked omit_when_absent. The sample
// leaves some of them empty so that absent values are measured too.
struct App {
  std::string name;
  std::optional<std::string> version;
  std::optional<std::string> bundle_id;
  std::string path;
  std::optional<Timestamp> installed_at;
  uint64_t size_bytes = 0;
  static constexpr std::string_view wire_name = "InstalledApp";
  static constexpr auto wire_fields() {
    return std::tuple{field("name", &App::name),          field("version", &App::version),
                      field("bundle_id", &App::bundle_id), field("path", &App::path),
                      field("installed_at", &App::installed_at), field("size_bytes", &App::size_bytes)};
  }
  bool operator==(const App&) const = default;
};

// used_pct is the only floating-point field in the mix, so the two sample disks are what brings
// fractional numbers into the figures.
struct Disk {
  std::string name;
  std::string mount_point;
  uint64_t total_bytes = 0;
  uint64_t free_bytes = 0;
  float used_pct = 0;
  static constexpr std::string_view wire_name = "DiskInfo";
  static constexpr auto wire_fields() {
    return std::tuple{field("name", &Disk::name), field("mount_point", &Disk::mount_point),
                      field("total_bytes", &Disk::total_bytes), field("free_bytes", &Disk::free_bytes),
                      field("used_pct", &Disk::used_pct)};
  }
  bool operator==(const Disk&) const = default;
};

// The sample holds 300 apps, which makes this the kind with many objects, repeated keys, mixed
// strings and large integers.
struct Inventory {
  std::string device_id;
  std::string hostname;
  std::string os_version;
  Timestamp captured_at;
  std::vector<Disk> disks;
  std::vector<App> apps;
  Envelope envelope;
  static constexpr std::string_view wire_name = "Inventory";
  static constexpr std::string_view wire_tag = "inventory";
  static constexpr auto wire_fields() {
    return std::tuple{field("device_id", &Inventory::device_id),   field("hostname", &Inventory::hostname),
                      field("os_version", &Inventory::os_version), field("captured_at", &Inventory::captured_at),
                      field("disks", &Inventory::disks),           field("apps", &Inventory::apps),
                      field("envelope", &Inventory::envelope).defaulted()};
  }
  bool operator==(const Inventory&) const = default;
};

// An alternative of Message that samples() does not contain. Only BM_EncodeOneMiBString uses it,
// so it has no weight in the mix.
struct Blob {
  std::string data;
  static constexpr std::string_view wire_name = "Blob";
  static constexpr std::string_view wire_tag = "blob";
  static constexpr auto wire_fields() { return std::tuple{field("data", &Blob::data)}; }
  bool operator==(const Blob&) const = default;
};

using Message = std::variant<Welcome, RunScript, InputBatch, FileChunk, Inventory, Blob>;

}  // namespace bench_msg

namespace jorv::wire {
// These specialisations name the key that carries the tag. They must come before the first use of
// the codec on the variant, since a template cannot be specialised after it has been instantiated.
template <>
struct TaggedInfo<bench_msg::InputEvent> {
  static constexpr std::string_view name = "InputEvent";
  static constexpr std::string_view tag_key = "kind";
};
// The outer message is told apart by "type" and the inner events by "kind", so the two levels of
// tags use different keys.
template <>
struct TaggedInfo<bench_msg::Message> {
  static constexpr std::string_view name = "ServerMessage";
  static constexpr std::string_view tag_key = "type";
};
}  // namespace jorv::wire

namespace {

using namespace bench_msg;
using jorv::wire::Timestamp;

constexpr std::size_t kMiB = 1 << 20;

// A xorshift generator with a fixed seed: the same bytes on every run, so text sizes and figures
// stay comparable. The seed must not be zero, because the three steps would then yield zero for
// ever.
std::string pseudo_random_bytes(std::size_t n) {
  std::string s(n, '\0');
  uint64_t x = 0x9e3779b97f4a7c15ull;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  return s;
}

struct Sample {
  std::string name;
  std::string text;
  bool operator==(const Sample&) const = default;
};

// The mix, written by the codec itself so every text is exactly what a peer sends.
const std::vector<Sample>& samples() {
  // Built on the first call, which happens during static initialisation, when each_sample
  // registers the benchmarks. The position in this list is the benchmark argument, from 0 for
  // welcome to 4 for inventory, and print_summary uses the same positions to find names and sizes.
  static const std::vector<Sample> all = [] {
    // A fixed moment instead of the current time, so that the texts are the same on every run.
    const Timestamp at = Timestamp::from_civil(2026, 3, 1, 8, 15, 0, 120'000'000);
    std::vector<Sample> out;

    Welcome w{"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", 30, {}, false};
    // One server without credentials and one with both, so the optional fields are measured absent
    // as well as present.
    w.ice_servers.push_back({{"stun:stun.example.net:3478"}, std::nullopt, std::nullopt});
    w.ice_servers.push_back({{"turn:turn.example.net:3478?transport=udp", "turns:turn.example.net:5349?transport=tcp"},
                             "1767225600:device", "Zm9vYmFyYmF6cXV4"});
    out.push_back({"welcome", jorv::wire::encode_tagged(Message(w))});

    RunScript r{"step-7f3a", "/bin/zsh", "", 600, {"--verbose", "--no-color"}, false, false};
    // Each round adds two quotes, two line breaks and a tab, so the 20 rounds put 100 characters
    // into the script that have to be escaped in JSON.
    for (int i = 0; i < 20; ++i)
      r.script += "echo \"step " + std::to_string(i) + ": $(date -u +%Y-%m-%dT%H:%M:%SZ)\"\n\tsoftwareupdate --list 2>&1 | tail -n 5\n";
    out.push_back({"run_script", jorv::wire::encode_tagged(Message(r))});

    InputBatch b{"rd-1a2b3c", {}};
    for (int i = 0; i < 40; ++i) {
      // The test for 9 has to come first, since 9 also leaves 4 when divided by 5. The 40 events
      // come out as 4 texts, 4 wheels and 32 moves; i = 3 gives a move to 649, 394. The check mark
      // in the text adds a character outside ASCII.
      if (i % 10 == 9) b.events.push_back(event::InputText{"typed text ✓"});
      else if (i % 5 == 4) b.events.push_back(event::Wheel{0, -120});
      else b.events.push_back(event::PointerMove{640 + i * 3, 400 - i * 2});
    }
    out.push_back({"input_batch", jorv::wire::encode_tagged(Message(b))});

    // 48 KiB is 49152 bytes, a multiple of 3, so the base64 is exactly 49152 / 3 * 4 = 65536
    // characters with no padding.
    FileChunk f{"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", "fs-42", "9b8a7c6d-5e4f-3a2b-1c0d-e9f8a7b6c5d4", 17,
                jorv::wire::base64_encode(pseudo_random_bytes(48 * 1024)), {at}};
    out.push_back({"file_chunk_64k", jorv::wire::encode_tagged(Message(f))});

    Inventory inv{"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", "studio-mac.local", "14.4.1", at, {}, {}, {at}};
    // The byte counts of both disks are too large for 32 bits, and the second mount point has a
    // letter outside ASCII.
    inv.disks.push_back({"disk3s1", "/", 994662584320ull, 612345678901ull, 38.43f});
    inv.disks.push_back({"disk5s2", "/Volumes/Backup É", 2000398934016ull, 1500000000000ull, 25.01f});
    for (int i = 0; i < 300; ++i) {
      App a;
      a.name = "Application Number " + std::to_string(i);
      // Every third app has no version, 100 of the 300. For i = 20 the text is "3.6.1 (build
      // 1020)": 20 % 17 is 3 and 20 % 7 is 6.
      if (i % 3) a.version = std::to_string(i % 17) + "." + std::to_string(i % 7) + ".1 (build " + std::to_string(1000 + i) + ")";
      a.bundle_id = "com.example.vendor" + std::to_string(i % 23) + ".app" + std::to_string(i);
      a.path = "/Applications/Application Number " + std::to_string(i) + ".app";
      // Every fourth app has no installation time, 75 in all; the others lie 86400 seconds, one
      // day, apart for each step of i.
      if (i % 4) a.installed_at = Timestamp{1700000000 + i * 86400, 0};
      a.size_bytes = 1000000ull * static_cast<uint64_t>(i + 1);
      inv.apps.push_back(std::move(a));
    }
    out.push_back({"inventory", jorv::wire::encode_tagged(Message(inv))});
    return out;
  }();
  return all;
}

// The size of one pass over the mix. It is summed anew on each call, so the benchmarks call it
// after their timed loops.
std::size_t mix_bytes() {
  std::size_t n = 0;
  for (const auto& s : samples()) n += s.text.size();
  return n;
}

// ---------------------------------------------------------------------------------------------

void BM_Decode(benchmark::State& state) {
  const auto& s = samples()[static_cast<std::size_t>(state.range(0))];
  state.SetLabel(s.name);
  for (auto _ : state) {
    auto m = jorv::wire::decode_tagged<Message>(s.text);
    if (!m) state.SkipWithError(m.error().text().c_str());
    benchmark::DoNotOptimize(m);
  }
  // This yields the bytes_per_second counter, the one figure SummaryReporter keeps; a benchmark
  // without it would be missing from the summary.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.text.size()));
}

// The buffered reader alone (a tree first, then the kind), which the direct reader falls back on.
void BM_DecodeBuffered(benchmark::State& state) {
  // Takes the same texts by the same index as BM_Decode, so the summary can divide the two rates
  // kind by kind.
  const auto& s = samples()[static_cast<std::size_t>(state.range(0))];
  state.SetLabel(s.name);
  for (auto _ : state) {
    auto m = jorv::wire::decode_tagged_buffered<Message>(s.text);
    if (!m) state.SkipWithError(m.error().text().c_str());
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.text.size()));
}

void BM_RapidJsonParse(benchmark::State& state) {
  const auto& s = samples()[static_cast<std::size_t>(state.range(0))];
  state.SetLabel(s.name);
  for (auto _ : state) {
    if (!rapidjson_reference::parse(s.text)) state.SkipWithError("rapidjson parse error");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.text.size()));
}

void BM_Encode(benchmark::State& state) {
  const auto& s = samples()[static_cast<std::size_t>(state.range(0))];
  state.SetLabel(s.name);
  // Decoded once, outside the timing. The result is dereferenced without a check, which relies on
  // the codec reading back the texts it wrote in samples().
  const Message m = *jorv::wire::decode_tagged<Message>(s.text);
  for (auto _ : state) {
    std::string out = jorv::wire::encode_tagged(m);
    benchmark::DoNotOptimize(out);
  }
  // The sample's length is counted here and in BM_RapidJsonWrite alike, not the length each writer
  // produces, so the ratio of the two rates is purely a ratio of times.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.text.size()));
}

void BM_RapidJsonWrite(benchmark::State& state) {
  const auto& s = samples()[static_cast<std::size_t>(state.range(0))];
  state.SetLabel(s.name);
  // The document is parsed before the loop and kept, so that only the writing is timed.
  const auto d = rapidjson_reference::parse_kept(s.text);
  for (auto _ : state) {
    std::size_t n = rapidjson_reference::write(*d);
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.text.size()));
}

// One iteration handles all five samples, so the long texts take most of the time. That is the
// weighting by bytes; the weighting by count is worked out in print_summary from the separate
// kinds.
void BM_DecodeMix(benchmark::State& state) {
  for (auto _ : state)
    for (const auto& s : samples()) {
      auto m = jorv::wire::decode_tagged<Message>(s.text);
      benchmark::DoNotOptimize(m);
    }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * mix_bytes()));
}

void BM_RapidJsonParseMix(benchmark::State& state) {
  for (auto _ : state)
    for (const auto& s : samples()) {
      // A failed parse is not reported here; BM_RapidJsonParse checks the same texts and does
      // report it.
      bool ok = rapidjson_reference::parse(s.text);
      benchmark::DoNotOptimize(ok);
    }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * mix_bytes()));
}

void BM_EncodeMix(benchmark::State& state) {
  // All messages are decoded up front, so the loop times nothing but encoding.
  std::vector<Message> messages;
  for (const auto& s : samples()) messages.push_back(*jorv::wire::decode_tagged<Message>(s.text));
  for (auto _ : state)
    for (const auto& m : messages) {
      std::string out = jorv::wire::encode_tagged(m);
      benchmark::DoNotOptimize(out);
    }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * mix_bytes()));
}

void BM_RapidJsonWriteMix(benchmark::State& state) {
  // The kept documents live in this vector until the benchmark ends, since the loop writes from
  // them again and again.
  std::vector<rapidjson_reference::DocumentPtr> docs;
  for (const auto& s : samples()) docs.push_back(rapidjson_reference::parse_kept(s.text));
  for (auto _ : state)
    for (const auto& d : docs) {
      std::size_t n = rapidjson_reference::write(*d);
      benchmark::DoNotOptimize(n);
    }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * mix_bytes()));
}

void BM_EncodeOneMiBString(benchmark::State& state) {
  // Base64 turns 3 bytes into 4 characters, so 786432 bytes give a string of exactly 1048576
  // characters.
  const Message m = Blob{jorv::wire::base64_encode(pseudo_random_bytes(3 * kMiB / 4))};
  for (auto _ : state) {
    std::string out = jorv::wire::encode_tagged(m);
    benchmark::DoNotOptimize(out);
  }
  // Counts the string alone; the few bytes of tag and key around it are left out.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMiB));
}

void BM_Base64Encode(benchmark::State& state) {
  const std::string bytes = pseudo_random_bytes(kMiB);
  for (auto _ : state) {
    std::string out = jorv::wire::base64_encode(bytes);
    benchmark::DoNotOptimize(out);
  }
  // Counts the raw bytes going in, not the longer text coming out: 1 MiB becomes 1398104
  // characters.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMiB));
}

void BM_Base64Decode(benchmark::State& state) {
  const std::string text = jorv::wire::base64_encode(pseudo_random_bytes(kMiB));
  for (auto _ : state) {
    auto out = jorv::wire::base64_decode(text);
    benchmark::DoNotOptimize(out);
  }
  // Counts the decoded bytes, as the encoder's figure does, so both directions are measured
  // against the same 1 MiB.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMiB));
}

// Registers one run per sample. It is called while the static BENCHMARK objects are being built,
// before main, which works because samples() creates its list on demand.
void each_sample(benchmark::internal::Benchmark* b) {
  for (std::size_t i = 0; i < samples().size(); ++i) b->Arg(static_cast<int64_t>(i));
}

// The argument becomes part of the name, as in "BM_Decode/0". print_summary puts the same names
// together from strings, so renaming a benchmark means changing them there too.
BENCHMARK(BM_Decode)->Apply(each_sample);
BENCHMARK(BM_DecodeBuffered)->Apply(each_sample);
BENCHMARK(BM_RapidJsonParse)->Apply(each_sample);
BENCHMARK(BM_Encode)->Apply(each_sample);
BENCHMARK(BM_RapidJsonWrite)->Apply(each_sample);
BENCHMARK(BM_DecodeMix);
BENCHMARK(BM_RapidJsonParseMix);
BENCHMARK(BM_EncodeMix);
BENCHMARK(BM_RapidJsonWriteMix);
BENCHMARK(BM_EncodeOneMiBString);
BENCHMARK(BM_Base64Encode);
BENCHMARK(BM_Base64Decode);

// Keeps the median bytes-per-second figure of every benchmark for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  // Keyed by the run's name without the aggregate's suffix, so a median is found under
  // "BM_Decode/0" and not "BM_Decode/0_median".
  std::map<std::string, double> rates;
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      // Runs that carry no throughput counter are passed over, so their names never get into
      // rates.
      auto it = r.counters.find("bytes_per_second");
      if (it == r.counters.end()) continue;
      // Without repetitions there is no median: the one run stands for it.
      if ((r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") || r.repetitions <= 1)
        rates[r.run_name.str()] = it->second.value;
    }
  }
};

void print_summary(const std::map<std::string, double>& rates) {
  // A name that was not measured gives 0, and the lines below are left out for it. A filtered run
  // therefore prints a partial summary without dividing by zero.
  auto rate = [&](const std::string& name) {
    auto it = rates.find(name);
    return it == rates.end() ? 0.0 : it->second;
  };
  auto verdict = [](double r) { return r >= 1.0 ? "met" : "missed"; };
  // One line per kind and the two mixes, for decoding or encoding.
  auto table = [&](const char* what, const std::string& ours, const std::string& ref, const std::string& ours_mix,
                   const std::string& ref_mix) {
    std::printf("\n%s (goal: at least RapidJSON)      ours MB/s  msgs/s   RapidJSON MB/s  msgs/s    ratio\n", what);
    // Summing logarithms gives the geometric mean, which treats gains and losses alike: ratios of
    // 2.0 and 0.5 come out at 1.00, where the plain average would be 1.25.
    double log_sum = 0;
    int kinds = 0;
    for (std::size_t i = 0; i < samples().size(); ++i) {
      const std::string arg = "/" + std::to_string(i);
      const double a = rate(ours + arg), b = rate(ref + arg);
      // A kind lacking either side is skipped and not counted, so the mean covers just the kinds
      // that were measured.
      if (a <= 0 || b <= 0) continue;
      // Bytes per second divided by the text's size gives messages per second: 100 MB/s on a text
      // of 500 bytes is 200000.
      const double bytes = static_cast<double>(samples()[i].text.size());
      std::printf("  %-32s %9.1f %8.0f %14.1f %8.0f %8.2f\n", samples()[i].name.c_str(), a / 1e6, a / bytes, b / 1e6,
                  b / bytes, a / b);
      log_sum += std::log(a / b);
      ++kinds;
    }
    const double a = rate(ours_mix), b = rate(ref_mix);
    if (a > 0 && b > 0) {
      // This is the inverse of the mix's size; multiplied by a rate it gives passes per second,
      // and by n messages per second. At 1 GB/s, a mix of 200000 bytes would be 5000 passes, or
      // 25000 messages with five kinds.
      const double mixes_per_sec = 1.0 / static_cast<double>(mix_bytes());
      const auto n = static_cast<double>(samples().size());
      std::printf("  %-32s %9.1f %8.0f %14.1f %8.0f %8.2f  %s\n", "mix by bytes (one of each kind)", a / 1e6,
                  a * mixes_per_sec * n, b / 1e6, b * mixes_per_sec * n, a / b, verdict(a / b));
    }
    if (kinds > 0) {
      // Dividing by the number of kinds before exp() takes the root that the geometric mean needs;
      // without it the figure would be the product of the ratios.
      const double g = std::exp(log_sum / kinds);
      std::printf("  %-32s %60.2f  %s\n", "mix by message count (geo. mean)", g, verdict(g));
    }
  };
  // For goals in absolute speed. GB here means 1e9 bytes, and the goal must be exceeded, not just
  // reached, whereas verdict accepts a ratio of exactly 1.
  auto absolute = [&](const char* what, const std::string& name, double goal) {
    const double a = rate(name);
    if (a > 0) std::printf("  %-34s %8.2f GB/s  (goal %.1f GB/s: %s)\n", what, a / 1e9, goal, a / 1e9 > goal ? "met" : "missed");
  };
  std::printf("\nSummary: medians; codec against RapidJSON's DOM on the same texts in the same run (ratio above 1: the codec is faster)\n");
  table("Decoding", "BM_Decode", "BM_RapidJsonParse", "BM_DecodeMix", "BM_RapidJsonParseMix");
  table("Encoding", "BM_Encode", "BM_RapidJsonWrite", "BM_EncodeMix", "BM_RapidJsonWriteMix");
  std::printf("\nDirect reader against the buffered one it falls back on\n");
  for (std::size_t i = 0; i < samples().size(); ++i) {
    const std::string arg = "/" + std::to_string(i);
    // Both rates come from our own codec, so this shows what the direct reader gains: above 1 it
    // is the faster one. It has no goal attached.
    const double a = rate("BM_Decode" + arg), b = rate("BM_DecodeBuffered" + arg);
    if (a > 0 && b > 0) std::printf("  %-32s %9.1f MB/s vs %9.1f MB/s  ratio %.2f\n", samples()[i].name.c_str(), a / 1e6, b / 1e6, a / b);
  }
  std::printf("\nOther goals\n");
  absolute("write message with 1 MiB string", "BM_EncodeOneMiBString", 2.0);
  absolute("base64 encode 1 MiB", "BM_Base64Encode", 1.0);
  absolute("base64 decode 1 MiB", "BM_Base64Decode", 1.0);
}

}  // namespace

// Unless the command line says otherwise: 10 repetitions of 0.1 s each, interleaved at random,
// reported as their aggregates.
int main(int argc, char** argv) {
  // A copy of the argument pointers that can grow; the defaults are added at its end.
  std::vector<char*> args(argv, argv + argc);
  // Compares only the start of each argument, so "--benchmark_min_time=2" counts as given whatever
  // its value.
  auto given = [&](std::string_view flag) {
    for (int i = 1; i < argc; ++i)
      if (std::string_view(argv[i]).starts_with(flag)) return true;
    return false;
  };
  // Kept as named strings because Initialize wants pointers to writable characters, and args goes
  // on pointing into them. They must outlive its use.
  std::string repetitions = "--benchmark_repetitions=10", min_time = "--benchmark_min_time=0.1",
              interleave = "--benchmark_enable_random_interleaving=true",
              aggregates = "--benchmark_report_aggregates_only=true";
  if (!given("--benchmark_repetitions")) args.push_back(repetitions.data());
  if (!given("--benchmark_min_time")) args.push_back(min_time.data());
  if (!given("--benchmark_enable_random_interleaving")) args.push_back(interleave.data());
  if (!given("--benchmark_report_aggregates_only")) args.push_back(aggregates.data());
  int count = static_cast<int>(args.size());
  // Initialize removes the flags it knows from args and lowers count, so whatever is left for the
  // next check is a mistake on the command line.
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Printed after all runs have ended: with random interleaving, the medians exist only once the
  // repetitions are complete.
  print_summary(reporter.rates);
  benchmark::Shutdown();
  return 0;
}
