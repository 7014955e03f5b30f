/*
 * Brings parsed values into a normal form and renders them as compact JSON or as debug text.
 * JsonValue::from takes the tree over and normalises it, so two results compare equal whatever the
 * member order of their texts. Both writers walk the tree recursively and append to the caller's
 * string in the order the members stand. Neither of them sorts, so the output has ordered keys
 * only if the value was normalised before.
 */
#include "shared/wire/json_value.h"

#include <algorithm>

#include "shared/wire/decode_error.h"
#include "shared/wire/writer.h"

namespace jorv::wire {
namespace {

// Works in place from the outermost object inwards. Arrays keep their order, since position
// carries meaning there, and scalars are left as they are.
void normalise(Value& v) {
  if (v.is_array()) {
    for (auto& item : v.as_array()) normalise(item);
  } else if (v.is_object()) {
    auto& members = v.as_object();
    std::stable_sort(members.begin(), members.end(), [](const Member& a, const Member& b) { return a.key < b.key; });
    // Of equal keys the stable sort keeps the text's order: the last one wins.
    Value::Object unique;
    unique.reserve(members.size());
    for (auto& m : members) {
      if (!unique.empty() && unique.back().key == m.key) unique.back().value = std::move(m.value);
      else unique.push_back(std::move(m));
    }
    members = std::move(unique);
    // Only surviving members are descended into, so a value replaced by a later duplicate costs no
    // further work. For example {"b":1,"a":2,"b":3} sorts to a:2, b:1, b:3 and ends as a:2, b:3.
    for (auto& m : members) normalise(m.value);
  }
}

}  // namespace

JsonValue JsonValue::from(Value v) {
  normalise(v);
  return JsonValue{std::move(v)};
}

void write_json_value(std::string& out, const Value& v) {
  // Brackets and commas go straight to out while scalars go through w, so this relies on the
  // writer appending to the same string at once.
  Writer w(out);
  switch (v.kind()) {
    case Value::Kind::Null: w.null(); break;
    case Value::Kind::Bool: w.boolean(v.as_bool()); break;
    case Value::Kind::U64: w.u64(v.as_u64()); break;
    case Value::Kind::I64: w.i64(v.as_i64()); break;
    case Value::Kind::F64: w.f64(v.as_f64()); break;
    case Value::Kind::String: w.string(v.as_string()); break;
    case Value::Kind::Array: {
      out += '[';
      bool first = true;
      for (const auto& item : v.as_array()) {
        if (!first) out += ',';
        first = false;
        write_json_value(out, item);
      }
      out += ']';
      break;
    }
    case Value::Kind::Object: {
      out += '{';
      bool first = true;
      for (const auto& m : v.as_object()) {
        if (!first) out += ',';
        first = false;
        w.string(m.key);
        out += ':';
        write_json_value(out, m.value);
      }
      out += '}';
      break;
    }
  }
}

void debug_json_value(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: out += "Null"; break;
    case Value::Kind::Bool: out += v.as_bool() ? "Bool(true)" : "Bool(false)"; break;
    case Value::Kind::U64:
    case Value::Kind::I64:
    case Value::Kind::F64:
      out += "Number(";
      // Numbers take their JSON form here too, so a change to the wire layout of floats also
      // changes the debug text.
      write_json_value(out, v);
      out += ')';
      break;
    case Value::Kind::String:
      out += "String(";
      append_debug_quoted(out, v.as_string());
      out += ')';
      break;
    case Value::Kind::Array: {
      out += "Array [";
      bool first = true;
      for (const auto& item : v.as_array()) {
        if (!first) out += ", ";
        first = false;
        debug_json_value(out, item);
      }
      out += ']';
      break;
    }
    case Value::Kind::Object: {
      out += "Object {";
      bool first = true;
      for (const auto& m : v.as_object()) {
        if (!first) out += ", ";
        first = false;
        append_debug_quoted(out, m.key);
        out += ": ";
        debug_json_value(out, m.value);
      }
      out += '}';
      break;
    }
  }
}

}  // namespace jorv::wire
