#pragma once

// One operator input event into an input sink: the operation that matches the event's kind, its
// fields passed on unchanged. Placing coordinates on a display, the Accessibility check and the
// posting are the sink's work; a pointer event's display id is the caller's to turn into the
// sink's rectangle first. A failure is logged here once and handed back unchanged.
//
// Blocks for as long as the sink does: call it from the blocking pool. Keeps no state.

#include "agent/media/input/input_sink.h"
#include "shared/error.h"
#include "shared/input_event.h"

namespace jorv {

Result<Unit> dispatch_input(media::InputSink& sink, const InputEvent& event);

}  // namespace jorv
