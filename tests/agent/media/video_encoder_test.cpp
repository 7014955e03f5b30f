// The video encoder: its pure rules as tables, then real libx264, VP9 and AV1 through the loaded
// FFmpeg, and catalogues of our own for builds with other encoders.

#include "agent/media/video_encoder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>

#include "tests/agent/support/temp_dir.h"

// libx265 3.5 frees neither its frame filters nor a few per-encoder tables when an encoder is
// closed; the leak checker of sanitizer builds would fail every test that opens one.
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\n"; }

namespace jorv::media {
namespace {

using namespace std::chrono_literals;

// Encode and capture size are the same, so nothing is scaled unless a test reopens the encoder at
// another size.
EncoderConfig config_of(VideoCodec codec, uint32_t w, uint32_t h, uint32_t fps = 30) {
  return {codec, w, h, w, h, fps, default_bitrate_kbps(codec, w, h)};
}

// A gradient that moves with `n`, so every frame differs.
std::vector<uint8_t> picture(uint32_t w, uint32_t h, uint32_t n) {
  std::vector<uint8_t> rgba(std::size_t{w} * h * 4);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = &rgba[(std::size_t{y} * w + x) * 4];
      // The casts wrap at 256. From one n to the next red moves by 1 and green by 2, while blue
      // stays as it is.
      p[0] = static_cast<uint8_t>(x * 3 + n);
      p[1] = static_cast<uint8_t>(y * 5 + n * 2);
      p[2] = static_cast<uint8_t>(x + y);
      p[3] = 255;
    }
  }
  return rgba;
}

// The NAL unit types of an Annex-B packet, in order.
std::vector<int> nal_types(const std::vector<uint8_t>& data) {
  std::vector<int> types;
  // The bound keeps the type byte at i + 3 inside the data. A four-byte start code, 0 0 0 1, is
  // found through its last three bytes, so both lengths work.
  for (std::size_t i = 0; i + 3 < data.size(); ++i) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
      // In H.264 the type is the low five bits of the byte after the start code: 0x67 gives 7 and
      // 0x65 gives 5. H.265 places its type elsewhere, so this helper fits H.264 streams only.
      types.push_back(data[i + 3] & 0x1F);
      // Together with the loop's own step this lands on the type byte, past the start code.
      i += 2;
    }
  }
  return types;
}

TEST(VideoEncoderRules, FitEncodeSize) {
  struct Case {
    uint32_t tw, th, cw, ch;
    EncodeSize expected;
  };
  // A target with a side of 0 sets no limit, even if the other side is given: 1281x0 leaves
  // 1921x1081 at its own size. The picture is never enlarged, both sides are cut down to even
  // numbers and neither goes below 2. For 641x481 the factor is 641 / 1921, which gives 641 x
  // 360.7 and so 640x360. With an unknown capture size of 0x0 the target itself is used.
  const Case cases[] = {
      {1280, 720, 2560, 1600, {1152, 720}}, {0, 0, 2560, 1600, {2560, 1600}}, {3000, 3000, 1920, 1080, {1920, 1080}},
      {1280, 720, 0, 0, {1280, 720}},       {1280, 720, 1, 1, {2, 2}},         {1281, 0, 1921, 1081, {1920, 1080}},
      {641, 481, 1921, 1081, {640, 360}},   {0, 0, 0, 0, {2, 2}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fit_encode_size(c.tw, c.th, c.cw, c.ch), c.expected) << c.tw << "x" << c.th << " " << c.cw << "x" << c.ch;
  }
}

TEST(VideoEncoderRules, DefaultBitrateBySizeAndCodec) {
  struct Case {
    VideoCodec codec;
    uint32_t w, h, kbps;
  };
  // For H.264 and H.265 the rate steps with the picture size: one row fewer than 1920x1080 halves
  // the software rate from 4000 to 2000. VP9 and AV1 have one rate each, the same for 2x2 as for
  // 3840x2160.
  const Case cases[] = {
      {VideoCodec::H264Software, 1920, 1080, 4000}, {VideoCodec::H264Software, 1920, 1079, 2000},
      {VideoCodec::H264Hardware, 2560, 1440, 2500}, {VideoCodec::H264Hardware, 1280, 720, 1500},
      {VideoCodec::H265Hardware, 1920, 1080, 1500}, {VideoCodec::H265Hardware, 640, 480, 1000},
      {VideoCodec::Vp9, 3840, 2160, 2500},          {VideoCodec::Vp9, 2, 2, 2500},
      {VideoCodec::Av1, 3840, 2160, 1200},          {VideoCodec::Av1, 2, 2, 1200},
  };
  for (const auto& c : cases) EXPECT_EQ(default_bitrate_kbps(c.codec, c.w, c.h), c.kbps) << c.w << "x" << c.h;
}

