#pragma once

// Tagged enumerations (ServerMessage, AgentMessage, HelperRequest, HelperResponse, InputEvent):
// a std::variant of kinds plus a TaggedInfo<V> specialisation.
//
// A message is read from text by the direct reader (direct_read.h) when it can: one pass straight
// into the kind. Otherwise the buffered reader decides: the tag is recognised during its one scan
// (faults there carry a position and stop at once), the other members are stored, then the kind's
// reader runs over them (faults without a position), and the trailing characters are examined
// last.
//
//   using ServerMessage = std::variant<server_msg::Welcome, ...>;
//   template <> struct TaggedInfo<ServerMessage> {
//     static constexpr std::string_view name = "ServerMessage";
//     static constexpr std::string_view tag_key = "type";
//   };

#include <array>
#include <string>
#include <string_view>
#include <variant>

#include "shared/expected.h"
#include "shared/wire/codec.h"
#include "shared/wire/direct_read.h"

namespace jorv::wire {

struct TaggedScan {
  std::size_t index = 0;
  Value body;  // the other members (object form) or the elements after the tag (array form)
};

// The top-level scan of a tagged message's text, leaving the parser after the value.
TaggedScan scan_tagged(Parser& p, std::string_view tag_key, std::span<const std::string_view> tags,
                       std::string_view enum_name);
// The same over an already buffered value (an enumeration nested inside a message).
TaggedScan split_tagged(Value& v, std::string_view tag_key, std::span<const std::string_view> tags,
                        std::string_view enum_name);

template <class V>
struct TaggedTraits;

template <class... K>
struct TaggedTraits<std::variant<K...>> {
  using V = std::variant<K...>;
  static constexpr std::array<std::string_view, sizeof...(K)> tags = {K::wire_tag...};

  template <class Kind>
  static V read_kind(Value& body) {
    V v(std::in_place_type<Kind>);
    read_record_body(std::get<Kind>(v), body, RecordNames{TaggedInfo<V>::name, Kind::wire_name});
    return v;
  }
  using Reader = V (*)(Value&);
  static constexpr std::array<Reader, sizeof...(K)> readers = {&read_kind<K>...};

  // The members after the tag, read straight from the text into `v`, which becomes that kind.
  template <class Kind>
  static void read_kind_direct(Parser& p, V& v) {
    static_assert(!has_field_named<Kind>(TaggedInfo<V>::tag_key), "a field named like the tag could never be read");
    read_members_direct(p, v.template emplace<Kind>(), TaggedInfo<V>::tag_key, false);
  }
  using DirectReader = void (*)(Parser&, V&);
  static constexpr std::array<DirectReader, sizeof...(K)> direct_readers = {&read_kind_direct<K>...};
};

// The direct reader's start of a tagged object: '{' and the tag as its first member, leaving the
// parser after the tag's value. Returns the kind's index; stops the direct reader otherwise.
std::size_t read_leading_tag_direct(Parser& p, std::string_view tag_key, std::span<const std::string_view> tags);

template <WireTagged V>
void read_tagged_direct_into(Parser& p, V& v) {
  const std::size_t index = read_leading_tag_direct(p, TaggedInfo<V>::tag_key, TaggedTraits<V>::tags);
  TaggedTraits<V>::direct_readers[index](p, v);
}

template <WireTagged V>
V read_tagged_direct(Parser& p) {
  V v;
  read_tagged_direct_into(p, v);
  return v;
}

template <WireTagged V>
std::string_view tag_of(const V& v) {
  return TaggedTraits<V>::tags[v.index()];
}

template <WireTagged V>
void encode_tagged(std::string& out, const V& v) {
  Writer w(out);
  std::visit(
      [&](const auto& kind) {
        using K = std::decay_t<decltype(kind)>;
        ObjectWriter ow(w);
        ow.name(TaggedInfo<V>::tag_key).string(K::wire_tag);
        write_record_fields(ow, kind);
      },
      v);
}

template <WireTagged V>
std::string encode_tagged(const V& v) {
  std::string out;
  out.reserve(kInitialMessageBuffer);
  encode_tagged(out, v);
  return out;
}

// The buffered reader alone: it decides every error text and position.
template <WireTagged V>
Expected<V, DecodeError> decode_tagged_buffered(std::string_view text) {
  try {
    Parser p(text);
    TaggedScan scan = scan_tagged(p, TaggedInfo<V>::tag_key, TaggedTraits<V>::tags, TaggedInfo<V>::name);
    V v = TaggedTraits<V>::readers[scan.index](scan.body);
    p.expect_end();
    return v;
  } catch (DecodeFailure& f) {
    return unexpected(std::move(f.error));
  }
}

// The direct reader first; whatever it stops on, the buffered reader reads again from the start.
template <WireTagged V>
Expected<V, DecodeError> decode_tagged(std::string_view text) {
  try {
    Parser p(text);
    V v = read_tagged_direct<V>(p);
    p.expect_end();
    return v;
  } catch (DecodeFailure&) {
  }
  return decode_tagged_buffered<V>(text);
}

// Nested tagged enumerations are field values like any other.
template <WireTagged V>
struct Codec<V> {
  static constexpr bool scalar = false;
  static std::string expecting() { return "internally tagged enum " + std::string(TaggedInfo<V>::name); }
  static void write(Writer& w, const V& v) { encode_tagged(w.buffer(), v); }
  static V read(Value& v) {
    TaggedScan scan = split_tagged(v, TaggedInfo<V>::tag_key, TaggedTraits<V>::tags, TaggedInfo<V>::name);
    return TaggedTraits<V>::readers[scan.index](scan.body);
  }
  static void debug(std::string& out, const V& v) {
    std::visit([&](const auto& kind) { debug_record(out, std::decay_t<decltype(kind)>::wire_name, kind); }, v);
  }
};

template <WireTagged V>
struct Direct<V> {
  static void read_into(Parser& p, V& v) { read_tagged_direct_into(p, v); }
  static V read(Parser& p) { return read_tagged_direct<V>(p); }
};

template <WireTagged V>
Expected<V, DecodeError> read_tagged_value(Value v) {
  try {
    return Codec<V>::read(v);
  } catch (DecodeFailure& f) {
    return unexpected(std::move(f.error));
  }
}

}  // namespace jorv::wire
