#pragma once

// The hardware video encoders worth trying on this system before the software one, by FFmpeg
// name, in order. A Mac lists its hardware encoders; this build's FFmpeg names GPU encoders that
// no machine it runs on can open, so it lists none and the software encoders serve. Any thread.

#include <string>
#include <vector>

#include "shared/enums.h"

namespace jorv::platform {

std::vector<std::string> hardware_video_encoders(VideoCodec codec);

}  // namespace jorv::platform
