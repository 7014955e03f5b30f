// The FFmpeg encoder wrapper and the encode-size, bitrate and pacing rules.

#include "agent/media/video_encoder.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "platform/ffmpeg_library.h"
#include "platform/video_encoders.h"

namespace jorv::media {
namespace {

using platform::media::Ffmpeg;
using platform::media::ffmpeg_error_text;

// x264's and x265's shared low-latency set; "sync-lookahead" is x264's alone and "x264-params"
// is ignored by x265: FFmpeg drops what an encoder does not know.
constexpr std::string_view kX26xKeyframeParams = "repeat-headers=1:keyint=15:min-keyint=15:scenecut=0";
// x265 does not read the x264 set above, so the fixed distance of 15 frames between key frames is
// given again here.
constexpr std::string_view kX265Params = "keyint=15:min-keyint=15:bframes=0:cfr=1";
// 2,073,600 pixels; `default_bitrate_kbps` compares the area, so a portrait 1080x1920 counts too.
constexpr uint32_t kFullHdPixels = 1920 * 1080;

Error ffmpeg_error(const Ffmpeg& api, int code) { return Error(ffmpeg_error_text(api, code)); }

AVCodecID av_codec_id(CodecId id) {
  switch (id) {
    case CodecId::H264: return AV_CODEC_ID_H264;
    case CodecId::Hevc: return AV_CODEC_ID_HEVC;
    case CodecId::Vp9: return AV_CODEC_ID_VP9;
    case CodecId::Av1: return AV_CODEC_ID_AV1;
  }
  return AV_CODEC_ID_NONE;
}

// 4:2:0 pictures store colour at half the width and height, so the encode sides are kept even:
// 1081 becomes 1080, and 0 or 1 becomes 2.
uint32_t even_at_least_two(uint32_t v) { return v <= 2 ? 2 : v & ~1U; }

// FFmpeg as the catalogue: its encoder list, and contexts opened through it.
class FfmpegCatalogue final : public EncoderCatalogue {
 public:
  explicit FfmpegCatalogue(const Ffmpeg& api) : api_(api) {}

  std::vector<std::string> hardware_candidates(VideoCodec codec) const override {
    if (!platform::hardware_video_encoders_worth_trying()) return {};
    return hardware_encoder_names(codec);
  }
  bool has_encoder(std::string_view name) const override {
    // Copied into a string because a string_view need not end in the zero byte the C function
    // expects.
    return api_.codec.avcodec_find_encoder_by_name(std::string(name).c_str()) != nullptr;
  }
  std::optional<std::string> encoder_for(CodecId id) const override {
    const AVCodec* codec = api_.codec.avcodec_find_encoder(av_codec_id(id));
    if (codec == nullptr) return std::nullopt;
    return std::string(codec->name);
  }
  // Sets up a context and opens it; the returned pointer owns it, and an early return frees it.
  // The fields have to be set before `avcodec_open2`, which reads them.
  Result<CodecContextPtr> open(std::string_view name, const EncoderConfig& config,
                               const EncoderOptions& options) const override {
    const AVCodec* codec = api_.codec.avcodec_find_encoder_by_name(std::string(name).c_str());
    if (codec == nullptr) return fail("encoder {} not available", name);
    CodecContextPtr context(api_.codec.avcodec_alloc_context3(codec));
    if (!context || context->codec_type != AVMEDIA_TYPE_VIDEO) {
      return fail(ffmpeg_error(api_, AVERROR_INVALIDDATA).context("opening video encoder"));
    }
    context->width = static_cast<int>(config.width);
    context->height = static_cast<int>(config.height);
    context->pix_fmt = AV_PIX_FMT_YUV420P;
    // One tick is one frame, which is why `encode_frame` can use its frame counter as the
    // timestamp.
    context->time_base = AVRational{1, static_cast<int>(config.fps)};
    context->framerate = AVRational{static_cast<int>(config.fps), 1};
    // Widened first: in 32 bits the product would overflow above 4,294,967 kbps.
    context->bit_rate = int64_t{config.bitrate_kbps} * 1000;
    // Asks for a key frame about every half second: 30 frames a second give 15. At 1 a second the
    // halving gives 0, raised to 1.
    context->gop_size = std::max<int>(1, static_cast<int>(config.fps / 2));
    // B-frames refer to later pictures, so the encoder would have to hold frames back.
    context->max_b_frames = 0;
    AVDictionary* dictionary = nullptr;
    for (const auto& [key, value] : options) api_.util.av_dict_set(&dictionary, key.c_str(), value.c_str(), 0);
    // FFmpeg takes the options it knows out of the dictionary and leaves the rest, so an unknown
    // one is no error; the remainder is freed on success and failure alike.
    const int opened = api_.codec.avcodec_open2(context.get(), nullptr, &dictionary);
    api_.util.av_dict_free(&dictionary);
    if (opened < 0) return fail(ffmpeg_error(api_, opened).context("opening encoder"));
    return context;
  }

