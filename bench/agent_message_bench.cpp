// Writing and reading the two heaviest reports: an inventory with 500 installed applications and
// 200 services, and a video chunk carrying 256 KiB of base64. RapidJSON parses and writes the
// same texts in the same run (a DOM parse and a compact write, no mapping to records), and the
// closing note gives each of our times as a multiple of RapidJSON's.

#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "shared/agent_message.h"

namespace {

using namespace jorv;

// The labels in note() spell out these three sizes by hand, so a change here needs the same change
// there.
constexpr std::size_t kApps = 500;
constexpr std::size_t kServices = 200;
// Counts base64 characters, not decoded bytes: 262,144 characters stand for 196,608 bytes, and as
// a multiple of four they need no padding.
constexpr std::size_t kVideoBase64Bytes = 256 * 1024;

// A fixed time instead of the clock keeps the encoded texts identical from run to run, so their
// sizes and timings can be compared.
wire::Timestamp at() { return wire::Timestamp::from_civil(2026, 3, 1, 8, 15, 0, 250'000'000); }

AgentMessage make_inventory() {
  agent_msg::Inventory inv;
  inv.device_id = "5f0c6a4e-3b1d-4b8e-9a55-0d6f2b7c9e11";
  inv.hardware = HardwareSnapshot{.hostname = "studio.local", .os = OsFamily::Macos, .os_version = "14.4.1",
                                  .agent_version = "0.1.0", .captured_at = at(),
                                  .cpu = {.model = "Apple M2 Max", .physical_cores = 12, .logical_cores = 12, .base_ghz = 3.49f},
                                  .memory = {.total_bytes = 68'719'476'736, .available_bytes = 21'474'836'480},
                                  .disks = {}, .nics = {}, .displays = {}, .bios = {}, .battery = {}, .usb_devices = {}};
  for (int i = 0; i < 3; ++i)
    inv.hardware.disks.push_back({.device = "disk" + std::to_string(i) + "s1", .model = {}, .kind = DiskKind::Unknown,
                                  .total_bytes = 994'662'584'320, .available_bytes = 512'110'190'592,
                                  .file_system = "apfs", .mount_point = i == 0 ? "/" : "/Volumes/Data" + std::to_string(i)});
  for (int i = 0; i < 4; ++i)
    inv.hardware.nics.push_back({.name = "en" + std::to_string(i), .mac_address = "3c:22:fb:00:11:2" + std::to_string(i),
                                 .ip_addresses = {"192.168.1." + std::to_string(20 + i), "fe80::1c2b:3a4d:5e6f:7a8b"},
                                 .is_up = true});
  inv.software = SoftwareSnapshot{.hostname = "studio.local", .os = OsFamily::Macos, .os_version = "14.4.1",
                                  .agent_version = "0.1.0", .captured_at = at(), .installed_apps = {}};
  // Versions vary with the index but stay reproducible: i = 10 gives 10 % 7 = 3 and 10 % 13 = 10,
  // so "3.10.2 1.0". The pair of numbers repeats after 91 entries.
  for (std::size_t i = 0; i < kApps; ++i)
    inv.software.installed_apps.push_back({.name = "package-" + std::to_string(i),
                                           .version = std::to_string(i % 7) + "." + std::to_string(i % 13) + ".2 1.0",
                                           .publisher = "Homebrew", .install_date = {}, .install_location = {}});
  ServiceSnapshot services{.hostname = "studio.local", .os = OsFamily::Macos, .os_version = "14.4.1",
                           .agent_version = "0.1.0", .captured_at = at(), .services = {}};
  // Indexes divisible by three are stopped, 67 of the 200, and even ones start manually. The
  // quotation marks inside the description must be escaped in JSON, so writing and reading both go
  // through their escape handling here.
  for (std::size_t i = 0; i < kServices; ++i)
    services.services.push_back({.name = "com.example.daemon" + std::to_string(i),
                                 .display_name = "Example daemon " + std::to_string(i),
                                 .status = i % 3 ? ServiceStatus::Running : ServiceStatus::Stopped,
                                 .start_type = i % 2 ? ServiceStartType::Automatic : ServiceStartType::Manual,
                                 .description = "Keeps the example \"service\" number " + std::to_string(i) + " alive"});
  inv.services = std::move(services);
  inv.scheduled_tasks = ScheduledTaskSnapshot{.hostname = "studio.local", .os = OsFamily::Macos,
                                              .os_version = "14.4.1", .agent_version = "0.1.0",
                                              .captured_at = at(), .tasks = {}};
  inv.envelope = Envelope{at()};
  return inv;
}

// Fills the chunk with pseudo-random base64 characters from a fixed seed, so the payload is varied
// but the same in every run. None of these characters has to be escaped in JSON, which makes this
// text one long plain string, unlike the inventory with its many small fields.
AgentMessage make_video_chunk() {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string data(kVideoBase64Bytes, 'A');
  // The xorshift state must not start at zero: shifts and XORs would keep it there, and the whole
  // payload would be 'A'.
  uint32_t x = 2463534242u;
  for (char& c : data) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    // The remainder stays within 0 to 63, so the array's terminating null at index 64 is never
    // picked. The first round turns the seed into 723471715, whose remainder 35 selects 'j'.
    c = kAlphabet[x % 64];
  }
  return agent_msg::RemoteDesktopVideoChunk{.device_id = "5f0c6a4e-3b1d-4b8e-9a55-0d6f2b7c9e11",
                                            .session_id = "rd-7f3a", .width = 2560, .height = 1440,
                                            .codec = VideoCodec::H264Hardware, .is_keyframe = true,
                                            .data_base64 = std::move(data), .envelope = Envelope{at()}};
}