TEST(VideoEncoderRules, ConfigDebugTextNamesEveryField) {
  EXPECT_EQ(encoder_config_debug({VideoCodec::H264Software, 1280, 720, 2560, 1440, 30, 2000}),
            "EncoderConfig { codec: H264Software, width: 1280, height: 720, capture_width: 2560, capture_height: 1440, "
            "fps: 30, bitrate_kbps: 2000 }");
  // The numbers all differ, so two swapped fields would show in the text.
  EXPECT_EQ(encoder_config_debug({VideoCodec::Av1, 2, 4, 6, 8, 1, 9}),
            "EncoderConfig { codec: Av1, width: 2, height: 4, capture_width: 6, capture_height: 8, fps: 1, "
            "bitrate_kbps: 9 }");
}

TEST(VideoEncoderRules, OptionsAreChosenByTheEncoderName) {
  // The part that libx264 and libx265 share. The comparison below is by sequence, so the order of
  // the options counts as well as their values. The key frame distance of 15 set here is what the
  // x264 test sees in its packets.
  const EncoderOptions x26x = {{"preset", "ultrafast"},   {"tune", "zerolatency"}, {"rc-lookahead", "0"},
                               {"sync-lookahead", "0"},   {"threads", "auto"},
                               {"x264-params", "repeat-headers=1:keyint=15:min-keyint=15:scenecut=0"}};
  EncoderOptions x264 = x26x;
  x264.emplace_back("profile", "baseline");
  EncoderOptions x265 = x26x;
  x265.emplace_back("x265-params", "keyint=15:min-keyint=15:bframes=0:cfr=1");
  struct Case {
    std::string_view name;
    VideoCodec codec;
    EncoderOptions expected;
  };
  // The name decides which set is used: a match on libx264 or libx265 adds to the common part, and
  // the hardware families each have their own. A name that fits none, such as hevc_videotoolbox,
  // gets an empty set and so the encoder's own defaults.
  const Case cases[] = {
      {"libx264", VideoCodec::H264Software, x264},
      {"libx265", VideoCodec::H264Software, x265},
      {"h264_nvenc", VideoCodec::H264Hardware, {{"preset", "p1"}, {"tune", "ull"}, {"rc", "cbr"}, {"zerolatency", "1"}}},
      {"hevc_qsv", VideoCodec::H265Hardware, {{"preset", "veryfast"}, {"low_delay_brc", "1"}}},
      {"h264_amf", VideoCodec::H264Hardware, {{"usage", "ultralowlatency"}, {"quality", "speed"}}},
      {"hevc_vaapi", VideoCodec::H265Hardware, {{"rc_mode", "CBR"}}},
      {"libvpx-vp9", VideoCodec::Vp9, {{"deadline", "realtime"}, {"cpu-used", "8"}, {"lag-in-frames", "0"}}},
      {"libaom-av1", VideoCodec::Av1, {{"cpu-used", "8"}, {"lag-in-frames", "0"}, {"usage", "realtime"}}},
      {"hevc_videotoolbox", VideoCodec::H265Hardware, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(encoder_options(c.name, c.codec), c.expected) << c.name;
}

TEST(VideoEncoderRules, ZeroDimensionsFailBeforeFfmpegIsAsked) {
  // One zero is in the encode size and one in the capture size, as both are checked. The message
  // gives all four numbers, so it shows which was wrong.
  const EncoderConfig configs[] = {{VideoCodec::H264Software, 0, 720, 1280, 720, 30, 2000},
                                   {VideoCodec::H264Software, 1280, 720, 1280, 0, 30, 2000}};
  for (const auto& config : configs) {
    auto encoder = open_encoder(config);
    ASSERT_FALSE(encoder);
    EXPECT_EQ(encoder.error().full(), fmt::format("invalid encoder dimensions: encode {}x{}, capture {}x{}",
                                                  config.width, config.height, config.capture_width,
                                                  config.capture_height));
  }
}

TEST(VideoEncoderRules, PaceFrameSleepsOutTheRestOfTheInterval) {
  // The interval has long passed, so the call has to return at once and must not make up for lost
  // time by sleeping.
  const auto late = std::chrono::steady_clock::now() - 1s;
  const auto t0 = std::chrono::steady_clock::now();
  pace_frame(late, 100ms);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 50ms);
  const auto start = std::chrono::steady_clock::now();
  pace_frame(start, 40ms);
  // Only a lower bound: a sleep may last longer on a busy machine, but it may not end early.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 40ms);
}

TEST(VideoEncoder, X264StartsWithAKeyFrameCarryingItsParameterSetsAndRepeatsOneEvery15Frames) {
  EXPECT_TRUE(encoder_available("libx264"));
  EXPECT_FALSE(encoder_available("no-such-encoder"));
  auto encoder = open_encoder(config_of(VideoCodec::H264Software, 64, 48));
  ASSERT_TRUE(encoder) << encoder.error().full();
  EXPECT_EQ(encoder->encoder_name(), "libx264");
  std::vector<int64_t> keyframes;
  std::vector<int64_t> pts;
  // 31 frames, so that the third key frame, number 30, is still among them.
  for (uint32_t n = 0; n < 31; ++n) {
    auto packets = encoder->encode_frame(picture(64, 48, n));
    ASSERT_TRUE(packets) << packets.error().full();
    // The encoder is set up without lookahead, so it holds no frame back. A viewer would otherwise
    // see each picture one or more frames late.
    ASSERT_EQ(packets->size(), 1U) << "one packet per frame at frame " << n;
    const EncodedPacket& p = packets->front();
    EXPECT_EQ(p.width, 64U);
    EXPECT_EQ(p.height, 48U);
    // The parameter sets travel inside the key frame's packet and not as a packet of their own. A
    // viewer who joins late can therefore start at any key frame.
    EXPECT_FALSE(p.is_config);
    pts.push_back(p.pts);
    if (p.is_keyframe) {
      keyframes.push_back(p.pts);
      const auto types = nal_types(p.data);
      // At least the two parameter sets and one slice. Other units may stand between them, so the
      // slice is searched for and not expected at a fixed place.
      ASSERT_GE(types.size(), 3U);
      EXPECT_EQ(types[0], 7) << "SPS first";
      EXPECT_EQ(types[1], 8) << "then PPS";
      EXPECT_NE(std::find(types.begin(), types.end(), 5), types.end()) << "an IDR slice";
    }
  }
  EXPECT_EQ(keyframes, (std::vector<int64_t>{0, 15, 30}));
  // Time stamps are plain frame numbers that start at 0.
  for (int64_t i = 0; i < 31; ++i) EXPECT_EQ(pts[i], i);
}

TEST(VideoEncoder, ReopenAndBitrateChangesKeepTheTimeStampsGoing) {
  auto encoder = open_encoder(config_of(VideoCodec::H264Software, 64, 48));
  ASSERT_TRUE(encoder);
  for (uint32_t n = 0; n < 3; ++n) ASSERT_TRUE(encoder->encode_frame(picture(64, 48, n)));

  // The current size (after rounding) changes nothing and does not flush: frames still go in.
  ASSERT_TRUE(encoder->reopen_encoder(65, 49));
  ASSERT_TRUE(encoder->set_bitrate(encoder->config().bitrate_kbps));
  auto same = encoder->encode_frame(picture(64, 48, 3));
  ASSERT_TRUE(same) << same.error().full();
  ASSERT_EQ(same->size(), 1U);
  EXPECT_EQ(same->front().pts, 3);

  ASSERT_TRUE(encoder->reopen_encoder(33, 25));
  EXPECT_EQ(encoder->config().width, 32U);
  EXPECT_EQ(encoder->config().height, 24U);
  // Only the encode size changes. Callers go on handing in pictures of the 64x48 capture size, and
  // the encoder scales them to 32x24.
  EXPECT_EQ(encoder->config().capture_width, 64U);
  auto resized = encoder->encode_frame(picture(64, 48, 4));
  ASSERT_TRUE(resized) << resized.error().full();
  ASSERT_EQ(resized->size(), 1U);
  // Reopening makes a new encoder, but the frame counter carries over. If it began again at 0, the
  // viewer would get time stamps that run backwards.
  EXPECT_EQ(resized->front().pts, 4);
  EXPECT_EQ(resized->front().width, 32U);

  // Refused before anything changes: the next call still finds a working encoder.
  auto zero = encoder->set_bitrate(0);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().full(), "bitrate must be > 0 kbps; got 0");
  ASSERT_TRUE(encoder->set_bitrate(900));
  EXPECT_EQ(encoder->config().bitrate_kbps, 900U);
  auto after = encoder->encode_frame(picture(64, 48, 5));
  ASSERT_TRUE(after) << after.error().full();
  ASSERT_EQ(after->size(), 1U);
  EXPECT_EQ(after->front().pts, 5);
  // Frames 0 to 5 went in across one change of size and one of bitrate, and each was counted once.
  EXPECT_EQ(encoder->frame_counter(), 6U);

  // 1 cut down to an even number would be 0, so the smallest side of 2 takes over.
  ASSERT_TRUE(encoder->reopen_encoder(1, 1));
  EXPECT_EQ(encoder->config().width, 2U);
  EXPECT_EQ(encoder->config().height, 2U);
}

