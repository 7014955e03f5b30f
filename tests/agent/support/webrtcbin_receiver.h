#pragma once

// A browser's part played by GStreamer, for the adapter's tests and the glass-to-glass benchmark:
// a receive-only webrtcbin that offers H.264 (payload 102, profile 42e01f, packetization mode 1),
// gathers host candidates on 127.0.0.1 only, decodes what arrives with avdec_h264 and hands each
// decoded picture to a handler. Plus the offer/answer calls both need on a plain webrtcbin.
//
// Made and driven from one thread; the picture handler and the candidate store run on GStreamer's
// threads (the store is guarded). GStreamer must be loaded (platform::media::gstreamer()).

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/gstreamer_library.h"

namespace jorv::testing {

inline const platform::media::Gstreamer& gst() { return **platform::media::gstreamer(); }

// The SDP text of the description `signal` ("create-offer", "create-answer") replies with; empty
// when none came in 15 s. Waits on the caller's thread: never call it inside a webrtcbin callback.
inline std::string reply_description(GstElement* webrtcbin, const char* signal) {
  const auto& g = gst();
  std::promise<std::string> text;
  GstPromise* promise = g.core.gst_promise_new_with_change_func(
      [](GstPromise* p, gpointer data) {
        const auto& g = gst();
        const GstStructure* reply = g.core.gst_promise_get_reply(p);
        std::string sdp_text;
        for (const char* name : {"offer", "answer"}) {
          if (reply != nullptr && g.core.gst_structure_has_field(reply, name)) {
            const auto* d = static_cast<const GstWebRTCSessionDescription*>(
                g.gobject.g_value_get_boxed(g.core.gst_structure_get_value(reply, name)));
            gchar* sdp = g.sdp.gst_sdp_message_as_text(d->sdp);
            sdp_text = sdp;
            g.glib.g_free(sdp);
          }
        }
        static_cast<std::promise<std::string>*>(data)->set_value(sdp_text);
      },
      &text, nullptr);
  g.gobject.g_signal_emit_by_name(webrtcbin, signal, nullptr, promise);
  auto future = text.get_future();
  std::string out = future.wait_for(std::chrono::seconds(15)) == std::future_status::ready ? future.get() : "";
  g.core.gst_mini_object_unref(GST_MINI_OBJECT_CAST(promise));
  return out;
}

// Sets `text` as the local or remote description (`signal`); false when it is not SDP.
inline bool set_description(GstElement* webrtcbin, const char* signal, GstWebRTCSDPType type, const std::string& text) {
  const auto& g = gst();
  GstSDPMessage* message = nullptr;
  if (g.sdp.gst_sdp_message_new_from_text(text.c_str(), &message) != GST_SDP_OK) return false;
  GstWebRTCSessionDescription* description = g.webrtc.gst_webrtc_session_description_new(type, message);
  g.gobject.g_signal_emit_by_name(webrtcbin, signal, description, nullptr);
  g.webrtc.gst_webrtc_session_description_free(description);
  return true;
}

class WebrtcbinReceiver {
 public:
  // Called with each decoded picture on a streaming thread; the buffer is GStreamer's.
  using PictureHandler = std::function<void(GstBuffer*)>;

  // With `bgra`, pictures are converted to packed BGRA before the handler sees them.
  WebrtcbinReceiver(bool bgra, PictureHandler on_picture) : bgra_(bgra), on_picture_(std::move(on_picture)) {
    const auto& g = gst();
    pipeline = g.core.gst_pipeline_new("receiver");
    webrtcbin = g.core.gst_element_factory_make("webrtcbin", nullptr);
    g.core.gst_bin_add(reinterpret_cast<GstBin*>(pipeline), webrtcbin);
    g.core.gst_util_set_object_arg(object(webrtcbin), "bundle-policy", "max-bundle");
    GstWebRTCICE* ice = nullptr;
    g.gobject.g_object_get(object(webrtcbin), "ice-agent", &ice, nullptr);
    gboolean added = FALSE;
    g.gobject.g_signal_emit_by_name(ice, "add-local-ip-address", "127.0.0.1", &added);
    g.core.gst_object_unref(ice);
    g.gobject.g_signal_connect_data(webrtcbin, "on-ice-candidate", reinterpret_cast<GCallback>(on_candidate), this,
                                    nullptr, GConnectFlags{});
    g.gobject.g_signal_connect_data(webrtcbin, "pad-added", reinterpret_cast<GCallback>(on_pad), this, nullptr,
                                    GConnectFlags{});
    GstCaps* caps = g.core.gst_caps_from_string(
        "application/x-rtp,media=video,encoding-name=H264,payload=102,clock-rate=90000,"
        "packetization-mode=(string)1,profile-level-id=(string)42e01f");
    GstWebRTCRTPTransceiver* transceiver = nullptr;
    g.gobject.g_signal_emit_by_name(webrtcbin, "add-transceiver", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY, caps,
                                    &transceiver);
    g.core.gst_mini_object_unref(GST_MINI_OBJECT_CAST(caps));
    if (transceiver != nullptr) g.core.gst_object_unref(transceiver);
    g.core.gst_element_set_state(pipeline, GST_STATE_PLAYING);
  }
  ~WebrtcbinReceiver() { stop(); }
  WebrtcbinReceiver(const WebrtcbinReceiver&) = delete;
  WebrtcbinReceiver& operator=(const WebrtcbinReceiver&) = delete;

