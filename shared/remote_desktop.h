#pragma once

// What remote desktop says about itself: the capabilities of this Mac, the codec agreed for a
// video session, and the displays capture can show.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "shared/enums.h"
#include "shared/wire/codec.h"

namespace jorv {

struct RemoteDesktopCapabilities {
  bool capture_available = false;
  bool input_available = false;
  bool clipboard_available = false;
  std::vector<std::string> supported_transports;
  uint32_t display_count = 0;
  bool permissions_granted = false;
  bool chunked_file_transfer = false;
  std::optional<std::string> unavailable_reason;
  std::optional<std::string> diagnostic_code;

  // The reports leave the whole record out when it equals the default.
  bool is_default() const { return *this == RemoteDesktopCapabilities{}; }
  static bool is_default_value(const RemoteDesktopCapabilities& c) { return c.is_default(); }

  static constexpr std::string_view wire_name = "RemoteDesktopCapabilities";
  static constexpr auto wire_fields() {
    using C = RemoteDesktopCapabilities;
    using wire::field;
    return std::tuple{
        field("capture_available", &C::capture_available).defaulted(),
        field("input_available", &C::input_available).defaulted(),
        field("clipboard_available", &C::clipboard_available).defaulted(),
        field("supported_transports", &C::supported_transports).defaulted(),
        field("display_count", &C::display_count).defaulted(),
        field("permissions_granted", &C::permissions_granted).defaulted(),
        field("chunked_file_transfer", &C::chunked_file_transfer).defaulted(),
        field("unavailable_reason", &C::unavailable_reason).defaulted().omit_when_absent(),
        field("diagnostic_code", &C::diagnostic_code).defaulted().omit_when_absent(),
    };
  }
  bool operator==(const RemoteDesktopCapabilities&) const = default;
};

struct NegotiatedCodec {
  VideoCodec codec = VideoCodec::H264Software;
  uint32_t target_width = 0;
  uint32_t target_height = 0;
  uint32_t target_fps = 0;

  static constexpr std::string_view wire_name = "NegotiatedCodec";
  static constexpr auto wire_fields() {
    using wire::field;
    return std::tuple{field("codec", &NegotiatedCodec::codec), field("target_width", &NegotiatedCodec::target_width),
                      field("target_height", &NegotiatedCodec::target_height),
                      field("target_fps", &NegotiatedCodec::target_fps)};
  }
  bool operator==(const NegotiatedCodec&) const = default;
};

struct DisplayInfo {
  uint32_t id = 0;
  std::string name;
  uint32_t width = 0;
  uint32_t height = 0;
  int32_t x = 0;
  int32_t y = 0;
  bool is_primary = false;

  static constexpr std::string_view wire_name = "DisplayInfo";
  static constexpr auto wire_fields() {
    using wire::field;
    return std::tuple{field("id", &DisplayInfo::id),         field("name", &DisplayInfo::name),
                      field("width", &DisplayInfo::width),   field("height", &DisplayInfo::height),
                      field("x", &DisplayInfo::x),           field("y", &DisplayInfo::y),
                      field("is_primary", &DisplayInfo::is_primary)};
  }
  bool operator==(const DisplayInfo&) const = default;
};

}  // namespace jorv