TEST(VideoEncoder, AWrongSizedPictureIsRefusedWithoutAPacket) {
  auto encoder = open_encoder(config_of(VideoCodec::H264Software, 64, 48));
  ASSERT_TRUE(encoder);
  std::vector<uint8_t> short_by_one = picture(64, 48, 0);
  // 64 x 48 x 4 is 12288 bytes; one less has to be refused, or the copy would read past the end of
  // the picture.
  short_by_one.pop_back();
  auto refused = encoder->encode_frame(short_by_one);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().full(), "rgba frame size mismatch: got 12287 bytes, expected 12288 (64x48x4)");
  // A refused picture uses up no frame number, so the next good one is still frame 0 and the key
  // frame.
  EXPECT_EQ(encoder->frame_counter(), 0U);
  auto first = encoder->encode_frame(picture(64, 48, 0));
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 1U);
  EXPECT_TRUE(first->front().is_keyframe);
  EXPECT_EQ(first->front().pts, 0);
}

TEST(VideoEncoder, Vp9AndAv1GiveAPacketForTheFirstFrame) {
  // The hardware codecs are in the list too. Where no hardware encoder opens, H264Hardware falls
  // back to libx264, so the test does not need a graphics card.
  for (VideoCodec codec : {VideoCodec::Vp9, VideoCodec::Av1, VideoCodec::H265Hardware, VideoCodec::H264Hardware}) {
    const std::string name(video_codec_variant_name(codec));
    auto encoder = open_encoder(config_of(codec, 64, 48));
    ASSERT_TRUE(encoder) << name << ": " << encoder.error().full();
    auto packets = encoder->encode_frame(picture(64, 48, 0));
    ASSERT_TRUE(packets) << name << ": " << packets.error().full();
    // Only the presence of a packet is asked for, not exactly one, as the codecs may split their
    // output differently.
    ASSERT_FALSE(packets->empty()) << name;
    EXPECT_TRUE(packets->front().is_keyframe) << name;
    EXPECT_EQ(packets->front().pts, 0) << name;
  }
}

