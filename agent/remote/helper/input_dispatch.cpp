// The input event's kind picks the sink operation.

#include "agent/remote/helper/input_dispatch.h"

#include "agent/logging/log.h"
#include "agent/logging/log_targets.h"
#include "shared/wire/codec.h"

namespace jorv {

// Turns one input event into one call on the sink, picked at compile time for the event's kind,
// and returns the sink's own result. A failure is logged with the event's debug text on the way
// out.
Result<Unit> dispatch_input(media::InputSink& sink, const InputEvent& event) {
  Result<Unit> done = std::visit(
      [&sink](const auto& e) -> Result<Unit> {
        using E = std::decay_t<decltype(e)>;
        // The last branch takes every kind not named before it, so a new kind that has a `text`
        // member would compile without a change here and be typed as text.
        if constexpr (std::is_same_v<E, input_event::PointerMove>) return sink.pointer_move(e.x, e.y);
        else if constexpr (std::is_same_v<E, input_event::PointerButton>) return sink.pointer_button(e.x, e.y, e.button, e.down);
        else if constexpr (std::is_same_v<E, input_event::PointerWheel>) return sink.pointer_wheel(e.x, e.y, e.dx, e.dy);
        else if constexpr (std::is_same_v<E, input_event::Key>) return sink.key(e.code, e.down, e.text);
        else if constexpr (std::is_same_v<E, input_event::ClipboardSet>) return sink.clipboard_set(e.text);
        else return sink.input_text(e.text);
      },
      event);
  if (!done) {
    log::warn(kRemoteDesktopTarget, "dispatch_input: sink returned error",
              {log::raw("event", wire::to_debug_string(event)), log::kv("error", done.error().message())});
  }
  return done;
}

}  // namespace jorv
