#pragma once

// Whether the hardware video encoders FFmpeg names are worth trying on this system before the
// software ones (agent/media/video_encoder.h keeps their names). On a Mac they are: its FFmpeg
// names only encoders the Mac may have. Any thread.

namespace jorv::platform {

bool hardware_video_encoders_worth_trying();

}  // namespace jorv::platform