// Runs the ffmpeg tool on a raw stream and returns the decoded grey pictures, one per frame.
std::vector<std::vector<uint8_t>> decode_grey(const std::string& path, const char* format, uint32_t w, uint32_t h) {
  const std::string out = path + ".grey";
  const std::string command = fmt::format("ffmpeg -v error -y -f {} -i '{}' -f rawvideo -pix_fmt gray '{}'", format,
                                          path, out);
  // Any failure of the tool, even a missing one, gives an empty list, which the caller's check on
  // the number of frames then reports.
  if (std::system(command.c_str()) != 0) return {};
  std::ifstream in(out, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::vector<uint8_t>> frames;
  const std::size_t size = std::size_t{w} * h;
  // A last picture that is cut short is dropped, so each entry has exactly w * h bytes.
  for (std::size_t at = 0; at + size <= bytes.size(); at += size) frames.emplace_back(bytes.begin() + at, bytes.begin() + at + size);
  return frames;
}

TEST(VideoEncoder, AnOddWidthCaptureIsCopiedRowByRowWithoutShear) {
  // 2940 x 4 bytes is not a multiple of the frame's 32-byte row alignment.
  constexpr uint32_t w = 2940, h = 64, edge = 1000;
  // A row has 2940 x 4 = 11760 bytes, and the next multiple of 32 is 11776, so each frame row ends
  // in 16 bytes of padding. Copied as one block, each row would shift by 4 pixels against the one
  // before, 252 pixels by the last. A straight edge at column 1000, black to the left and white to
  // the right, makes such a slant visible.
  std::vector<uint8_t> rgba(std::size_t{w} * h * 4, 0);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = edge; x < w; ++x) {
      uint8_t* p = &rgba[(std::size_t{y} * w + x) * 4];
      p[0] = p[1] = p[2] = p[3] = 255;
    }
  }
  EncoderConfig config = config_of(VideoCodec::H264Software, w, h);
  auto encoder = open_encoder(config);
  ASSERT_TRUE(encoder);
  auto packets = encoder->encode_frame(rgba);
  ASSERT_TRUE(packets);
  ASSERT_EQ(packets->size(), 1U);
  testing::TempDir dir;
  const std::string path = dir.file("wide.h264");
  {
    // The inner block closes the file, which writes out its buffer, before the ffmpeg tool reads
    // it.
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(packets->front().data.data()),
              static_cast<std::streamsize>(packets->front().data.size()));
  }
  auto frames = decode_grey(path, "h264", w, h);
  ASSERT_EQ(frames.size(), 1U);
  for (uint32_t y = 0; y < h; ++y) {
    // Looks 8 pixels to each side of the edge and allows a wide range of grey, as compression
    // blurs the edge itself. Each row is checked, since a slant grows from row to row.
    EXPECT_LT(frames[0][y * w + edge - 8], 60) << "row " << y;
    EXPECT_GT(frames[0][y * w + edge + 8], 190) << "row " << y;
  }
}