 private:
  const Ffmpeg& api_;
};

struct FrameDeleter {
  const Ffmpeg* api;
  void operator()(AVFrame* frame) const { api->util.av_frame_free(&frame); }
};

}  // namespace

std::string_view video_codec_variant_name(VideoCodec codec) {
  constexpr std::array<std::string_view, 5> kNames = {"H264Software", "H264Hardware", "H265Hardware", "Vp9", "Av1"};
  // Indexed by the enumeration's value: the names must stay in its order, and a new codec needs an
  // entry here.
  return kNames[static_cast<std::size_t>(codec)];
}

std::string encoder_config_debug(const EncoderConfig& c) {
  return fmt::format(
      "EncoderConfig {{ codec: {}, width: {}, height: {}, capture_width: {}, capture_height: {}, fps: {}, "
      "bitrate_kbps: {} }}",
      video_codec_variant_name(c.codec), c.width, c.height, c.capture_width, c.capture_height, c.fps, c.bitrate_kbps);
}

std::string_view codec_id_name(CodecId id) {
  constexpr std::array<std::string_view, 4> kNames = {"H264", "HEVC", "VP9", "AV1"};
  return kNames[static_cast<std::size_t>(id)];
}

SoftwareEncoder software_encoder(VideoCodec codec) {
  switch (codec) {
    case VideoCodec::H264Software:
    case VideoCodec::H264Hardware: return {"libx264", CodecId::H264};
    case VideoCodec::H265Hardware: return {"libx265", CodecId::Hevc};
    case VideoCodec::Vp9: return {"libvpx-vp9", CodecId::Vp9};
    case VideoCodec::Av1: return {"libaom-av1", CodecId::Av1};
  }
  return {"libx264", CodecId::H264};
}

std::vector<std::string> hardware_encoder_names(VideoCodec codec) {
  switch (codec) {
    // The order is the order of trial in `open_encoder`: the first that opens is used.
    case VideoCodec::H264Hardware: return {"h264_nvenc", "h264_qsv", "h264_amf", "h264_vaapi"};
    case VideoCodec::H265Hardware: return {"hevc_nvenc", "hevc_qsv", "hevc_amf", "hevc_vaapi"};
    case VideoCodec::H264Software:
    case VideoCodec::Vp9:
    case VideoCodec::Av1: return {};
  }
  return {};
}

// Chooses by encoder name first, and by codec only for names no earlier test matched.
// `open_encoder` may pass the usual software name here while it opens a different encoder.
EncoderOptions encoder_options(std::string_view name, VideoCodec codec) {
  if (name == "libx264" || name == "libx265") {
    EncoderOptions options = {{"preset", "ultrafast"},    {"tune", "zerolatency"}, {"rc-lookahead", "0"},
                              {"sync-lookahead", "0"},    {"threads", "auto"},
                              {"x264-params", std::string(kX26xKeyframeParams)}};
    if (name == "libx264") {
      options.emplace_back("profile", "baseline");
    } else {
      options.emplace_back("x265-params", std::string(kX265Params));
    }
    return options;
  }
  // A part of the name is enough, so one rule serves both `h264_nvenc` and `hevc_nvenc`; the tests
  // for the other hardware families work the same way.
  if (name.find("nvenc") != std::string_view::npos) {
    return {{"preset", "p1"}, {"tune", "ull"}, {"rc", "cbr"}, {"zerolatency", "1"}};
  }
  if (name.find("qsv") != std::string_view::npos) return {{"preset", "veryfast"}, {"low_delay_brc", "1"}};
  if (name.find("amf") != std::string_view::npos) return {{"usage", "ultralowlatency"}, {"quality", "speed"}};
  if (name.find("vaapi") != std::string_view::npos) return {{"rc_mode", "CBR"}};
  // Without "lag-in-frames" 0 both hold back their first 25 or so frames: seconds of nothing at
  // low frame rates.
  if (codec == VideoCodec::Vp9) return {{"deadline", "realtime"}, {"cpu-used", "8"}, {"lag-in-frames", "0"}};
  if (codec == VideoCodec::Av1) return {{"cpu-used", "8"}, {"lag-in-frames", "0"}, {"usage", "realtime"}};
  return {};
}

void CodecContextDeleter::operator()(AVCodecContext* context) const {
  auto api = platform::media::ffmpeg();
  if (api && context != nullptr) (*api)->codec.avcodec_free_context(&context);
}

Result<const EncoderCatalogue*> ffmpeg_catalogue() {
  auto api = platform::media::ffmpeg();
  if (!api) return fail(std::move(api.error()));
  // Built on the first call that gets this far. A failed load returns above, so a later call asks
  // the loader again.
  static const FfmpegCatalogue catalogue(**api);
  return &catalogue;
}

bool encoder_available(std::string_view name) {
  auto catalogue = ffmpeg_catalogue();
  return catalogue && (*catalogue)->has_encoder(name);
}

Result<FfmpegEncoder> open_encoder(const EncoderConfig& config) {
  auto catalogue = ffmpeg_catalogue();
  if (!catalogue) return fail(std::move(catalogue.error()));
  return open_encoder(config, **catalogue);
}

// Collects the encoders to try, hardware before software, then opens them in turn and wraps the
// first that succeeds. The encoder keeps a pointer to `catalogue` for later reopening, so the
// catalogue must outlive it.
Result<FfmpegEncoder> open_encoder(const EncoderConfig& config, const EncoderCatalogue& catalogue) {
  if (config.width == 0 || config.height == 0 || config.capture_width == 0 || config.capture_height == 0) {
    return fail("invalid encoder dimensions: encode {}x{}, capture {}x{}", config.width, config.height,
                config.capture_width, config.capture_height);
  }
  auto api = platform::media::ffmpeg();
  if (!api) return fail(std::move(api.error()));
  // FFmpeg 5 needs no registration before its encoders are used. The one-time set-up quiets its
  // own log, which would otherwise write encoder statistics to the helper's standard error.
  static std::once_flag set_up;
  std::call_once(set_up, [&] { (*api)->util.av_log_set_level(AV_LOG_ERROR); });

  // Each attempt: the encoder to open and the name its options are chosen by.
  struct Attempt {
    std::string open_name;
    std::string options_name;
  };
  std::vector<Attempt> attempts;
  for (std::string& name : catalogue.hardware_candidates(config.codec)) {
    if (catalogue.has_encoder(name)) attempts.push_back({name, name});
  }
  const SoftwareEncoder software = software_encoder(config.codec);
  if (catalogue.has_encoder(software.name)) {
    attempts.push_back({std::string(software.name), std::string(software.name)});
  } else if (auto by_id = catalogue.encoder_for(software.id)) {
    // Another encoder for the same format stands in, with the options of the software encoder it
    // replaces; those it does not know are left unused.
    attempts.push_back({std::move(*by_id), std::string(software.name)});
  } else if (attempts.empty()) {
    // Only an error when no hardware encoder is listed either; otherwise the attempts go on
    // without a software one.
    return fail("encoder {} (id {}) not available", software.name, codec_id_name(software.id));
  }

  // A hardware encoder the system lists may still fail to open (no such device): the next one,
  // and finally the software one, get their turn.
  std::optional<Error> last_error;
  for (const Attempt& attempt : attempts) {
    auto context = catalogue.open(attempt.open_name, config, encoder_options(attempt.options_name, config.codec));
    if (!context) {
      last_error = std::move(context.error());
      continue;
    }
    FfmpegEncoder encoder;
    // Set first: `release` does nothing without it, so the early returns below would otherwise
    // leave the context and frames unfreed.
    encoder.api_ = *api;
    encoder.catalogue_ = &catalogue;
    encoder.context_ = context->release();
    encoder.config_ = config;
    encoder.encoder_name_ = attempt.open_name;
    encoder.packet_ = (*api)->codec.av_packet_alloc();
    encoder.output_ = (*api)->util.av_frame_alloc();
    if (encoder.packet_ == nullptr || encoder.output_ == nullptr) return fail(ffmpeg_error(**api, AVERROR(ENOMEM)));
    encoder.output_->format = AV_PIX_FMT_YUV420P;
    encoder.output_->width = static_cast<int>(config.width);
    encoder.output_->height = static_cast<int>(config.height);
    const int allocated = (*api)->util.av_frame_get_buffer(encoder.output_, 32);
    if (allocated < 0) return fail(ffmpeg_error(**api, allocated));
    encoder.output_->pts = 0;
    return encoder;
  }
  // Holds a value here: the list was not empty and each attempt ended in `continue`.
  return fail(std::move(*last_error));
}

// The assignment first releases what the target holds, so this relies on the members starting out
// null.
FfmpegEncoder::FfmpegEncoder(FfmpegEncoder&& other) noexcept { *this = std::move(other); }

FfmpegEncoder& FfmpegEncoder::operator=(FfmpegEncoder&& other) noexcept {
  if (this == &other) return *this;
  // Frees this encoder's own FFmpeg objects before their pointers are overwritten. After the
  // exchanges the other one holds only nulls, so its destructor frees nothing.
  release();
  api_ = other.api_;
  catalogue_ = other.catalogue_;
  context_ = std::exchange(other.context_, nullptr);
  output_ = std::exchange(other.output_, nullptr);
  scaler_ = std::exchange(other.scaler_, nullptr);
  source_ = std::exchange(other.source_, nullptr);
  packet_ = std::exchange(other.packet_, nullptr);
  frame_counter_ = other.frame_counter_;
  config_ = other.config_;
  encoder_name_ = std::move(other.encoder_name_);
  return *this;
}

FfmpegEncoder::~FfmpegEncoder() { release(); }

// May be called again: FFmpeg's free calls set the pointer they are given to null, and the
// scaler's, which takes the pointer by value, is covered by the exchange.
void FfmpegEncoder::release() {
  if (api_ == nullptr) return;
  if (context_ != nullptr) api_->codec.avcodec_free_context(&context_);
  if (packet_ != nullptr) api_->codec.av_packet_free(&packet_);
  if (scaler_ != nullptr) api_->scale.sws_freeContext(std::exchange(scaler_, nullptr));
  if (output_ != nullptr) api_->util.av_frame_free(&output_);
  if (source_ != nullptr) api_->util.av_frame_free(&source_);
}

// Builds the converter from RGBA at capture size to YUV 4:2:0 at encode size, with a frame for the
// input. `encode_frame` calls it when there is no scaler yet.
Result<Unit> FfmpegEncoder::prepare_scaler() {
  const auto& u = api_->util;
  SwsContext* scaler = api_->scale.sws_alloc_context();
  if (scaler == nullptr) return fail(ffmpeg_error(*api_, AVERROR_INVALIDDATA));
  // One scaler thread per core: on one thread the conversion of a 1080p capture takes longer
  // than x264 needs to encode it.
  const unsigned threads = std::max(1U, std::thread::hardware_concurrency());
  u.av_opt_set_int(scaler, "srcw", config_.capture_width, 0);
  u.av_opt_set_int(scaler, "srch", config_.capture_height, 0);
  u.av_opt_set_int(scaler, "src_format", AV_PIX_FMT_RGBA, 0);
  u.av_opt_set_int(scaler, "dstw", config_.width, 0);
  u.av_opt_set_int(scaler, "dsth", config_.height, 0);
  u.av_opt_set_int(scaler, "dst_format", AV_PIX_FMT_YUV420P, 0);
  u.av_opt_set_int(scaler, "sws_flags", SWS_BILINEAR, 0);
  u.av_opt_set_int(scaler, "threads", threads, 0);
  if (api_->scale.sws_init_context(scaler, nullptr, nullptr) < 0) {
    api_->scale.sws_freeContext(scaler);
    return fail(ffmpeg_error(*api_, AVERROR_INVALIDDATA));
  }
  std::unique_ptr<AVFrame, FrameDeleter> source(u.av_frame_alloc(), FrameDeleter{api_});
  if (!source) {
    api_->scale.sws_freeContext(scaler);
    return fail(ffmpeg_error(*api_, AVERROR(ENOMEM)));
  }
  source->format = AV_PIX_FMT_RGBA;
  source->width = static_cast<int>(config_.capture_width);
  source->height = static_cast<int>(config_.capture_height);
  const int allocated = u.av_frame_get_buffer(source.get(), 32);
  if (allocated < 0) {
    api_->scale.sws_freeContext(scaler);
    return fail(ffmpeg_error(*api_, allocated));
  }
  // Stored only when everything has succeeded: after a failure `scaler_` is still null and the
  // next picture tries again.
  scaler_ = scaler;
  source_ = source.release();
  return Unit{};
}

// Copies the picture into the source frame, scales it into the output frame, sends that to the
// encoder and returns the packets ready so far, which may be none or several.
Result<std::vector<EncodedPacket>> FfmpegEncoder::encode_frame(std::span<const uint8_t> rgba, bool keyframe) {
  const uint64_t expected = uint64_t{config_.capture_width} * config_.capture_height * 4;
  if (rgba.size() != expected) {
    return fail("rgba frame size mismatch: got {} bytes, expected {} ({}x{}x4)", rgba.size(), expected,
                config_.capture_width, config_.capture_height);
  }
  if (scaler_ == nullptr) {
    auto prepared = prepare_scaler();
    if (!prepared) return fail(std::move(prepared.error()));
  }
  // The frame's rows are padded for alignment: copy each at the frame's stride.
  const std::size_t row_bytes = std::size_t{config_.capture_width} * 4;
  for (uint32_t row = 0; row < config_.capture_height; ++row) {
    // With 1366 columns a row has 5464 bytes, while the frame's stride may be larger; one copy of
    // the whole picture would then shift the rows after the first.
    std::memcpy(source_->data[0] + std::ptrdiff_t{row} * source_->linesize[0], rgba.data() + row * row_bytes,
                row_bytes);
  }
  const int scaled = api_->scale.sws_scale_frame(scaler_, output_, source_);
  if (scaled < 0) return fail(ffmpeg_error(*api_, scaled));

  output_->pts = static_cast<int64_t>(frame_counter_);
  // The first picture and a requested one are forced to be intra pictures; for others the encoder
  // decides.
  output_->pict_type = frame_counter_ == 0 || keyframe ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
  // Counted before the send, so a refused picture uses up its number and timestamps do not repeat.
  ++frame_counter_;
  const int sent = api_->codec.avcodec_send_frame(context_, output_);
  if (sent < 0) return fail(ffmpeg_error(*api_, sent));
  return drain_packets();
}

Result<std::vector<EncodedPacket>> FfmpegEncoder::drain_packets() {
  std::vector<EncodedPacket> packets;
  for (;;) {
    const int received = api_->codec.avcodec_receive_packet(context_, packet_);
    // The encoder wants more input, or after `flush` has nothing left: the normal ends of the
    // loop.
    if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) return packets;
    if (received < 0) return fail(ffmpeg_error(*api_, received));
    if (packet_->data != nullptr && packet_->size > 0) {
      EncodedPacket out;
      // Copied out, because the packet is reused and `av_packet_unref` gives its bytes back.
      out.data.assign(packet_->data, packet_->data + packet_->size);
      out.pts = packet_->pts == AV_NOPTS_VALUE ? 0 : packet_->pts;
      out.width = config_.width;
      out.height = config_.height;
      out.is_keyframe = (packet_->flags & AV_PKT_FLAG_KEY) != 0;
      packets.push_back(std::move(out));
    }
    api_->codec.av_packet_unref(packet_);
  }
}

