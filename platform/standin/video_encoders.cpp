// The stand-in's hardware video encoders: none.

#include "platform/video_encoders.h"

namespace jorv::platform {

std::vector<std::string> hardware_video_encoders(VideoCodec) { return {}; }

}  // namespace jorv::platform