// A catalogue of the encoders a test names, opening the ones it maps through FFmpeg's own.
class ListedCatalogue final : public EncoderCatalogue {
 public:
  // Unset: hardware_encoder_names, as FFmpeg's catalogue lists them where hardware is worth trying.
  std::optional<std::vector<std::string>> hardware;
  // What has_encoder() answers from. A name that is missing here counts as not built in, even if
  // the real FFmpeg has it.
  std::set<std::string> names;
  std::map<CodecId, std::string> by_id;
  std::map<std::string, std::string> opens_as;  // listed name -> FFmpeg encoder that stands in
  std::set<std::string> failing;
  // Counts attempts, not successes. With 1 the first open works and each later one fails; the
  // default never fails any.
  std::size_t opens_before_failing = SIZE_MAX;
  // Mutable because open() is const in the interface and still has to keep its record.
  mutable std::vector<std::pair<std::string, EncoderOptions>> opened;

  std::vector<std::string> hardware_candidates(VideoCodec codec) const override {
    return hardware ? *hardware : hardware_encoder_names(codec);
  }
  bool has_encoder(std::string_view name) const override { return names.contains(std::string(name)); }
  std::optional<std::string> encoder_for(CodecId id) const override {
    auto it = by_id.find(id);
    return it == by_id.end() ? std::nullopt : std::optional(it->second);
  }
  Result<CodecContextPtr> open(std::string_view name, const EncoderConfig& config,
                               const EncoderOptions& options) const override {
    // Recorded before the failure check, so failed attempts are listed and counted too.
    opened.emplace_back(std::string(name), options);
    if (failing.contains(std::string(name)) || opened.size() > opens_before_failing) {
      return fail(Error("Generic error in an external library").context("opening encoder"));
    }
    auto it = opens_as.find(std::string(name));
    const std::string real = it == opens_as.end() ? std::string(name) : it->second;
    return (*ffmpeg_catalogue())->open(real, config, options);
  }
};

