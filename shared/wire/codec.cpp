/*
 * Picks a variant of an enumeration from JSON and returns its index, along with the remaining
 * content where the variant carries fields. scan_tagged works on text through a Parser and
 * split_tagged on an already buffered Value; both accept an object holding the tag under its key,
 * or an array with the tag first. read_leading_tag_direct handles only an object whose first
 * member is the tag and gives up on anything else. An index is a position in the caller's name
 * list, so the order of that list must match the variants.
 */
#include "shared/wire/codec.h"

#include <cmath>

#include "shared/wire/tagged.h"

namespace jorv::wire {

// Sets no message: the failure says only that the direct route does not apply to this input.
void stop_direct_read() { throw DecodeFailure{}; }

std::string RecordNames::expecting() const {
  std::string out = enum_name.empty() ? "struct " : "struct variant ";
  if (!enum_name.empty()) {
    out += enum_name;
    out += "::";
  }
  out += name;
  return out;
}

// NaN and the infinities are spelled out here, so append_f32 is handed only finite values.
void debug_f32(std::string& out, float v) {
  if (std::isnan(v)) out += "NaN";
  else if (std::isinf(v)) out += v > 0 ? "inf" : "-inf";
  else append_f32(out, v);
}

namespace {

// Codec<E>::read casts the returned position straight to the enumerator, so names must be listed
// in value order.
std::size_t match_name(std::string_view text, std::span<const std::string_view> names) {
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == text) return i;
  throw_decode(err::unknown_variant(text, names));
}

}  // namespace

std::size_t read_enum_index(Value& v, std::span<const std::string_view> names) {
  if (v.is_string()) return match_name(v.as_string(), names);
  if (v.is_object()) {
    auto& members = v.as_object();
    if (members.size() != 1) throw_decode(err::invalid_value("map", "map with a single key"));
    // The name is checked before the value, so {"nope":1} reports the unknown variant and not the
    // unsuitable value.
    const std::size_t idx = match_name(members[0].key, names);
    const Value& inner = members[0].value;
    const bool unit = inner.is_null() || (inner.is_object() && inner.as_object().empty());
    if (!unit) throw_decode(err::invalid_type(describe_found(inner), "unit"));
    return idx;
  }
  throw_decode(err::invalid_type(describe_found(v), "string or map"));
}

namespace {

std::size_t read_tag_here(Parser& p, std::span<const std::string_view> tags) {
  const int c = p.peek_ws();
  if (c < 0) p.fail_peek("EOF while parsing a value");
  if (c != '"') p.fail_invalid_type_here("variant identifier");
  p.eat();
  std::string tag;
  p.parse_string(tag);
  // Same search as match_name, but a miss goes through p.fail so that the parser reports it.
  for (std::size_t i = 0; i < tags.size(); ++i)
    if (tags[i] == tag) return i;
  p.fail(err::unknown_variant(tag, tags));
}

std::size_t read_tag_value(Value& v, std::span<const std::string_view> tags) {
  if (!v.is_string()) throw_decode(err::invalid_type(describe_found(v), "variant identifier"));
  return match_name(v.as_string(), tags);
}

std::string enum_expecting(std::string_view enum_name) {
  return "internally tagged enum " + std::string(enum_name);
}

}  // namespace

TaggedScan scan_tagged(Parser& p, std::string_view tag_key, std::span<const std::string_view> tags,
                       std::string_view enum_name) {
  const int c = p.peek_ws();
  if (c < 0) p.fail_peek("EOF while parsing a value");
  if (c == '{') {
    p.enter_nested();
    p.eat();
    Value::Object members;
    std::optional<std::size_t> tag;
    // The tag may come after other members, so those are buffered as they are met and the tag
    // itself is left out. Repeats of other keys are kept here; read_record_body rejects them for
    // known fields.
    for (bool first = true; p.next_member(first); first = false) {
      std::string key;
      p.parse_key(key);
      if (key == tag_key) {
        // Tested before the second tag's value is parsed, so a repeat is reported even if that
        // value is malformed.
        if (tag) {
          p.peek_ws();
          p.fail(err::duplicate_field(tag_key));
        }
        p.parse_colon();
        tag = read_tag_here(p, tags);
      } else {
        p.parse_colon();
        members.push_back(Member{std::move(key), p.parse_value()});
      }
    }
    p.eat();
    p.leave_nested();
    if (!tag) p.fail(err::missing_field(tag_key));
    return TaggedScan{*tag, Value::object(std::move(members))};
  }
  if (c == '[') {
    p.enter_nested();
    p.eat();
    if (!p.next_element(true)) {
      p.eat();
      p.fail(err::missing_field(tag_key));
    }
    const std::size_t tag = read_tag_here(p, tags);
    // ["config", 30] gives the index of config and the array [30], so element 0 lines up with the
    // kind's first field.
    Value::Array rest;
    while (p.next_element(false)) rest.push_back(p.parse_value());
    p.eat();
    p.leave_nested();
    return TaggedScan{tag, Value::array(std::move(rest))};
  }
  p.fail_invalid_type_here(enum_expecting(enum_name));
}

// On success the parser stands just after the tag value, still inside the object and one nesting
// level deep; the caller has to read the remaining members and the closing brace, then leave the
// level. A stop can come after input was consumed and the level entered, and neither is undone
// here.
std::size_t read_leading_tag_direct(Parser& p, std::string_view tag_key, std::span<const std::string_view> tags) {
  if (p.peek_ws() != '{') stop_direct_read();
  p.enter_nested();
  p.eat();
  if (!p.next_member(true) || p.parse_key_view() != tag_key) stop_direct_read();
  p.parse_colon();
  if (p.peek_ws() != '"') stop_direct_read();
  p.eat();
  const std::string_view tag = p.parse_string_view();
  for (std::size_t i = 0; i < tags.size(); ++i)
    if (tags[i] == tag) return i;
  stop_direct_read();
}

TaggedScan split_tagged(Value& v, std::string_view tag_key, std::span<const std::string_view> tags,
                        std::string_view enum_name) {
  if (v.is_object()) {
    auto& members = v.as_object();
    std::optional<std::size_t> tag;
    std::size_t tag_at = 0;
    for (std::size_t i = 0; i < members.size(); ++i) {
      // The loop runs on after the first match so that a second tag is noticed.
      if (members[i].key != tag_key) continue;
      if (tag) throw_decode(err::duplicate_field(tag_key));
      tag = read_tag_value(members[i].value, tags);
      tag_at = i;
    }
    if (!tag) throw_decode(err::missing_field(tag_key));
    // Erasing waits until the loop has ended, because it shifts the later members.
    members.erase(members.begin() + static_cast<std::ptrdiff_t>(tag_at));
    return TaggedScan{*tag, std::move(v)};
  }
  if (v.is_array()) {
    auto& items = v.as_array();
    if (items.empty()) throw_decode(err::missing_field(tag_key));
    const std::size_t tag = read_tag_value(items[0], tags);
    // The empty check above makes begin() + 1 valid; an array holding only the tag leaves rest
    // empty.
    Value::Array rest(std::make_move_iterator(items.begin() + 1), std::make_move_iterator(items.end()));
    return TaggedScan{tag, Value::array(std::move(rest))};
  }
  throw_decode(err::invalid_type(describe_found(v), enum_expecting(enum_name)));
}

}  // namespace jorv::wire
