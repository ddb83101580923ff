/*
 * Reports a stream's properties, adding the two sink queue values only on the sink stream, and
 * accepts changes to the format index and frame duration. Any invalid field rejects the whole
 * change before anything is stored.
 */
#include "CameraStream.h"

#include <cstdint>

namespace hostvrn::camera {

StreamProperties CameraStream::properties() const {
    StreamProperties p;
    p.activeFormatIndex = formatIndex_;
    if (sink_) {
        p.sinkBufferQueueSize = kSinkQueueSize;
        p.sinkBuffersRequiredForStartup = kSinkBuffersRequiredForStartup;
    }
    return p;
}

int CameraStream::setProperties(const StreamPropertyChange &change) {
    if (change.frameDuration) {
        // Compared as media times: 2/60 is the same duration as 1/30.
        const auto &d = *change.frameDuration;
        // Widened to 64 bits so the product cannot overflow. For example, 2/60 gives 2*30 = 60 and
        // passes, while 1/25 gives 30 ≠ 25 and fails.
        if (d.timescale <= 0 ||
            std::int64_t(d.value) * kFramesPerSecond != std::int64_t(d.timescale))
            return kStatusInvalidParameter;
    }
    if (!change.activeFormatIndex)
        return 0;
    const int index = *change.activeFormatIndex;
    if (index < 0 || index >= int(kFormats.size()))
        return kStatusInvalidParameter;
    formatIndex_ = index;
    return 0;
}

} // namespace hostvrn::camera
