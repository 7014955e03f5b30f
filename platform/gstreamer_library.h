#pragma once

// GStreamer 1.22 with GLib/GObject, its WebRTC, SDP and app-source libraries, opened at run time
// by the media loader (media_libraries.h) in the remote-helper role only: the WebRTC adapter is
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

#include "platform/media_libraries.h"

namespace jorv::platform::media {

struct Glib {
  decltype(&::g_free) g_free = nullptr;
};
inline constexpr std::array<Symbol<Glib>, 1> kGlibSymbols = {JORV_MEDIA_SYMBOL(Glib, g_free)};

struct Gobject {
  decltype(&::g_object_set) g_object_set = nullptr;
  decltype(&::g_object_get) g_object_get = nullptr;
  decltype(&::g_object_ref) g_object_ref = nullptr;
  decltype(&::g_object_unref) g_object_unref = nullptr;
  decltype(&::g_object_class_find_property) g_object_class_find_property = nullptr;
  decltype(&::g_signal_connect_data) g_signal_connect_data = nullptr;
  decltype(&::g_signal_emit_by_name) g_signal_emit_by_name = nullptr;
  decltype(&::g_signal_handlers_disconnect_matched) g_signal_handlers_disconnect_matched = nullptr;
  decltype(&::g_value_get_boxed) g_value_get_boxed = nullptr;
  decltype(&::g_value_get_string) g_value_get_string = nullptr;
  decltype(&::g_value_get_uint64) g_value_get_uint64 = nullptr;
  decltype(&::g_type_name) g_type_name = nullptr;
};
inline constexpr std::array<Symbol<Gobject>, 12> kGobjectSymbols = {
    JORV_MEDIA_SYMBOL(Gobject, g_object_set),         JORV_MEDIA_SYMBOL(Gobject, g_object_get),
    JORV_MEDIA_SYMBOL(Gobject, g_object_ref),         JORV_MEDIA_SYMBOL(Gobject, g_object_unref),
    JORV_MEDIA_SYMBOL(Gobject, g_object_class_find_property), JORV_MEDIA_SYMBOL(Gobject, g_signal_connect_data),
    JORV_MEDIA_SYMBOL(Gobject, g_signal_emit_by_name), JORV_MEDIA_SYMBOL(Gobject, g_signal_handlers_disconnect_matched),
    JORV_MEDIA_SYMBOL(Gobject, g_value_get_boxed),    JORV_MEDIA_SYMBOL(Gobject, g_value_get_string),
    JORV_MEDIA_SYMBOL(Gobject, g_value_get_uint64),   JORV_MEDIA_SYMBOL(Gobject, g_type_name),
};

struct GstCore {
  decltype(&::gst_init_check) gst_init_check = nullptr;
  decltype(&::gst_debug_set_active) gst_debug_set_active = nullptr;
  decltype(&::gst_debug_set_default_threshold) gst_debug_set_default_threshold = nullptr;
  decltype(&::gst_pipeline_new) gst_pipeline_new = nullptr;
  decltype(&::gst_element_factory_make) gst_element_factory_make = nullptr;
  decltype(&::gst_bin_add) gst_bin_add = nullptr;
  decltype(&::gst_element_link) gst_element_link = nullptr;
  decltype(&::gst_element_set_state) gst_element_set_state = nullptr;
  decltype(&::gst_element_request_pad_simple) gst_element_request_pad_simple = nullptr;
  decltype(&::gst_element_get_static_pad) gst_element_get_static_pad = nullptr;
  decltype(&::gst_pad_link) gst_pad_link = nullptr;
  decltype(&::gst_object_unref) gst_object_unref = nullptr;
  decltype(&::gst_mini_object_unref) gst_mini_object_unref = nullptr;
  decltype(&::gst_promise_new_with_change_func) gst_promise_new_with_change_func = nullptr;
  decltype(&::gst_promise_get_reply) gst_promise_get_reply = nullptr;
  decltype(&::gst_structure_get_value) gst_structure_get_value = nullptr;
  decltype(&::gst_structure_has_field) gst_structure_has_field = nullptr;
  decltype(&::gst_structure_foreach) gst_structure_foreach = nullptr;
  decltype(&::gst_structure_get_string) gst_structure_get_string = nullptr;
  decltype(&::gst_structure_get_uint64) gst_structure_get_uint64 = nullptr;
  decltype(&::gst_structure_get_uint) gst_structure_get_uint = nullptr;
  decltype(&::gst_structure_get_enum) gst_structure_get_enum = nullptr;
  decltype(&::gst_structure_to_string) gst_structure_to_string = nullptr;
  decltype(&::gst_caps_from_string) gst_caps_from_string = nullptr;
  decltype(&::gst_buffer_new_memdup) gst_buffer_new_memdup = nullptr;
  decltype(&::gst_promise_wait) gst_promise_wait = nullptr;
  decltype(&::gst_util_set_object_arg) gst_util_set_object_arg = nullptr;
  decltype(&::gst_parse_bin_from_description) gst_parse_bin_from_description = nullptr;
  decltype(&::gst_element_sync_state_with_parent) gst_element_sync_state_with_parent = nullptr;
  decltype(&::gst_bin_get_by_name) gst_bin_get_by_name = nullptr;
  decltype(&::gst_object_ref) gst_object_ref = nullptr;
  decltype(&::gst_buffer_map) gst_buffer_map = nullptr;
  decltype(&::gst_buffer_unmap) gst_buffer_unmap = nullptr;
};
inline constexpr std::array<Symbol<GstCore>, 33> kGstCoreSymbols = {
    JORV_MEDIA_SYMBOL(GstCore, gst_init_check),
    JORV_MEDIA_SYMBOL(GstCore, gst_debug_set_active),
    JORV_MEDIA_SYMBOL(GstCore, gst_debug_set_default_threshold),
    JORV_MEDIA_SYMBOL(GstCore, gst_pipeline_new),
    JORV_MEDIA_SYMBOL(GstCore, gst_element_factory_make),
    JORV_MEDIA_SYMBOL(GstCore, gst_bin_add),
    JORV_MEDIA_SYMBOL(GstCore, gst_element_link),
    JORV_MEDIA_SYMBOL(GstCore, gst_element_set_state),
    JORV_MEDIA_SYMBOL(GstCore, gst_element_request_pad_simple),
    JORV_MEDIA_SYMBOL(GstCore, gst_element_get_static_pad),
    JORV_MEDIA_SYMBOL(GstCore, gst_pad_link),
    JORV_MEDIA_SYMBOL(GstCore, gst_object_unref),
    JORV_MEDIA_SYMBOL(GstCore, gst_mini_object_unref),
    JORV_MEDIA_SYMBOL(GstCore, gst_promise_new_with_change_func),
    JORV_MEDIA_SYMBOL(GstCore, gst_promise_get_reply),
    JORV_MEDIA_SYMBOL(GstCore, gst_structure_get_value),
    JORV_MEDIA_SYMBOL(GstCore, gst_structure_has_field),
    JORV_MEDIA_SYMBOL(GstCore, gst_structure_foreach),
    JORV_MEDIA_SYMBOL(GstCore, gst_structure_get_string),
    JORV_MEDIA_SYMBOL(GstCore, gst_structure_get_uint64),
    JORV_MEDIA_SYMBOL(GstCore, gst_structure_get_uint),
    JORV_MEDIA_SYMBOL(GstCore, gst_structure_get_enum),
    JORV_MEDIA_SYMBOL(GstCore, gst_structure_to_string),
    JORV_MEDIA_SYMBOL(GstCore, gst_caps_from_string),
    JORV_MEDIA_SYMBOL(GstCore, gst_buffer_new_memdup),
    JORV_MEDIA_SYMBOL(GstCore, gst_promise_wait),
    JORV_MEDIA_SYMBOL(GstCore, gst_util_set_object_arg),
    JORV_MEDIA_SYMBOL(GstCore, gst_parse_bin_from_description),
    JORV_MEDIA_SYMBOL(GstCore, gst_element_sync_state_with_parent),
    JORV_MEDIA_SYMBOL(GstCore, gst_bin_get_by_name),
    JORV_MEDIA_SYMBOL(GstCore, gst_object_ref),
    JORV_MEDIA_SYMBOL(GstCore, gst_buffer_map),
    JORV_MEDIA_SYMBOL(GstCore, gst_buffer_unmap),
};

struct GstSdp {
  decltype(&::gst_sdp_message_new_from_text) gst_sdp_message_new_from_text = nullptr;
  decltype(&::gst_sdp_message_as_text) gst_sdp_message_as_text = nullptr;
  decltype(&::gst_sdp_message_free) gst_sdp_message_free = nullptr;
};
inline constexpr std::array<Symbol<GstSdp>, 3> kGstSdpSymbols = {
    JORV_MEDIA_SYMBOL(GstSdp, gst_sdp_message_new_from_text), JORV_MEDIA_SYMBOL(GstSdp, gst_sdp_message_as_text),
    JORV_MEDIA_SYMBOL(GstSdp, gst_sdp_message_free)};

struct GstWebrtc {
  decltype(&::gst_webrtc_session_description_new) gst_webrtc_session_description_new = nullptr;
  decltype(&::gst_webrtc_session_description_free) gst_webrtc_session_description_free = nullptr;
};
inline constexpr std::array<Symbol<GstWebrtc>, 2> kGstWebrtcSymbols = {
    JORV_MEDIA_SYMBOL(GstWebrtc, gst_webrtc_session_description_new),
    JORV_MEDIA_SYMBOL(GstWebrtc, gst_webrtc_session_description_free)};

struct GstApp {
  decltype(&::gst_app_src_push_buffer) gst_app_src_push_buffer = nullptr;
};
inline constexpr std::array<Symbol<GstApp>, 1> kGstAppSymbols = {JORV_MEDIA_SYMBOL(GstApp, gst_app_src_push_buffer)};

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
Result<const Gstreamer*> gstreamer();

}  // namespace jorv::platform::media