  // Creates the offer and sets it as the local description; empty when none came.
  std::string offer() {
    std::string sdp = reply_description(webrtcbin, "create-offer");
    if (!sdp.empty()) set_description(webrtcbin, "set-local-description", GST_WEBRTC_SDP_TYPE_OFFER, sdp);
    return sdp;
  }
  bool set_answer(const std::string& sdp) {
    return set_description(webrtcbin, "set-remote-description", GST_WEBRTC_SDP_TYPE_ANSWER, sdp);
  }
  void add_candidate(const std::string& candidate) {
    gst().gobject.g_signal_emit_by_name(webrtcbin, "add-ice-candidate", 0u, candidate.c_str());
  }
  // The candidates gathered since the last call, with their m-line.
  std::vector<std::pair<guint, std::string>> take_candidates() {
    std::lock_guard lock(mutex_);
    return std::exchange(candidates_, {});
  }

  // A browser reports about once a second; rtpsession's default is every 5 s or so.
  bool report_often() {
    const auto& g = gst();
    GstElement* rtpbin = g.core.gst_bin_get_by_name(reinterpret_cast<GstBin*>(webrtcbin), "rtpbin");
    if (rtpbin == nullptr) return false;
    GObject* session = nullptr;
    g.gobject.g_signal_emit_by_name(rtpbin, "get-session", 0u, &session);
    if (session != nullptr) {
      g.gobject.g_object_set(session, "rtcp-min-interval", static_cast<guint64>(500'000'000), nullptr);
      g.gobject.g_object_unref(session);
    }
    g.core.gst_object_unref(rtpbin);
    return session != nullptr;
  }

  // Streaming and RTCP stop; ICE still answers, so webrtcbin alone would go on saying connected.
  void pause() { gst().core.gst_element_set_state(pipeline, GST_STATE_PAUSED); }

  void stop() {
    if (pipeline == nullptr) return;
    gst().core.gst_element_set_state(pipeline, GST_STATE_NULL);
    gst().core.gst_object_unref(pipeline);
    pipeline = nullptr;
  }

  // What went wrong building the decoder when the video arrived; empty when nothing did.
  std::string problem() {
    std::lock_guard lock(mutex_);
    return problem_;
  }

  GstElement* pipeline = nullptr;
  GstElement* webrtcbin = nullptr;

 private:
  static GObject* object(void* p) { return static_cast<GObject*>(p); }

  static void on_candidate(GstElement*, guint m_line, gchar* candidate, gpointer data) {
    auto& self = *static_cast<WebrtcbinReceiver*>(data);
    std::lock_guard lock(self.mutex_);
    self.candidates_.emplace_back(m_line, candidate);
  }

  static void on_pad(GstElement*, GstPad* pad, gpointer data) {
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
    auto& self = *static_cast<WebrtcbinReceiver*>(data);
    const auto& g = gst();
    const char* description =
        self.bgra_ ? "rtph264depay ! avdec_h264 ! videoconvert ! video/x-raw,format=BGRA ! "
                     "fakesink name=frames signal-handoffs=true sync=false"
                   : "rtph264depay ! avdec_h264 ! fakesink name=frames signal-handoffs=true sync=false";
    GError* error = nullptr;
    GstElement* decode = g.core.gst_parse_bin_from_description(description, TRUE, &error);
    if (decode == nullptr) {
      std::lock_guard lock(self.mutex_);
      self.problem_ = std::string("building the decoder: ") + (error != nullptr ? error->message : "unknown error");
      return;
    }
    g.core.gst_bin_add(reinterpret_cast<GstBin*>(self.pipeline), decode);
    GstElement* sink = g.core.gst_bin_get_by_name(reinterpret_cast<GstBin*>(decode), "frames");
    g.gobject.g_signal_connect_data(sink, "handoff", reinterpret_cast<GCallback>(on_frame), data, nullptr,
                                    GConnectFlags{});
    g.core.gst_object_unref(sink);
    g.core.gst_element_sync_state_with_parent(decode);
    GstPad* input = g.core.gst_element_get_static_pad(decode, "sink");
    if (g.core.gst_pad_link(pad, input) != GST_PAD_LINK_OK) {
      std::lock_guard lock(self.mutex_);
      self.problem_ = "linking the decoder to webrtcbin failed";
    }
    g.core.gst_object_unref(input);
  }

  static void on_frame(GstElement*, GstBuffer* buffer, GstPad*, gpointer data) {
    static_cast<WebrtcbinReceiver*>(data)->on_picture_(buffer);
  }

  bool bgra_;
  PictureHandler on_picture_;
  std::mutex mutex_;
  std::vector<std::pair<guint, std::string>> candidates_;  // guarded by mutex_
  std::string problem_;                                     // guarded by mutex_
};

}  // namespace jorv::testing
