// WebCodecs video chunks: printed with their base64 replaced by its length, and each session's
// packets appended to a file that ffplay plays (`--video-dir`).

#include <cctype>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "shared/agent/media_reports.h"
#include "shared/wire/base64.h"
#include "tools/dev_server/feature.h"

namespace jorv::dev_server {
namespace {

// Raw Annex-B for H.264 and HEVC; VP9 and AV1 need a container, the smallest being IVF.
std::string_view file_extension(VideoCodec codec) {
  switch (codec) {
    case VideoCodec::H264Software:
    case VideoCodec::H264Hardware: return "h264";
    case VideoCodec::H265Hardware: return "hevc";
    case VideoCodec::Vp9:
    case VideoCodec::Av1: return "ivf";
  }
  return "bin";
}

// Session ids come from the server, but stay out of other folders all the same.
std::string file_stem(std::string_view session_id) {
  std::string stem;
  for (char c : session_id) stem += (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') ? c : '_';
  return stem.empty() ? std::string("session") : stem;
}

void put_le(std::string& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

std::string ivf_file_header(VideoCodec codec, uint32_t width, uint32_t height) {
  std::string h = "DKIF";
  put_le(h, 0, 2);   // version
  put_le(h, 32, 2);  // header size
  h += codec == VideoCodec::Vp9 ? "VP90" : "AV01";
  put_le(h, width, 2);
  put_le(h, height, 2);
  put_le(h, 30, 4);  // time base: 1/30 s
  put_le(h, 1, 4);
  put_le(h, 0, 4);  // frame count, unknown while streaming
  put_le(h, 0, 4);
  return h;
}

struct VideoFiles {
  std::string dir;
  std::map<std::string, uint64_t> frames_written;  // by file path
};

}  // namespace

Feature webcodecs_video_feature(Agents&) {
  auto files = std::make_shared<VideoFiles>();
  Feature f;
  f.options.push_back({"--video-dir", "DIR", "append each WebCodecs session's video to DIR/SESSION.h264|hevc|ivf",
                       [files](std::string_view dir) -> std::optional<std::string> {
                         files->dir = std::string(dir);
                         return std::nullopt;
                       }});
  f.recorders.push_back(Recorder::of<agent_msg::RemoteDesktopVideoChunk>([files](agent_msg::RemoteDesktopVideoChunk& chunk) {
    if (!files->dir.empty()) {
      if (auto bytes = wire::base64_decode(chunk.data_base64)) {
        const std::string path =
            fmt::format("{}/{}.{}", files->dir, file_stem(chunk.session_id), file_extension(chunk.codec));
        uint64_t& written = files->frames_written[path];
        std::string out;
        const bool ivf = file_extension(chunk.codec) == "ivf";
        if (ivf && written == 0) out += ivf_file_header(chunk.codec, chunk.width, chunk.height);
        if (ivf) {
          put_le(out, bytes->size(), 4);
          put_le(out, written, 8);
        }
        out.append(reinterpret_cast<const char*>(bytes->data()), bytes->size());
        std::ofstream file(path, written == 0 ? std::ios::binary | std::ios::trunc : std::ios::binary | std::ios::app);
        file.write(out.data(), static_cast<std::streamsize>(out.size()));
        ++written;
      }
    }
    chunk.data_base64 = fmt::format("<{} characters of base64>", chunk.data_base64.size());
    return Recorded::PassOn;
  }));
  return f;
}

}  // namespace jorv::dev_server
