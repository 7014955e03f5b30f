#pragma once

// The video encoder of the WebCodecs and WebRTC streams: whole RGBA captures in, H.264, HEVC, VP9
// or AV1 packets out, through FFmpeg (opened at run time by platform/ffmpeg_library.h). Tuned for
// low latency: no B-frames, no look-ahead, a key frame every 15 frames with the parameter sets
// repeated, so a viewer can join at any key frame. Also the rules both video loops share: the
// encode size, the default bitrate and the pacing of one frame.
//
// An `FfmpegEncoder` is owned and used by one thread, its session's encode thread; it may move
// between threads. Several encoders may run in parallel. The encoder catalogue is the seam through
// which FFmpeg's list of encoders is asked and an encoder opened; tests give their own.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shared/enums.h"
#include "shared/error.h"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwsContext;

namespace jorv::platform::media {
struct Ffmpeg;
}

namespace jorv::media {

struct EncoderConfig {
  VideoCodec codec = VideoCodec::H264Software;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t capture_width = 0;
  uint32_t capture_height = 0;
  uint32_t fps = 0;
  uint32_t bitrate_kbps = 0;
  bool operator==(const EncoderConfig&) const = default;
};
// "EncoderConfig { codec: H264Software, width: 1280, height: 720, capture_width: 2560, ... }"
std::string encoder_config_debug(const EncoderConfig& config);
// The codec's variant name, "H264Software" ... "Av1".
std::string_view video_codec_variant_name(VideoCodec codec);

struct EncodedPacket {
  std::vector<uint8_t> data;
  int64_t pts = 0;  // in 1/fps s
  uint32_t width = 0;
  uint32_t height = 0;
  bool is_keyframe = false;
  bool is_config = false;  // never set by this encoder
};

// The codec families, named as in the "not available" error.
enum class CodecId : uint8_t { H264, Hevc, Vp9, Av1 };
std::string_view codec_id_name(CodecId id);

// The software encoder a codec falls back to, and its family.
struct SoftwareEncoder {
  std::string_view name;
  CodecId id;
};
SoftwareEncoder software_encoder(VideoCodec codec);

// The hardware encoders a hardware codec tries before its software one, by FFmpeg name, in order
// (none for the other codecs). An FFmpeg build names only the ones it was made with.
std::vector<std::string> hardware_encoder_names(VideoCodec codec);

// The encoder's private options, in the order they are set, chosen by the encoder's name.
using EncoderOptions = std::vector<std::pair<std::string, std::string>>;
EncoderOptions encoder_options(std::string_view encoder_name, VideoCodec codec);

struct CodecContextDeleter {
  void operator()(AVCodecContext* context) const;
};
using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextDeleter>;

class EncoderCatalogue {
 public:
  virtual ~EncoderCatalogue() = default;
  // The hardware encoders to try first for the codec, in order (empty where there are none). FFmpeg
  // gives hardware_encoder_names where the platform finds them worth trying.
  virtual std::vector<std::string> hardware_candidates(VideoCodec codec) const = 0;
  virtual bool has_encoder(std::string_view name) const = 0;
  // The name of the encoder FFmpeg picks for the family, if it has one.
  virtual std::optional<std::string> encoder_for(CodecId id) const = 0;
  // Opens the named encoder on a context set up from `config`. Errors: "opening video encoder:
  // {cause}" when the context is not a video one, "opening encoder: {FFmpeg's text}".
  virtual Result<CodecContextPtr> open(std::string_view name, const EncoderConfig& config,
                                       const EncoderOptions& options) const = 0;
};
// FFmpeg itself; the loader's error when it cannot be opened.
Result<const EncoderCatalogue*> ffmpeg_catalogue();

class FfmpegEncoder {
 public:
  FfmpegEncoder(FfmpegEncoder&& other) noexcept;
  FfmpegEncoder& operator=(FfmpegEncoder&& other) noexcept;
  FfmpegEncoder(const FfmpegEncoder&) = delete;
  FfmpegEncoder& operator=(const FfmpegEncoder&) = delete;
  // Frees everything without flushing: packets still inside the codec are lost.
  ~FfmpegEncoder();

  // `rgba` holds capture_width x capture_height x 4 bytes, rows packed. Returns the packets now
  // ready, possibly none; with `keyframe`, the picture is coded as a key frame. A failure leaves
  // the encoder usable (the counter may have moved on).
  Result<std::vector<EncodedPacket>> encode_frame(std::span<const uint8_t> rgba, bool keyframe = false);
  Result<std::vector<EncodedPacket>> drain_packets();
  // A new encode size (each side at least 2, rounded down to even) or bitrate: the codec is
  // flushed and replaced, the time stamps go on. When the new one cannot open, the old, flushed
  // one stays and fails every frame until a later reopen succeeds.
  Result<Unit> reopen_encoder(uint32_t width, uint32_t height);
  Result<Unit> set_bitrate(uint32_t kbps);

  const EncoderConfig& config() const { return config_; }
  uint64_t frame_counter() const { return frame_counter_; }
  // The FFmpeg encoder actually opened ("libx264").
  const std::string& encoder_name() const { return encoder_name_; }

 private:
  friend Result<FfmpegEncoder> open_encoder(const EncoderConfig& config, const EncoderCatalogue& catalogue);
  FfmpegEncoder() = default;
  void release();
  void flush();
  Result<Unit> replace_with(const EncoderConfig& config);
  Result<Unit> prepare_scaler();

  const platform::media::Ffmpeg* api_ = nullptr;
  const EncoderCatalogue* catalogue_ = nullptr;
  AVCodecContext* context_ = nullptr;
  AVFrame* output_ = nullptr;
  SwsContext* scaler_ = nullptr;
  AVFrame* source_ = nullptr;
  AVPacket* packet_ = nullptr;
  uint64_t frame_counter_ = 0;
  EncoderConfig config_;
  std::string encoder_name_;
};

// Errors: "invalid encoder dimensions: encode {}x{}, capture {}x{}", "encoder {} (id {}) not
// available", and the catalogue's open errors. Hardware candidates that fail to open give way to
// the next one and then to the software encoder.
Result<FfmpegEncoder> open_encoder(const EncoderConfig& config, const EncoderCatalogue& catalogue);
Result<FfmpegEncoder> open_encoder(const EncoderConfig& config);

// Whether FFmpeg has an encoder of that name (false when FFmpeg cannot be opened).
bool encoder_available(std::string_view name);

struct EncodeSize {
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const EncodeSize&) const = default;
};
// The capture size scaled down (never up) into the target box, aspect kept, each side even and
// at least 2. A zero capture gives the target; a zero target the capture.
EncodeSize fit_encode_size(uint32_t target_width, uint32_t target_height, uint32_t capture_width,
                           uint32_t capture_height);
uint32_t default_bitrate_kbps(VideoCodec codec, uint32_t width, uint32_t height);
// Sleeps out the rest of `interval` counted from `start` (monotonic); returns at once when late.
void pace_frame(std::chrono::steady_clock::time_point start, std::chrono::steady_clock::duration interval);

}  // namespace jorv::media
