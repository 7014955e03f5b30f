#include "platform/standin/fixture.h"

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/standin/settings.h"

namespace jorv::platform::standin {
namespace {

// Any other spelling gives nullopt, and the caller then leaves the field as it was.
std::optional<bool> parse_flag(std::string_view v) {
  if (v == "1" || v == "true") return true;
  if (v == "0" || v == "false") return false;
  return std::nullopt;
}

Fixture from_environment() {
  const char* path = std::getenv(std::string(kFixtureEnv).c_str());
  if (path == nullptr || *path == '\0') return {};
  std::ifstream in(path);
  std::stringstream text;
  // A file that cannot be opened yields empty text, which parses to the defaults.
  text << in.rdbuf();
  return parse_fixture(text.str());
}

struct State {
  std::mutex mu;
  std::optional<Fixture> fixture;
};

State& state() {
  static State s;
  return s;
}

std::atomic<uint32_t> g_screen_capture_requests{0};
std::atomic<uint32_t> g_app_nap_activities{0};

}  // namespace

void note_screen_capture_request() { ++g_screen_capture_requests; }
// A delta of -1 converts to 4294967295, and the unsigned addition wraps, so the count drops by
// one.
void note_app_nap_activity(int delta) { g_app_nap_activities += static_cast<uint32_t>(delta); }

Fixture parse_fixture(std::string_view text) {
  Fixture f;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = line.substr(0, eq);
    std::string_view value = line.substr(eq + 1);
    if (key == "accessibility") {
      if (auto b = parse_flag(value)) f.accessibility = *b;
    } else if (key == "screen_recording") {
      if (auto b = parse_flag(value)) f.screen_recording = *b;
    } else if (key == "preflight") {
      f.preflight_available = value != "missing";
    } else if (key == "request") {
      f.request_available = value != "missing";
    } else if (key == "displays") {
      // stoul throws on text with no number; the count then keeps its earlier value or stays
      // unset.
      try {
        f.displays = static_cast<uint32_t>(std::stoul(std::string(value)));
      } catch (...) {
      }
    } else if (key == "fetch_error") {
      f.fetch_error = std::string(value);
    }
  }
  return f;
}

Fixture current_fixture() {
  State& s = state();
  std::lock_guard lock(s.mu);
  // Loading under the lock keeps two first readers from both reading the file.
  if (!s.fixture) s.fixture = from_environment();
  return *s.fixture;
}

void set_fixture(const Fixture& fixture) {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.fixture = fixture;
}

void reset_fixture() {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.fixture.reset();
  // The App-Nap count stays, because it follows activities that may still be held and will be
  // subtracted later.
  g_screen_capture_requests = 0;
}

uint32_t screen_capture_requests() { return g_screen_capture_requests.load(); }
uint32_t app_nap_activities() { return g_app_nap_activities.load(); }

}  // namespace jorv::platform::standin