// One message in the three forms the benchmarks start from: the record for our writer, its encoded
// text for both parsers, and the DOM of that text for RapidJSON's writer.
struct Fixture {
  AgentMessage msg;
  std::string text;
  rapidjson::Document doc;
};

// Returns the inventory for 0 and the video chunk for any other value. The first call builds both
// messages, but a text and its DOM are made only when that fixture is first asked for. The
// benchmarks call this before their loops, so the preparation is not timed. Filling the text takes
// no lock, which relies on the benchmarks running single-threaded.
Fixture& fixture(int which) {
  static Fixture inventory{make_inventory(), {}, {}};
  static Fixture video{make_video_chunk(), {}, {}};
  Fixture& f = which == 0 ? inventory : video;
  if (f.text.empty()) {
    f.text = encode_agent_message(f.msg);
    f.doc.Parse(f.text.data(), f.text.size());
  }
  return f;
}

// Starts from an empty string in each iteration, so allocating and growing the buffer is part of
// the time.
void Encode(benchmark::State& state) {
  Fixture& f = fixture(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::string out = encode_agent_message(f.msg);
    benchmark::DoNotOptimize(out.data());
  }
  // All five benchmarks count the length of our encoded text per iteration, so their throughput
  // figures share one base.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.text.size()));
}

// The same into a buffer kept between messages: the codec's own cost, without the growth of a
// fresh buffer from 128 bytes that every caller pays.
void EncodeWarmBuffer(benchmark::State& state) {
  Fixture& f = fixture(static_cast<int>(state.range(0)));
  std::string out;
  for (auto _ : state) {
    // Clearing keeps the capacity in the usual string implementations, so the growth is paid in
    // the first iteration and later ones reuse the buffer.
    out.clear();
    serialize_agent_message(out, f.msg);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.text.size()));
}

void Decode(benchmark::State& state) {
  Fixture& f = fixture(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto msg = decode_agent_message(f.text);
    // A run marked as failed is left out of the times in ReportRuns, and the closing note then
    // shows 0.00x for it.
    if (!msg) state.SkipWithError(msg.error().text().c_str());
    benchmark::DoNotOptimize(msg);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.text.size()));
}

// Walks the DOM prepared in the fixture, so no parsing is timed. The buffer is new in each
// iteration, as in Encode; the closing note divides the kept-buffer time by this same fresh-buffer
// time.
void RapidJsonWrite(benchmark::State& state) {
  Fixture& f = fixture(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    f.doc.Accept(writer);
    benchmark::DoNotOptimize(buffer.GetString());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.text.size()));
}

void RapidJsonParse(benchmark::State& state) {
  Fixture& f = fixture(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // A new document per iteration puts building and freeing the DOM into the time.
    rapidjson::Document doc;
    doc.Parse(f.text.data(), f.text.size());
    if (doc.HasParseError()) state.SkipWithError("rapidjson parse error");
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.text.size()));
}

// The argument name becomes part of the run's name, as in "Encode/video:0". note() looks the times
// up by exactly these names, so renaming a function or the argument here breaks the lookup.
BENCHMARK(Encode)->ArgName("video")->Arg(0)->Arg(1);
BENCHMARK(EncodeWarmBuffer)->ArgName("video")->Arg(0)->Arg(1);
BENCHMARK(RapidJsonWrite)->ArgName("video")->Arg(0)->Arg(1);
BENCHMARK(Decode)->ArgName("video")->Arg(0)->Arg(1);
BENCHMARK(RapidJsonParse)->ArgName("video")->Arg(0)->Arg(1);

// Console output as usual, plus the times kept for the closing note.
class NoteReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs)
      if (!r.error_occurred && r.run_type == Run::RT_Iteration) times_[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void note() const {
    std::printf("\nOurs against RapidJSON on the same texts (times as a multiple of RapidJSON's):\n");
    for (const char* which : {"video:0", "video:1"}) {
      const std::string label = std::string(which) == "video:0" ? "inventory (500 apps, 200 services)"
                                                                 : "video chunk (256 KiB base64)";
      // Index 6 of "video:1" is the digit, so which[6] - '0' gives the fixture number 1. If a
      // filter left this fixture's benchmarks out, the call prepares its text now, just for the
      // size.
      std::printf("  %-36s text %7zu bytes: write %.2fx (%.2fx into a kept buffer), read %.2fx\n", label.c_str(),
                  fixture(which[6] - '0').text.size(), ratio("Encode/", "RapidJsonWrite/", which),
                  ratio("EncodeWarmBuffer/", "RapidJsonWrite/", which), ratio("Decode/", "RapidJsonParse/", which));
    }
  }

 private:
  // Above 1 means ours took longer: 300 against 200 gives 1.5. Zero stands for no comparison, when
  // either run is missing or failed, or the divisor is zero.
  double ratio(const std::string& ours, const std::string& theirs, const std::string& arg) const {
    auto a = times_.find(ours + arg);
    auto b = times_.find(theirs + arg);
    if (a == times_.end() || b == times_.end() || b->second == 0) return 0;
    return a->second / b->second;
  }
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  // Takes the library's own flags out of argv, so whatever the next check still finds is unknown
  // and ends the program with 1 before anything runs.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  NoteReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Has to follow the run, because ReportRuns collects the times while the benchmarks execute.
  reporter.note();
  benchmark::Shutdown();
  return 0;
}