TEST(VideoEncoder, ABuildWithOnlyX264AndVideoToolboxPicksByNameThenByCodecId) {
  ListedCatalogue catalogue;
  catalogue.names = {"libx264", "h264_videotoolbox", "hevc_videotoolbox"};
  catalogue.by_id = {{CodecId::H264, "libx264"}, {CodecId::Hevc, "hevc_videotoolbox"}};
  catalogue.opens_as = {{"hevc_videotoolbox", "libx265"}};
  struct Case {
    VideoCodec codec;
    std::string opened;        // empty: the open fails
    std::string options_name;  // whose option set it got
    std::string error;
  };
  // H264Hardware goes straight to libx264: h264_videotoolbox is listed but is not among the
  // hardware names tried. H265Hardware looks for libx265 by name, does not find it and takes what
  // the codec id gives, hevc_videotoolbox, while the options remain those of libx265. VP9 and AV1
  // have neither a name nor an id here and fail.
  const Case cases[] = {
      {VideoCodec::H264Software, "libx264", "libx264", ""},
      {VideoCodec::H264Hardware, "libx264", "libx264", ""},
      {VideoCodec::H265Hardware, "hevc_videotoolbox", "libx265", ""},
      {VideoCodec::Vp9, "", "", "encoder libvpx-vp9 (id VP9) not available"},
      {VideoCodec::Av1, "", "", "encoder libaom-av1 (id AV1) not available"},
  };
  for (const auto& c : cases) {
    // The catalogue is shared by all cases, so the record of the one before has to go first.
    catalogue.opened.clear();
    auto encoder = open_encoder(config_of(c.codec, 64, 48), catalogue);
    const std::string name(video_codec_variant_name(c.codec));
    if (c.opened.empty()) {
      ASSERT_FALSE(encoder) << name;
      EXPECT_EQ(encoder.error().full(), c.error);
      // The error comes from the search alone; nothing was tried.
      EXPECT_TRUE(catalogue.opened.empty()) << name;
      continue;
    }
    ASSERT_TRUE(encoder) << name << ": " << encoder.error().full();
    EXPECT_EQ(encoder->encoder_name(), c.opened) << name;
    ASSERT_EQ(catalogue.opened.size(), 1U) << name;
    EXPECT_EQ(catalogue.opened[0].second, encoder_options(c.options_name, c.codec)) << name;
    EXPECT_TRUE(encoder->encode_frame(picture(64, 48, 0))) << name;
  }
}

TEST(VideoEncoder, HardwareThatCannotOpenGivesWayToTheNextAndThenToSoftware) {
  ListedCatalogue catalogue;
  // h264_missing is a candidate but not in names, so it is passed over without an attempt. That is
  // why three opens are expected and not four.
  catalogue.hardware = {"h264_nvenc", "h264_missing", "h264_qsv"};
  catalogue.names = {"h264_nvenc", "h264_qsv", "libx264"};
  catalogue.failing = {"h264_nvenc", "h264_qsv"};
  auto encoder = open_encoder(config_of(VideoCodec::H264Hardware, 64, 48), catalogue);
  ASSERT_TRUE(encoder) << encoder.error().full();
  EXPECT_EQ(encoder->encoder_name(), "libx264");
  ASSERT_EQ(catalogue.opened.size(), 3U);
  EXPECT_EQ(catalogue.opened[0].first, "h264_nvenc");
  EXPECT_EQ(catalogue.opened[0].second, encoder_options("h264_nvenc", VideoCodec::H264Hardware));
  EXPECT_EQ(catalogue.opened[1].first, "h264_qsv");
  EXPECT_EQ(catalogue.opened[1].second, encoder_options("h264_qsv", VideoCodec::H264Hardware));
  // The fallback gets the options of libx264 even though the codec asked for is a hardware one:
  // the options go by the encoder's name.
  EXPECT_EQ(catalogue.opened[2].second, encoder_options("libx264", VideoCodec::H264Hardware));

  // Nothing opens: the last failure is the answer.
  catalogue.failing.insert("libx264");
  auto none = open_encoder(config_of(VideoCodec::H264Hardware, 64, 48), catalogue);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().full(), "opening encoder: Generic error in an external library");
}

TEST(VideoEncoder, AFailedReopenKeepsTheOldFlushedEncoder) {
  ListedCatalogue catalogue;
  catalogue.names = {"libx264"};
  // The first open, which makes the encoder, works; the second, made by the reopen, fails.
  catalogue.opens_before_failing = 1;
  auto encoder = open_encoder(config_of(VideoCodec::H264Software, 64, 48), catalogue);
  ASSERT_TRUE(encoder);
  ASSERT_TRUE(encoder->encode_frame(picture(64, 48, 0)));
  auto reopened = encoder->reopen_encoder(32, 24);
  ASSERT_FALSE(reopened);
  EXPECT_EQ(reopened.error().full(), "opening encoder: Generic error in an external library");
  // The configuration changes only once a new encoder is open, so it still describes the old one.
  EXPECT_EQ(encoder->config().width, 64U);
  auto later = encoder->encode_frame(picture(64, 48, 1));
  ASSERT_FALSE(later);
  // The old encoder was flushed before the new one was tried, and a flushed FFmpeg encoder takes
  // no more frames and answers with end of file. A caller whose reopen failed therefore cannot
  // simply go on encoding.
  EXPECT_EQ(later.error().full(), "End of file");
}

}  // namespace
}  // namespace jorv::media
