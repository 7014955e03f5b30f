/*
 * Turns input events into JSON and back through the shared wire codec. Text is decoded in two
 * steps: decode_text parses it into a buffered value, then read_buffered makes an event or a list
 * from that value. Both steps catch DecodeFailure, so a fault reaches the caller as the error of
 * an Expected, not as an exception.
 */
#include "shared/input_event.h"

#include <utility>

namespace jorv {

namespace {

template <class T>
Expected<T, wire::DecodeError> read_buffered(wire::Value value) {
  try {
    return wire::Codec<T>::read(value);
  } catch (wire::DecodeFailure& f) {
    // Caught by non-const reference so that the error can be moved out.
    return unexpected(std::move(f.error));
  }
}

template <class T>
Expected<T, wire::DecodeError> decode_text(std::string_view text) {
  wire::Value value;
  try {
    wire::Parser p(text);
    value = p.parse_value();
    // Rejects anything left after the first value, such as a second object.
    p.expect_end();
  } catch (wire::DecodeFailure& f) {
    return unexpected(std::move(f.error));
  }
  // Runs only once the whole text has parsed, so a syntax fault near the end is reported ahead of
  // a wrong field near the start.
  return read_buffered<T>(std::move(value));
}

}  // namespace

void write_input_event(std::string& out, const InputEvent& event) { wire::encode_tagged(out, event); }

std::string input_event_to_json(const InputEvent& event) { return wire::encode_tagged(event); }

Expected<InputEvent, wire::DecodeError> read_input_event(wire::Value value) {
  return read_buffered<InputEvent>(std::move(value));
}

Expected<std::vector<InputEvent>, wire::DecodeError> read_input_event_list(wire::Value value) {
  return read_buffered<std::vector<InputEvent>>(std::move(value));
}

Expected<InputEvent, wire::DecodeError> decode_input_event(std::string_view text) {
  return decode_text<InputEvent>(text);
}

Expected<std::vector<InputEvent>, wire::DecodeError> decode_input_event_list(std::string_view text) {
  return decode_text<std::vector<InputEvent>>(text);
}

std::string input_event_debug(const InputEvent& event) { return wire::to_debug_string(event); }

}  // namespace jorv