void FfmpegEncoder::flush() {
  // A null frame tells the encoder that the input has ended, so it gives out the pictures it held;
  // they are dropped.
  if (api_->codec.avcodec_send_frame(context_, nullptr) >= 0) (void)drain_packets();
}

// Opens a new encoder and moves it over this one, which frees the old context, frames and scaler.
// The new scaler is built by the next `encode_frame`.
Result<Unit> FfmpegEncoder::replace_with(const EncoderConfig& config) {
  flush();
  auto fresh = open_encoder(config, *catalogue_);
  if (!fresh) return fail(std::move(fresh.error()));
  // Saved because the move brings in the new encoder's counter; timestamps have to go on rising
  // across the change.
  const uint64_t counter = frame_counter_;
  *this = std::move(*fresh);
  frame_counter_ = counter;
  return Unit{};
}

Result<Unit> FfmpegEncoder::reopen_encoder(uint32_t width, uint32_t height) {
  width = even_at_least_two(width);
  height = even_at_least_two(height);
  // Compared after rounding: 1281x721 on a 1280x720 encoder changes nothing and keeps it open.
  if (width == config_.width && height == config_.height) return Unit{};
  EncoderConfig next = config_;
  next.width = width;
  next.height = height;
  return replace_with(next);
}

Result<Unit> FfmpegEncoder::set_bitrate(uint32_t kbps) {
  if (kbps == 0) return fail("bitrate must be > 0 kbps; got 0");
  if (kbps == config_.bitrate_kbps) return Unit{};
  EncoderConfig next = config_;
  next.bitrate_kbps = kbps;
  return replace_with(next);
}

