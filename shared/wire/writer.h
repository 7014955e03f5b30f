#pragma once

// The compact JSON writer: one growable buffer per message, appended to in one pass.

#include <cstdint>
#include <string>
#include <string_view>

#include "shared/wire/numbers.h"
#include "shared/wire/timestamp.h"

namespace jorv::wire {

inline constexpr std::size_t kInitialMessageBuffer = 128;

void append_json_string(std::string& out, std::string_view s);

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  std::string& buffer() { return out_; }
  void raw(std::string_view s) { out_ += s; }
  void raw(char c) { out_ += c; }
  void string(std::string_view s) { append_json_string(out_, s); }
  void boolean(bool b) { out_ += b ? "true" : "false"; }
  void null() { out_ += "null"; }
  void u64(uint64_t v);
  void i64(int64_t v);
  void f32(float v) { append_f32(out_, v); }
  void f64(double v) { append_f64(out_, v); }
  void timestamp(Timestamp t) {
    out_ += '"';
    append_timestamp(out_, t);
    out_ += '"';
  }

 private:
  std::string& out_;
};

// The object being written: knows whether a member has been written, so the next takes a comma.
class ObjectWriter {
 public:
  explicit ObjectWriter(Writer& w) : w_(w) { w_.raw('{'); }
  ~ObjectWriter() { w_.raw('}'); }
  ObjectWriter(const ObjectWriter&) = delete;
  ObjectWriter& operator=(const ObjectWriter&) = delete;

  // Appends the comma when needed, the key and the colon; the caller writes the value.
  Writer& key(std::string_view k) {
    if (!first_) w_.raw(',');
    first_ = false;
    w_.string(k);
    w_.raw(':');
    return w_;
  }
  // The same for a key that is a name from a field table or a tag key: plain text that needs no
  // escape (checked where the tables are used), so it is copied as it is.
  Writer& name(std::string_view k) {
    std::string& out = w_.buffer();
    if (!first_) out += ',';
    first_ = false;
    out += '"';
    out += k;
    out += "\":";
    return w_;
  }
  Writer& writer() { return w_; }

 private:
  Writer& w_;
  bool first_ = true;
};

}  // namespace jorv::wire
