#pragma once

// GStreamer 1.22 with GLib/GObject, its WebRTC, SDP and app-source libraries, opened at run time
// (runtime_library.h) in the remote-helper role only: the WebRTC adapter is
// its one user. The six libraries load together on first use, once per process; every later
// caller gets the same outcome. Thread-safe. The headers give the functions' types and the
// structures' layout only: callers never use GLib's type macros (G_OBJECT, GST_TYPE_…), which
// would call into the libraries through the linker.

#ifndef GST_USE_UNSTABLE_API
#define GST_USE_UNSTABLE_API
#endif
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <string_view>

#include "platform/runtime_library.h"

namespace jorv::platform::media {

#define JORV_GLIB_FUNCTIONS(X) X(g_free)
struct Glib {
  JORV_GLIB_FUNCTIONS(JORV_RUNTIME_MEMBER)
};

#define JORV_GOBJECT_FUNCTIONS(X)                                                                        \
  X(g_object_set) X(g_object_get) X(g_object_ref) X(g_object_unref) X(g_object_class_find_property)      \
  X(g_signal_connect_data) X(g_signal_emit_by_name) X(g_signal_handlers_disconnect_matched)               \
  X(g_value_get_boxed) X(g_value_get_string) X(g_value_get_uint64) X(g_type_name)
struct Gobject {
  JORV_GOBJECT_FUNCTIONS(JORV_RUNTIME_MEMBER)
};

#define JORV_GST_CORE_FUNCTIONS(X)                                                                       \
  X(gst_init_check) X(gst_debug_set_active) X(gst_debug_set_default_threshold) X(gst_pipeline_new)        \
  X(gst_element_factory_make) X(gst_bin_add) X(gst_element_link) X(gst_element_set_state)                 \
  X(gst_element_request_pad_simple) X(gst_element_get_static_pad) X(gst_pad_link) X(gst_object_unref)     \
  X(gst_mini_object_unref) X(gst_promise_new_with_change_func) X(gst_promise_get_reply)                   \
  X(gst_structure_get_value) X(gst_structure_has_field) X(gst_structure_foreach)                          \
  X(gst_structure_get_string) X(gst_structure_get_uint64) X(gst_structure_get_uint)                       \
  X(gst_structure_get_enum) X(gst_structure_to_string) X(gst_caps_from_string) X(gst_buffer_new_memdup)   \
  X(gst_promise_wait) X(gst_util_set_object_arg) X(gst_parse_bin_from_description)                        \
  X(gst_element_sync_state_with_parent) X(gst_bin_get_by_name) X(gst_object_ref) X(gst_buffer_map)        \
  X(gst_buffer_unmap)
struct GstCore {
  JORV_GST_CORE_FUNCTIONS(JORV_RUNTIME_MEMBER)
};

#define JORV_GST_SDP_FUNCTIONS(X) X(gst_sdp_message_new_from_text) X(gst_sdp_message_as_text) X(gst_sdp_message_free)
struct GstSdp {
  JORV_GST_SDP_FUNCTIONS(JORV_RUNTIME_MEMBER)
};

#define JORV_GST_WEBRTC_FUNCTIONS(X) X(gst_webrtc_session_description_new) X(gst_webrtc_session_description_free)
struct GstWebrtc {
  JORV_GST_WEBRTC_FUNCTIONS(JORV_RUNTIME_MEMBER)
};

#define JORV_GST_APP_FUNCTIONS(X) X(gst_app_src_push_buffer)
struct GstApp {
  JORV_GST_APP_FUNCTIONS(JORV_RUNTIME_MEMBER)
};

inline constexpr std::string_view kGlibSoname = "libglib-2.0.so.0";
inline constexpr std::string_view kGobjectSoname = "libgobject-2.0.so.0";
inline constexpr std::string_view kGstCoreSoname = "libgstreamer-1.0.so.0";
inline constexpr std::string_view kGstSdpSoname = "libgstsdp-1.0.so.0";
inline constexpr std::string_view kGstWebrtcSoname = "libgstwebrtc-1.0.so.0";
inline constexpr std::string_view kGstAppSoname = "libgstapp-1.0.so.0";

struct Gstreamer {
  Glib glib;
  Gobject gobject;
  GstCore core;
  GstSdp sdp;
  GstWebrtc webrtc;
  GstApp app;
};
// Fails with "opening library libgstreamer-1.0.so.0 (GStreamer): ..." (or the missing function).
Result<const Gstreamer*> gstreamer();

}  // namespace jorv::platform::media
