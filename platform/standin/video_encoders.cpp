// The stand-in's hardware video encoders: not worth trying. This build's FFmpeg names GPU encoders
// (NVENC, Quick Sync, AMF, VA-API) that no machine it runs on can open, so the software encoders
// serve.

#include "platform/video_encoders.h"

namespace jorv::platform {

bool hardware_video_encoders_worth_trying() { return false; }

}  // namespace jorv::platform
