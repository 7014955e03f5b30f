// Opening GStreamer's libraries at run time.

#include "platform/gstreamer_library.h"

namespace jorv::platform::media {
namespace {

constexpr std::string_view kLabel = "GStreamer";

Result<Gstreamer> load_gstreamer() {
  // In dependency order, so each finds the ones before it already mapped.
  auto glib = load_library(kLabel, kGlibSoname, kGlibSymbols);
  if (!glib) return fail(std::move(glib.error()));
  auto gobject = load_library(kLabel, kGobjectSoname, kGobjectSymbols);
  if (!gobject) return fail(std::move(gobject.error()));
  auto core = load_library(kLabel, kGstCoreSoname, kGstCoreSymbols);
  if (!core) return fail(std::move(core.error()));
  auto sdp = load_library(kLabel, kGstSdpSoname, kGstSdpSymbols);
  if (!sdp) return fail(std::move(sdp.error()));
  auto webrtc = load_library(kLabel, kGstWebrtcSoname, kGstWebrtcSymbols);
  if (!webrtc) return fail(std::move(webrtc.error()));
  auto app = load_library(kLabel, kGstAppSoname, kGstAppSymbols);
  if (!app) return fail(std::move(app.error()));
  return Gstreamer{*glib, *gobject, *core, *sdp, *webrtc, *app};
}

}  // namespace

Result<const Gstreamer*> gstreamer() {
  static const Result<Gstreamer> loaded = load_gstreamer();
  if (!loaded) return fail(loaded.error());
  return &*loaded;
}

}  // namespace jorv::platform::media
