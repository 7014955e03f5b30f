// The relay's JPEG pictures (baseline, 4:4:4, the standard tables scaled by quality) and the media
// loader: opening at run time, its errors, and which processes map the libraries.

#include "agent/media/jpeg_encoder.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <array>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "agent/process/child.h"
#include "platform/gstreamer_library.h"
#include "platform/unicode_text.h"
#include "platform/zip_library.h"
#include "tests/agent/support/temp_dir.h"

namespace jorv::media {
namespace {

// ITU-T T.81 Annex K, tables K.1 and K.2, in natural (row-major) order.
constexpr std::array<int, 64> kLuminance = {
    16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,  14, 13, 16, 24, 40,  57,
    69, 56, 14, 17, 22,  29,  51,  87,  80, 62, 18, 22, 37,  56,  68,  109, 103, 77, 24, 35, 55, 64,
    81, 104, 113, 92, 49, 64, 78,  87,  103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
constexpr std::array<int, 64> kChrominance = {
    17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99, 24, 26, 56, 99, 99, 99,
    99, 99, 47, 66, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};
// Position in natural order of each entry in zig-zag order, as DQT segments store them.
constexpr std::array<int, 64> kZigZag = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                         12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                         35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                         58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// Integer arithmetic throughout, because the results must match the encoder's exactly. For the
// entry 16, quality 30 gives factor 166 and 2706 / 100 = 27, and quality 80 gives factor 40 and
// 690 / 100 = 6. The clamp keeps every divisor nonzero and within one byte. `quality` must be at
// least 1, as it is a divisor below 50.
std::array<int, 64> scaled(const std::array<int, 64>& table, int quality) {
  const int factor = quality < 50 ? 5000 / quality : 200 - 2 * quality;
  std::array<int, 64> out{};
  for (int i = 0; i < 64; ++i) out[i] = std::clamp((table[i] * factor + 50) / 100, 1, 255);
  return out;
}

// Filled by parse_header(). Both flags stay false when neither frame type is met, and a table
// never defined stays all zeros, which no scaled table can equal.
struct JpegHeader {
  bool baseline = false;     // SOF0
  bool progressive = false;  // SOF2
  int width = 0, height = 0;
  std::vector<std::pair<int, int>> components;  // id, sampling byte
  std::array<std::array<int, 64>, 4> tables{};  // natural order, by table id
};

// Walks the segments from just after the start-of-image marker up to the scan, collecting frame
// and table data on the way. Other segments are skipped by their length.
JpegHeader parse_header(std::span<const uint8_t> j) {
  JpegHeader h;
  EXPECT_GE(j.size(), 4U);
  EXPECT_EQ(j[0], 0xFF);
  EXPECT_EQ(j[1], 0xD8);
  std::size_t i = 2;
  while (i + 4 <= j.size() && j[i] == 0xFF) {
    const int marker = j[i + 1];
    // Big-endian, and it counts its own two bytes but not the two of the marker. The payload is
    // therefore len - 2 bytes, and the next segment starts 2 + len further on.
    const std::size_t len = (std::size_t{j[i + 2]} << 8) | j[i + 3];
    const uint8_t* seg = j.data() + i + 4;
    if (marker == 0xDB) {
      // One segment may hold several tables, each an id byte and 64 entries. A length of 132
      // leaves 130 bytes, so the loop runs for p = 0 and p = 65.
      for (std::size_t p = 0; p + 65 <= len - 2; p += 65) {
        const int id = seg[p] & 0x0F;
        EXPECT_EQ(seg[p] >> 4, 0) << "8-bit table";
        // Undoes the zig-zag order so that tables compare directly with the constants above: the
        // third stored entry, k = 2, lands at index 8, the start of the second row.
        for (int k = 0; k < 64; ++k) h.tables[id][kZigZag[k]] = seg[p + 1 + k];
      }
    } else if (marker == 0xC0 || marker == 0xC2) {
      h.baseline = marker == 0xC0;
      h.progressive = marker == 0xC2;
      // seg[0] is the sample precision and is skipped; height comes before width.
      h.height = (seg[1] << 8) | seg[2];
      h.width = (seg[3] << 8) | seg[4];
      // Each component takes three bytes. The third, the number of its quantization table, is not
      // kept.
      for (int c = 0; c < seg[5]; ++c) h.components.emplace_back(seg[6 + 3 * c], seg[7 + 3 * c]);
    } else if (marker == 0xDA) {
      // Compressed data follows the scan header and has no length to step over, so the walk ends
      // here.
      break;
    }
    i += 2 + len;
  }
  return h;
}

// Repeatable noise in all four channels, alpha included. The shift alters the pattern every 128
// bytes: at i = 128 the product's low byte is 0x80, and XOR with 1 makes it 0x81.
std::vector<uint8_t> test_picture(uint32_t w, uint32_t h) {
  std::vector<uint8_t> rgba(std::size_t{w} * h * 4);
  for (std::size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<uint8_t>((i * 37) ^ (i >> 7));
  return rgba;
}

TEST(JpegEncoder, WritesBaselineFourFourFourWithTheStandardTablesScaledByQuality) {
  auto encoder = JpegEncoder::create();
  ASSERT_TRUE(encoder) << encoder.error().full();
  const auto rgba = test_picture(67, 35);  // odd sizes: partial blocks on both axes
  // 30 takes the branch for qualities below 50, 50 leaves the tables unscaled, and 80 and 95 take
  // the other branch.
  for (int quality : {30, 50, 80, 95}) {
    auto jpeg = encoder->encode(rgba, 67, 35, quality);
    ASSERT_TRUE(jpeg) << jpeg.error().full();
    const JpegHeader h = parse_header(*jpeg);
    EXPECT_TRUE(h.baseline) << quality;
    EXPECT_FALSE(h.progressive) << quality;
    EXPECT_EQ(h.width, 67);
    EXPECT_EQ(h.height, 35);
    // A sampling byte of 0x11 means a factor of one on both axes. With all three components alike,
    // colour is stored at full resolution.
    EXPECT_EQ(h.components, (std::vector<std::pair<int, int>>{{1, 0x11}, {2, 0x11}, {3, 0x11}})) << quality;
    EXPECT_EQ(h.tables[0], scaled(kLuminance, quality)) << quality;
    EXPECT_EQ(h.tables[1], scaled(kChrominance, quality)) << quality;
  }
  // Checks the helper itself, so that a mistake in scaled() is not put down to the encoder.
  EXPECT_EQ(scaled(kLuminance, 50), kLuminance);  // the unscaled tables at 50
}

TEST(JpegEncoder, ReusesItsBufferAndRefusesShortInput) {
  auto encoder = JpegEncoder::create();
  ASSERT_TRUE(encoder);
  // The large picture goes first so that the small one fits in the buffer already there.
  const auto big = test_picture(640, 480);
  auto first = encoder->encode(big, 640, 480, 80);
  ASSERT_TRUE(first);
  const uint8_t* buffer = first->data();
  const auto small = test_picture(64, 48);
  auto second = encoder->encode(small, 64, 48, 80);
  ASSERT_TRUE(second);
  // The same address means that the second picture was written over the first, so a result must be
  // used or copied before the next encode.
  EXPECT_EQ(second->data(), buffer);
  // RGBA needs 64 * 48 * 4 = 12288 bytes. The size is checked up front and gives an error in place
  // of a read past the end.
  auto short_input = encoder->encode(std::span(small).first(100), 64, 48, 80);
  ASSERT_FALSE(short_input);
  EXPECT_EQ(short_input.error().full(), "a 64x48 picture needs 12288 bytes, got 100");
}

struct MissingApi {
  int (*tjDestroy)(void*) = nullptr;
  int (*no_such_function)(void) = nullptr;
};

TEST(MediaLoader, NamesTheMissingLibraryOrFunction) {
  const std::array<platform::runtime::Symbol<MissingApi>, 1> destroy = {
      JORV_RUNTIME_SYMBOL(MissingApi, tjDestroy, "tjDestroy")};
  auto missing_library = platform::runtime::load_library("Nothing", "libjorv-no-such-library.so.7", destroy);
  ASSERT_FALSE(missing_library);
  // Only the start is compared, because the text after it comes from the system's loader.
  EXPECT_EQ(missing_library.error().message().rfind(
                "opening library libjorv-no-such-library.so.7 (Nothing): libjorv-no-such-library.so.7: cannot "
                "open shared object file",
                0),
            0U)
      << missing_library.error().full();

  // The real function is listed first, so the error must single out the second entry and not just
  // report that the library failed.
  const std::array<platform::runtime::Symbol<MissingApi>, 2> with_missing = {
      JORV_RUNTIME_SYMBOL(MissingApi, tjDestroy, "tjDestroy"),
      JORV_RUNTIME_SYMBOL(MissingApi, no_such_function, "no_such_function")};
  auto missing_function = platform::runtime::load_library("TurboJPEG", "libturbojpeg.so.0", with_missing);
  ASSERT_FALSE(missing_function);
  EXPECT_EQ(missing_function.error().message().rfind(
                "library libturbojpeg.so.0 (TurboJPEG) has no function no_such_function: ", 0),
            0U)
      << missing_function.error().full();
}

// Reads through to the end of the stream without asking for the size first, as files under /proc
// report a size of zero.
std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The first of `names` that is part of a path mapped into `pid`, or "" for none.
std::string mapped_library(pid_t pid, const std::vector<std::string>& names) {
  const std::string maps = read_text("/proc/" + std::to_string(pid) + "/maps");
  // An empty map means that the process is gone or cannot be read. Without this check it would
  // pass for a process with nothing unwanted mapped.
  EXPECT_FALSE(maps.empty());
  for (const std::string& name : names) {
    // A plain substring match, so the short name "libgst" covers every library whose name begins
    // that way.
    if (maps.find(name) != std::string::npos) return name;
  }
  return "";
}

// The daemon and the desktop helper run for as long as the machine does: the media libraries,
// which only the remote helper needs, must never be mapped into them; nor ICU and libzip, which
// the file features open on first use; nor, where the C++ runtime is linked in, its shared copy,
// which would come only with one of those.
TEST(MediaLoader, LongLivedRolesOtherThanTheRemoteHelperNeverMapTheLibraries) {
  // These calls load the libraries into the test process itself, to prove below that the search
  // finds them when they are there.
  ASSERT_TRUE(platform::media::turbojpeg());
  ASSERT_TRUE(platform::unicode_lower("A"));
  ASSERT_TRUE(platform::libzip());
  std::vector<std::vector<std::string>> groups = {
      {"libturbojpeg", "libavcodec", "libavutil", "libswscale", "libgst"}, {"libicuuc", "libicudata"}, {"libzip"}};
  // Only with a linked-in runtime is the shared copy unexpected; otherwise the agent would map it
  // in the normal way.
  if (JORV_STATIC_CXX_RUNTIME) groups.push_back({"libstdc++.so"});
  std::vector<std::string> unwanted;
  for (const auto& group : groups) {
    // Only the first name of each group has to be mapped here, while all the names go on the
    // unwanted list.
    EXPECT_EQ(mapped_library(::getpid(), {group.front()}), group.front())
        << "the check must see a library that is mapped";
    unwanted.insert(unwanted.end(), group.begin(), group.end());
  }
  // Loaded separately because "libgst" is not the first name of its group, so the loop above does
  // not prove that it can be found.
  auto gstreamer = platform::media::gstreamer();
  ASSERT_TRUE(gstreamer) << gstreamer.error().full();
  EXPECT_NE(read_text("/proc/self/maps").find("libgstwebrtc-1.0"), std::string::npos)
      << "the check must see GStreamer when it is mapped";

  testing::TempDir dir;
  const std::string conf_dir = dir.file("conf");
  std::filesystem::create_directory(conf_dir);
  // Folder and file are open to the owner alone, as the configuration holds a device token.
  std::filesystem::permissions(conf_dir, std::filesystem::perms::owner_all);
  const std::string config = conf_dir + "/agent.toml";
  // A server nobody listens on: `run` keeps reconnecting for as long as it lives.
  std::ofstream(config) << "server_url = \"http://127.0.0.1:9\"\ndevice_id = \"dev-1\"\n"
                           "device_token = \"tok-secret\"\nagent_version = \"0.1.0\"\n";
  std::filesystem::permissions(config, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  struct Role {
    const char* name;
    std::vector<std::string> args;
  };
  const Role roles[] = {{"run", {"run", "--config", config}}, {"macos-desktop-helper", {"macos-desktop-helper"}}};
  for (const auto& role : roles) {
    process::SpawnOptions options;
    options.stdout_mode = process::Stdio::Null;
    options.stderr_mode = process::Stdio::Null;
    // Keychain and socket live in the temporary folder, which keeps the children away from any
    // agent state already on the machine.
    options.env_set = {{"JORV_KEYCHAIN_DIR", dir.file("keychain")},
                       {"JORV_MACOS_HELPER_SOCKET", dir.file("helper.sock")},
                       {"JORV_STANDIN_DISPLAYS", "640x480"}};
    auto child = process::spawn(JORV_AGENT_BINARY, role.args, options);
    ASSERT_TRUE(child) << child.error().full();
    // Long enough to be through its start-up and serving.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    // An empty inner value means that the child has not exited. This has to hold before the maps
    // are read, since a role that failed at start-up would prove nothing.
    auto still_running = child->try_wait();
    ASSERT_TRUE(still_running);
    EXPECT_FALSE(*still_running) << role.name << " ended early";
    EXPECT_EQ(mapped_library(child->pid(), unwanted), "") << role.name;
    (void)child->kill(SIGKILL);
    (void)child->wait();
  }
}

}  // namespace
}  // namespace jorv::media
