// The relay frames' feature: a frame's line shows the length of its picture, not the picture, and
// with --frames-dir each session's latest picture is kept as a JPEG file to look at.

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "shared/agent/media_reports.h"
#include "shared/wire/base64.h"
#include "tools/dev_server/feature.h"
#include "tools/dev_server/output.h"

namespace jorv::dev_server {

namespace {

// A session id as a file name: anything but letters, digits, '.', '_' and '-' becomes '_'.
std::string file_name_for(std::string_view session_id) {
  std::string name;
  for (char c : session_id) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                       c == '-' || (c == '.' && !name.empty());
    name += plain ? c : '_';
  }
  if (name.empty()) name = "_";
  return name + ".jpg";
}

// Replaces the session's picture whole: a viewer never opens half a file.
void keep_picture(const std::filesystem::path& dir, const agent_msg::RemoteDesktopFrame& frame) {
  auto bytes = wire::base64_decode(frame.data_base64);
  if (!bytes) {
    say(fmt::format("dev-server: frame of session {} has invalid base64: {}", frame.session_id, bytes.error()));
    return;
  }
  const auto target = dir / file_name_for(frame.session_id);
  const auto partial = std::filesystem::path(target.string() + ".partial");
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
    if (!out) {
      say(fmt::format("dev-server: cannot write {}", partial.string()));
      return;
    }
  }
  std::error_code ec;
  std::filesystem::rename(partial, target, ec);
  if (ec) say(fmt::format("dev-server: cannot write {}: {}", target.string(), ec.message()));
}

}  // namespace

Feature frames_feature(Agents&) {
  auto dir = std::make_shared<std::optional<std::filesystem::path>>();
  Feature f;
  f.options.push_back({"--frames-dir", "DIR", "keep each relay session's latest picture as DIR/SESSION.jpg",
                       [dir](std::string_view value) -> std::optional<std::string> {
                         std::error_code ec;
                         std::filesystem::create_directories(std::string(value), ec);
                         if (ec) return fmt::format("--frames-dir {}: {}", value, ec.message());
                         *dir = std::filesystem::path(std::string(value));
                         return std::nullopt;
                       }});
  f.recorders.push_back(Recorder::of<agent_msg::RemoteDesktopFrame>([dir](agent_msg::RemoteDesktopFrame& frame) {
    if (*dir) keep_picture(**dir, frame);
    frame.data_base64 = fmt::format("<{} characters>", frame.data_base64.size());
    return Recorded::PassOn;
  }));
  return f;
}

}  // namespace jorv::dev_server
