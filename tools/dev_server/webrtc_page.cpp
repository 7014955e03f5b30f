// The WebRTC test page's signalling, in the service's place: the page's offer, candidates, bitrate
// and close go to every agent as the service's commands; what the agents send back for a page's
// session (answer, candidates, displays, diagnostics, close) is kept for the page to poll; and what
// the page reports about the video it plays is printed as one line.
//
// Only candidates on loopback pass, both ways: the server stands in for a service on this machine,
// and nothing it sets up may send traffic anywhere else.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include "shared/agent/remote_desktop_reports.h"
#include "shared/server_message.h"
#include "shared/wire/one_pass.h"
#include "tools/dev_server/feature.h"
#include "tools/dev_server/output.h"
#include "tools/dev_server/webrtc_page.h"

namespace jorv::dev_server {
namespace {

using wire::field;

// What the page posts, one record per route.

struct PageOffer {
  std::string session_id;
  std::string sdp;
  uint32_t width = 1280;
  uint32_t height = 720;
  uint32_t fps = 30;
  static constexpr std::string_view wire_name = "PageOffer";
  static constexpr auto wire_fields() {
    using R = PageOffer;
    return std::tuple{field("session_id", &R::session_id), field("sdp", &R::sdp), field("width", &R::width).defaulted(),
                      field("height", &R::height).defaulted(), field("fps", &R::fps).defaulted()};
  }
};

struct PageCandidate {
  std::string session_id;
  std::string candidate;  // empty: the page has no more
  std::optional<std::string> sdp_mid;
  std::optional<uint32_t> sdp_m_line_index;
  static constexpr std::string_view wire_name = "PageCandidate";
  static constexpr auto wire_fields() {
    using R = PageCandidate;
    return std::tuple{field("session_id", &R::session_id), field("candidate", &R::candidate),
                      field("sdp_mid", &R::sdp_mid).defaulted(), field("sdp_m_line_index", &R::sdp_m_line_index).defaulted()};
  }
};

struct PageControl {
  std::string session_id;
  uint32_t max_bitrate_kbps = 0;
  static constexpr std::string_view wire_name = "PageControl";
  static constexpr auto wire_fields() {
    return std::tuple{field("session_id", &PageControl::session_id),
                      field("max_bitrate_kbps", &PageControl::max_bitrate_kbps)};
  }
};

// The page's poll: the agents' messages for its session from the `from`th on.
struct PageEvents {
  std::string session_id;
  uint32_t from = 0;
  static constexpr std::string_view wire_name = "PageEvents";
  static constexpr auto wire_fields() {
    return std::tuple{field("session_id", &PageEvents::session_id), field("from", &PageEvents::from).defaulted()};
  }
};

struct PageClose {
  std::string session_id;
  static constexpr std::string_view wire_name = "PageClose";
  static constexpr auto wire_fields() { return std::tuple{field("session_id", &PageClose::session_id)}; }
};

// What the page saw in the last second: the played size, pictures shown and read from the strip,
// and how old they were when shown.
struct PageReport {
  std::string session_id;
  std::string connection;  // the page's peer-connection state
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t fps = 0;
  uint32_t frames = 0;  // pictures whose strip was read, since the start
  uint32_t frames_decoded = 0;   // the browser's count, since the start
  uint32_t kbytes_received = 0;  // of video, since the start
  std::optional<uint32_t> latency_p50_ms;
  std::optional<uint32_t> latency_p95_ms;
  static constexpr std::string_view wire_name = "PageReport";
  static constexpr auto wire_fields() {
    using R = PageReport;
    return std::tuple{field("session_id", &R::session_id),
                      field("connection", &R::connection),
                      field("width", &R::width),
                      field("height", &R::height),
                      field("fps", &R::fps),
                      field("frames", &R::frames),
                      field("frames_decoded", &R::frames_decoded).defaulted(),
                      field("kbytes_received", &R::kbytes_received).defaulted(),
                      field("latency_p50_ms", &R::latency_p50_ms).defaulted(),
                      field("latency_p95_ms", &R::latency_p95_ms).defaulted()};
  }
};

// A page that opens sessions without end, or never polls, costs a bounded amount.
constexpr std::size_t kMaxSessions = 16;
constexpr std::size_t kMaxEventsPerSession = 512;
constexpr std::size_t kMaxSessionIdLength = 64;

// The agents' messages for one page session, as JSON objects with their "type", in arrival order.
struct PageSession {
  std::vector<std::string> events;
};

struct PageSessions {
  std::map<std::string, PageSession, std::less<>> by_id;
  std::deque<std::string> oldest_first;

  PageSession* find(std::string_view id) {
    const auto it = by_id.find(id);
    return it == by_id.end() ? nullptr : &it->second;
  }

