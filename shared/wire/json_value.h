#pragma once

// The "any JSON value" field type: a command's free payload. Read from buffered content with
// object members sorted by key bytes and the last of a repeated key kept; written compactly.

#include <string>

#include "shared/wire/value.h"

namespace jorv::wire {

struct JsonValue {
  Value value;  // normalised: every object sorted by key, keys unique

  static JsonValue from(Value v);  // normalises
  bool operator==(const JsonValue&) const = default;
};

void write_json_value(std::string& out, const Value& v);
// Null, Bool(true), Number(1.5), String("x"), Array [..], Object {"k": ..}.
void debug_json_value(std::string& out, const Value& v);

}  // namespace jorv::wire
