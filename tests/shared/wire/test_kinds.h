/*
 * Supplies the sample types that the wire tests encode and decode, and two helpers that turn a
 * decode and re-encode into one comparable string. The records describe themselves to the codec
 * through wire_name and wire_fields(), and the kinds of a tagged enumeration add wire_tag.
 * Variants gather the kinds, while EnumNames and TaggedInfo specialisations name the enumerations
 * and variants. Those specialisations stand before the helpers because they must be declared
 * before the codec is first instantiated for these types.
 */
#pragma once

// Small kinds and records used only by the codec's own tests: one of every field rule and type.

#include <optional>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "shared/wire/tagged.h"

namespace jorv::wire::testing {

// The values run from 0 without gaps and the EnumNames tables below follow the same order:
// DarkBlue is 1, and dark_blue is entry 1. Keep both tables in step when adding a name.
enum class Colour : uint8_t { Red, DarkBlue, Green };
enum class Pair : uint8_t { Yes, No };
enum class Solo : uint8_t { Only };

struct Point {
  int32_t x = 0;
  int32_t y = 0;
  static constexpr std::string_view wire_name = "Point";
  // Each entry ties a JSON key to a member. The members are written in the order of this tuple,
  // whatever order the input had.
  static constexpr auto wire_fields() { return std::tuple{field("x", &Point::x), field("y", &Point::y)}; }
  bool operator==(const Point&) const = default;
};

struct Settings {
  std::string name;
  bool enabled = true;
  std::optional<std::string> note;
  std::vector<std::string> tags;
  static constexpr std::string_view wire_name = "Settings";
  static constexpr auto wire_fields() {
    // Input may leave out enabled and tags, and output leaves out note when it holds nothing.
    return std::tuple{field("name", &Settings::name), field("enabled", &Settings::enabled).defaulted(),
                      field("note", &Settings::note).omit_when_absent(), field("tags", &Settings::tags).defaulted()};
  }
  bool operator==(const Settings&) const = default;
};

// A tagged enumeration nested inside a message, with the tag key "kind".
namespace test_event {
struct Move {
  int32_t x = 0;
  int32_t y = 0;
  static constexpr std::string_view wire_name = "Move";
  static constexpr std::string_view wire_tag = "move";
  static constexpr auto wire_fields() { return std::tuple{field("x", &Move::x), field("y", &Move::y)}; }
  bool operator==(const Move&) const = default;
};
struct Key {
  std::string text;
  static constexpr std::string_view wire_name = "Key";
  static constexpr std::string_view wire_tag = "key";
  // Marking the field redacted() does not change the JSON: a text of "a" is still written as
  // "text":"a".
  static constexpr auto wire_fields() { return std::tuple{field("text", &Key::text).redacted()}; }
  bool operator==(const Key&) const = default;
};
}  // namespace test_event
using TestEvent = std::variant<test_event::Move, test_event::Key>;

// Read in one pass from its text, like the enrolment reply.
struct Redeem {
  std::string device_id;
  std::string device_token;
  uint64_t heartbeat_interval_secs = 0;
  static constexpr std::string_view wire_name = "Redeem";
  static constexpr auto wire_fields() {
    // The array form takes its values in this order, so moving an entry changes what ["d","t",30]
    // means.
    return std::tuple{field("device_id", &Redeem::device_id), field("device_token", &Redeem::device_token).redacted(),
                      field("heartbeat_interval_secs", &Redeem::heartbeat_interval_secs)};
  }
  bool operator==(const Redeem&) const = default;
};

namespace test_msg {

struct Config {
  // Redeem has the same key with a wider type, and the faults show the difference: this field
  // expects u32, that one u64.
  uint32_t heartbeat_interval_secs = 0;
  static constexpr std::string_view wire_name = "Config";
  static constexpr std::string_view wire_tag = "config";
  static constexpr auto wire_fields() {
    return std::tuple{field("heartbeat_interval_secs", &Config::heartbeat_interval_secs)};
  }
  bool operator==(const Config&) const = default;
};

struct Sample {
  std::string device_id;
  std::optional<std::string> token;
  uint8_t small = 0;
  uint16_t medium = 0;
  uint64_t large = 0;
  int32_t offset = 0;
  float ratio = 0;
  Timestamp at;
  Colour colour = Colour::Red;
  std::optional<uint32_t> maybe;
  std::vector<Point> points;
  Settings settings;
  JsonValue payload;
  bool flag = false;
  static constexpr std::string_view wire_name = "Sample";
  static constexpr std::string_view wire_tag = "sample";
  static constexpr auto wire_fields() {
    // The flag entry needs both of its rules: a Sample whose flag is false is written without the
    // key, so reading that text back must accept its absence.
    return std::tuple{field("device_id", &Sample::device_id),
                      field("token", &Sample::token).redacted(),
                      field("small", &Sample::small),
                      field("medium", &Sample::medium),
                      field("large", &Sample::large),
                      field("offset", &Sample::offset),
                      field("ratio", &Sample::ratio),
                      field("at", &Sample::at),
                      field("colour", &Sample::colour),
                      field("maybe", &Sample::maybe).omit_when_absent(),
                      field("points", &Sample::points).defaulted(),
                      field("settings", &Sample::settings),
                      field("payload", &Sample::payload),
                      field("flag", &Sample::flag).defaulted().omit_when_default()};
  }
  // Compares ratio with the float ==, so a Sample holding a NaN ratio is not equal even to itself.
  bool operator==(const Sample&) const = default;
};

struct Stamped {
  std::string id;
  Timestamp ts;
  // Gives the same value on each call, so a test can predict what ts holds when this default is
  // used.
  static Timestamp reading_time() { return Timestamp{1'000'000'000, 5}; }
  static constexpr std::string_view wire_name = "Stamped";
  static constexpr std::string_view wire_tag = "stamped";
  static constexpr auto wire_fields() {
    return std::tuple{field("id", &Stamped::id), field("ts", &Stamped::ts).defaulted(&Stamped::reading_time)};
  }
  bool operator==(const Stamped&) const = default;
};

struct Ping {
  static constexpr std::string_view wire_name = "Ping";
  static constexpr std::string_view wire_tag = "ping";
  // With no entries, a ping is written as its tag alone, and other members in its input are
  // ignored.
  static constexpr auto wire_fields() { return std::tuple{}; }
  bool operator==(const Ping&) const = default;
};

// A nested tagged enumeration, the two- and one-name enumerations and a secret optional.
struct Wrapped {
  TestEvent event;
  Pair answer = Pair::Yes;
  std::optional<Solo> solo;
  std::optional<std::string> secret;
  static constexpr std::string_view wire_name = "Wrapped";
  static constexpr std::string_view wire_tag = "wrapped";
  static constexpr auto wire_fields() {
    // An event is all the input needs. For {"type":"wrapped","event":{"kind":"key","text":"a"}}
    // the output gains "answer":"yes" from the default and "solo":null, because solo has no omit
    // rule, while the absent secret is left out.
    return std::tuple{field("event", &Wrapped::event), field("answer", &Wrapped::answer).defaulted(),
                      field("solo", &Wrapped::solo), field("secret", &Wrapped::secret).redacted().omit_when_absent()};
  }
  bool operator==(const Wrapped&) const = default;
};

}  // namespace test_msg

using TestMessage =
    std::variant<test_msg::Config, test_msg::Sample, test_msg::Stamped, test_msg::Ping, test_msg::Wrapped>;

}  // namespace jorv::wire::testing

namespace jorv::wire {
template <>
struct EnumNames<testing::Colour> {
  static constexpr std::array<std::string_view, 3> wire = {"red", "dark_blue", "green"};
  static constexpr std::array<std::string_view, 3> debug = {"Red", "DarkBlue", "Green"};
};
template <>
struct EnumNames<testing::Pair> {
  static constexpr std::array<std::string_view, 2> wire = {"yes", "no"};
  static constexpr std::array<std::string_view, 2> debug = {"Yes", "No"};
};
template <>
struct EnumNames<testing::Solo> {
  static constexpr std::array<std::string_view, 1> wire = {"only"};
  static constexpr std::array<std::string_view, 1> debug = {"Only"};
};
// The name appears in faults such as "expected internally tagged enum TestEvent". The key differs
// from TestMessage's "type", so a fault about a missing or repeated tag shows which level it came
// from.
template <>
struct TaggedInfo<testing::TestEvent> {
  static constexpr std::string_view name = "TestEvent";
  static constexpr std::string_view tag_key = "kind";
};
template <>
struct TaggedInfo<testing::TestMessage> {
  static constexpr std::string_view name = "TestMessage";
  static constexpr std::string_view tag_key = "type";
};
}  // namespace jorv::wire

namespace jorv::wire::testing {

// "ok <compact re-encoding>" or "error <decode error text>", as wire-check prints them.
inline std::string round_trip(std::string_view text) {
  // Faults come back in the result here, so no try block is needed, unlike in read_as, which
  // drives the parser itself.
  auto r = decode_tagged<TestMessage>(text);
  if (!r) return "error " + r.error().text();
  return "ok " + encode_tagged(*r);
}

// Parses one JSON value and reads it by the rules of T: "ok <T written again>" or "error <text>".
template <class T>
std::string read_as(std::string_view json) {
  try {
    Parser p(json);
    Value v = p.parse_value();
    // Checked before T is read, so trailing characters win over a fault of type or value. In
    // round_trip it is the other way round: a kind's missing field is reported before trailing
    // characters.
    p.expect_end();
    T out = Codec<T>::read(v);
    std::string written;
    Writer w(written);
    Codec<T>::write(w, out);
    return "ok " + written;
  } catch (DecodeFailure& f) {
    return "error " + f.error.text();
  }
}

}  // namespace jorv::wire::testing