  // A new session, or a fresh start for an id the page offers again.
  void open(const std::string& id) {
    if (find(id) == nullptr) {
      oldest_first.push_back(id);
      if (oldest_first.size() > kMaxSessions) {
        by_id.erase(oldest_first.front());
        oldest_first.pop_front();
      }
    }
    by_id[id] = PageSession{};
  }
};

// Ids are printed in the server's lines: plain ones only, so they cannot disturb its output.
bool plain_session_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxSessionIdLength) return false;
  for (char c : id) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!plain) return false;
  }
  return true;
}

// The connection address of a candidate line (with or without "candidate:"): its fifth field.
bool candidate_on_loopback(std::string_view candidate) {
  if (candidate.starts_with("candidate:")) candidate.remove_prefix(std::string_view("candidate:").size());
  std::string_view address;
  for (int index = 0; index <= 4; ++index) {
    while (candidate.starts_with(' ')) candidate.remove_prefix(1);
    const auto end = std::min(candidate.find(' '), candidate.size());
    address = candidate.substr(0, end);
    candidate.remove_prefix(end);
  }
  boost::system::error_code ec;
  const auto parsed = boost::asio::ip::make_address(std::string(address), ec);
  return !ec && parsed.is_loopback();
}

template <class K>
std::string tagged_json(const K& message) {
  std::string out;
  wire::Writer w(out);
  {
    wire::ObjectWriter ow(w);
    ow.name("type").string(K::wire_tag);
    wire::write_record_fields(ow, message);
  }
  return out;
}

HttpResponse json_ok(std::string body = "{}") {
  return HttpResponse{200, "application/json", std::move(body)};
}

// Milliseconds of CLOCK_MONOTONIC, the clock of the stand-in screen's frame numbers: the page sets
// its own clock against it to tell how old a picture is.
double monotonic_ms() {
  const auto since = std::chrono::steady_clock::now().time_since_epoch();
  return std::chrono::duration<double, std::milli>(since).count();
}

std::string latency_text(const PageReport& r) {
  if (!r.latency_p50_ms || !r.latency_p95_ms) return "latency unknown";
  return fmt::format("latency p50 {} ms p95 {} ms", *r.latency_p50_ms, *r.latency_p95_ms);
}

std::string printable_state(std::string_view state) {
  std::string out;
  for (char c : state.substr(0, 32)) out += (c >= 'a' && c <= 'z') || c == '-' ? c : '?';
  return out;
}

// Reads a posted record of a page session the server knows (or, for an offer, of any plain id);
// the error answer when it is not one.
template <class R>
std::variant<R, HttpResponse> page_record(const HttpRequest& req, PageSessions& sessions, bool known) {
  auto decoded = wire::decode_record_one_pass<R>(req.body);
  if (!decoded) return error_response(400, decoded.error().text());
  if (!plain_session_id(decoded->session_id)) return error_response(400, "session_id must be 1 to 64 letters, digits, - or _");
  if (known && sessions.find(decoded->session_id) == nullptr) return error_response(404, "no such page session");
  return std::move(*decoded);
}

void send_command(Agents& agents, ServerMessage message) {
  agents.send_to_all(server_message_to_json_bytes(message));
}

class WebrtcPage {
 public:
  explicit WebrtcPage(Agents& agents) : agents_(agents) {}

  HttpResponse offer(const HttpRequest& req) {
    auto record = page_record<PageOffer>(req, sessions_, false);
    if (auto* answer = std::get_if<HttpResponse>(&record)) return std::move(*answer);
    auto& offer = std::get<PageOffer>(record);
    if (agents_.count() == 0) return error_response(503, "no agent is connected");
    sessions_.open(offer.session_id);
    server_msg::RemoteDesktopRequest request;
    request.session_id = offer.session_id;
    request.sdp = std::move(offer.sdp);
    request.codec = NegotiatedCodec{VideoCodec::H264Software, offer.width, offer.height, offer.fps};
    // One server without URLs: no STUN server at all, where an empty list would make the agent use
    // its public default.
    request.ice_servers = {IceServer{}};
    request.operator_name = "test page";
    send_command(agents_, std::move(request));
    say(fmt::format("webrtc page {}: offer sent to {} agent(s)", offer.session_id, agents_.count()));
    return json_ok();
  }

  HttpResponse candidate(const HttpRequest& req) {
    auto record = page_record<PageCandidate>(req, sessions_, true);
    if (auto* answer = std::get_if<HttpResponse>(&record)) return std::move(*answer);
    auto& c = std::get<PageCandidate>(record);
    if (c.candidate.empty()) {
      say(fmt::format("webrtc page {}: end of candidates for the agent", c.session_id));
    } else if (!candidate_on_loopback(c.candidate)) {
      say(fmt::format("webrtc page {}: kept back a candidate not on loopback: {}", c.session_id, c.candidate));
      return json_ok(R"({"forwarded":false})");
    } else {
      say(fmt::format("webrtc page {}: candidate for the agent: {}", c.session_id, c.candidate));
    }
    send_command(agents_, server_msg::RemoteDesktopIce{c.session_id, c.candidate, c.sdp_mid, c.sdp_m_line_index});
    return json_ok(R"({"forwarded":true})");
  }