// Scales the capture into the target with its shape kept and never enlarges it. A missing capture
// size gives the target, a missing target the capture; with both missing the result is 2x2.
EncodeSize fit_encode_size(uint32_t target_width, uint32_t target_height, uint32_t capture_width,
                           uint32_t capture_height) {
  uint32_t w = 0;
  uint32_t h = 0;
  if (capture_width == 0 || capture_height == 0) {
    w = target_width;
    h = target_height;
  } else if (target_width == 0 || target_height == 0) {
    w = capture_width;
    h = capture_height;
  } else {
    const double s = std::min({static_cast<double>(target_width) / capture_width,
                               static_cast<double>(target_height) / capture_height, 1.0});
    // Truncated, then made even: 1366x768 in 683x600 is scaled by 0.5 to 683x384 and ends as
    // 682x384.
    w = static_cast<uint32_t>(capture_width * s);
    h = static_cast<uint32_t>(capture_height * s);
  }
  return {even_at_least_two(w), even_at_least_two(h)};
}

uint32_t default_bitrate_kbps(VideoCodec codec, uint32_t width, uint32_t height) {
  const bool full_hd = width * height >= kFullHdPixels;
  switch (codec) {
    case VideoCodec::H264Software: return full_hd ? 4000 : 2000;
    case VideoCodec::H264Hardware: return full_hd ? 2500 : 1500;
    case VideoCodec::H265Hardware: return full_hd ? 1500 : 1000;
    case VideoCodec::Vp9: return 2500;
    case VideoCodec::Av1: return 1200;
  }
  return 2000;
}

void pace_frame(std::chrono::steady_clock::time_point start, std::chrono::steady_clock::duration interval) {
  // A start in the future would give a negative time and a pause longer than the interval, so it
  // counts as 0. With 20 ms gone of 33, the pause is 13 ms.
  const auto elapsed = std::max(std::chrono::steady_clock::duration::zero(), std::chrono::steady_clock::now() - start);
  // sleep_for resumes after a signal until the whole remainder has passed.
  if (elapsed < interval) std::this_thread::sleep_for(interval - elapsed);
}

}  // namespace jorv::media
