// Opening GStreamer's libraries at run time.

#include "platform/gstreamer_library.h"

namespace jorv::platform::media {
namespace {

constexpr std::string_view kLabel = "GStreamer";

// Loads the six libraries one after another and stops at the first failure, whose error already
// names the library or function. A failed load is not retried, because once keeps that outcome
// too.
Result<Gstreamer> load_gstreamer() {
  // Each table comes from the same list macro as its struct, so a function added to the list gets
  // both its pointer and its lookup.
  static constexpr auto kGlibSymbols = JORV_RUNTIME_SYMBOLS(Glib, JORV_GLIB_FUNCTIONS);
  static constexpr auto kGobjectSymbols = JORV_RUNTIME_SYMBOLS(Gobject, JORV_GOBJECT_FUNCTIONS);
  static constexpr auto kGstCoreSymbols = JORV_RUNTIME_SYMBOLS(GstCore, JORV_GST_CORE_FUNCTIONS);
  static constexpr auto kGstSdpSymbols = JORV_RUNTIME_SYMBOLS(GstSdp, JORV_GST_SDP_FUNCTIONS);
  static constexpr auto kGstWebrtcSymbols = JORV_RUNTIME_SYMBOLS(GstWebrtc, JORV_GST_WEBRTC_FUNCTIONS);
  static constexpr auto kGstAppSymbols = JORV_RUNTIME_SYMBOLS(GstApp, JORV_GST_APP_FUNCTIONS);
  // In dependency order, so each finds the ones before it already mapped.
  auto glib = runtime::load_library(kLabel, kGlibSoname, kGlibSymbols);
  if (!glib) return fail(std::move(glib.error()));
  auto gobject = runtime::load_library(kLabel, kGobjectSoname, kGobjectSymbols);
  if (!gobject) return fail(std::move(gobject.error()));
  auto core = runtime::load_library(kLabel, kGstCoreSoname, kGstCoreSymbols);
  if (!core) return fail(std::move(core.error()));
  auto sdp = runtime::load_library(kLabel, kGstSdpSoname, kGstSdpSymbols);
  if (!sdp) return fail(std::move(sdp.error()));
  auto webrtc = runtime::load_library(kLabel, kGstWebrtcSoname, kGstWebrtcSymbols);
  if (!webrtc) return fail(std::move(webrtc.error()));
  auto app = runtime::load_library(kLabel, kGstAppSoname, kGstAppSymbols);
  if (!app) return fail(std::move(app.error()));
  // Only the filled tables are copied out; the handles are neither kept nor closed, so the
  // libraries stay mapped and the pointers valid.
  return Gstreamer{*glib, *gobject, *core, *sdp, *webrtc, *app};
}

}  // namespace

// The outcome is stored per Api type, so no other loader may return Gstreamer through once.
Result<const Gstreamer*> gstreamer() { return runtime::once(&load_gstreamer); }

}  // namespace jorv::platform::media