  HttpResponse control(const HttpRequest& req) {
    auto record = page_record<PageControl>(req, sessions_, true);
    if (auto* answer = std::get_if<HttpResponse>(&record)) return std::move(*answer);
    const auto& c = std::get<PageControl>(record);
    server_msg::RemoteDesktopControl control;
    control.session_id = c.session_id;
    control.max_bitrate_kbps = c.max_bitrate_kbps;
    send_command(agents_, std::move(control));
    say(fmt::format("webrtc page {}: bitrate at most {} kbit/s asked of the agent", c.session_id, c.max_bitrate_kbps));
    return json_ok();
  }

  HttpResponse close(const HttpRequest& req) {
    auto record = page_record<PageClose>(req, sessions_, true);
    if (auto* answer = std::get_if<HttpResponse>(&record)) return std::move(*answer);
    const auto& c = std::get<PageClose>(record);
    send_command(agents_, server_msg::RemoteDesktopClose{c.session_id, CloseReason::OperatorClosed, false});
    say(fmt::format("webrtc page {}: close asked of the agent", c.session_id));
    return json_ok();
  }

  HttpResponse events(const HttpRequest& req) {
    auto record = page_record<PageEvents>(req, sessions_, true);
    if (auto* answer = std::get_if<HttpResponse>(&record)) return std::move(*answer);
    const auto& poll = std::get<PageEvents>(record);
    const auto& events = sessions_.find(poll.session_id)->events;
    std::string body = fmt::format(R"({{"monotonic_ms":{:.3f},"events":[)", monotonic_ms());
    for (std::size_t i = std::min<std::size_t>(poll.from, events.size()); i < events.size(); ++i) {
      if (i > poll.from) body += ',';
      body += events[i];
    }
    body += "]}";
    return json_ok(std::move(body));
  }

  HttpResponse report(const HttpRequest& req) {
    auto record = page_record<PageReport>(req, sessions_, true);
    if (auto* answer = std::get_if<HttpResponse>(&record)) return std::move(*answer);
    const auto& r = std::get<PageReport>(record);
    say(fmt::format("webrtc page {}: {}, {}x{}, {} frames/s, {} frames read, {} decoded, {} kB received, {}",
                    r.session_id, printable_state(r.connection), r.width, r.height, r.fps, r.frames, r.frames_decoded,
                    r.kbytes_received, latency_text(r)));
    return json_ok();
  }

  // Keeps an agent's message for the page whose session it names.
  template <class K>
  void keep(const K& message) {
    PageSession* session = sessions_.find(message.session_id);
    if (session == nullptr) return;
    if constexpr (std::is_same_v<K, agent_msg::RemoteDesktopIce>) {
      if (!candidate_on_loopback(message.candidate)) {
        say(fmt::format("webrtc page {}: kept back the agent's candidate not on loopback", message.session_id));
        return;
      }
    }
    if (session->events.size() >= kMaxEventsPerSession) {
      say(fmt::format("webrtc page {}: the page has not taken the agent's last {} messages; dropping this one",
                      message.session_id, kMaxEventsPerSession));
      return;
    }
    session->events.push_back(tagged_json(message));
  }

 private:
  Agents& agents_;
  PageSessions sessions_;
};

template <class K>
Recorder keeper(const std::shared_ptr<WebrtcPage>& page) {
  return Recorder::of<K>([page](K& message) {
    page->keep(message);
    return Recorded::PassOn;
  });
}

}  // namespace

Feature webrtc_page_feature(Agents& agents) {
  auto page = std::make_shared<WebrtcPage>(agents);
  Feature f;
  f.page_routes.push_back({"GET", "/webrtc", [](const HttpRequest&) -> std::optional<HttpResponse> {
                             return HttpResponse{200, "text/html; charset=utf-8", std::string(webrtc_page_html())};
                           }});
  auto post = [&f, page](std::string path, HttpResponse (WebrtcPage::*handle)(const HttpRequest&)) {
    f.page_routes.push_back({"POST", std::move(path), [page, handle](const HttpRequest& req) -> std::optional<HttpResponse> {
                               return ((*page).*handle)(req);
                             }});
  };
  post("/webrtc/offer", &WebrtcPage::offer);
  post("/webrtc/ice", &WebrtcPage::candidate);
  post("/webrtc/control", &WebrtcPage::control);
  post("/webrtc/close", &WebrtcPage::close);
  post("/webrtc/report", &WebrtcPage::report);
  post("/webrtc/events", &WebrtcPage::events);
  f.recorders.push_back(keeper<agent_msg::RemoteDesktopAnswer>(page));
  f.recorders.push_back(keeper<agent_msg::RemoteDesktopIce>(page));
  f.recorders.push_back(keeper<agent_msg::RemoteDesktopDisplays>(page));
  f.recorders.push_back(keeper<agent_msg::RemoteDesktopDiagnostic>(page));
  f.recorders.push_back(keeper<agent_msg::RemoteDesktopClosed>(page));
  return f;
}

}  // namespace jorv::dev_server
