#pragma once

#include "CameraConstants.h"

#include <optional>

namespace hostvrn::camera {

struct FrameDuration {
    int value = 1;
    int timescale = kFramesPerSecond;
};

struct StreamProperties {
    int activeFormatIndex = 0;
    FrameDuration frameDuration;
    std::optional<int> sinkBufferQueueSize;           // sink stream only
    std::optional<int> sinkBuffersRequiredForStartup; // sink stream only
};

struct StreamPropertyChange {
    std::optional<int> activeFormatIndex;
    std::optional<FrameDuration> frameDuration;
};

// One of the device's two streams: the properties it reports and accepts. Touched only on the
// service loop.
class CameraStream {
public:
    explicit CameraStream(bool sink) : sink_(sink) {}

    bool sink() const { return sink_; }
    const char *name() const { return sink_ ? kSinkStreamName : kSourceStreamName; }
    const char *identifier() const {
        return sink_ ? kSinkStreamIdentifier : kSourceStreamIdentifier;
    }

    StreamProperties properties() const;
    // 0, or kStatusInvalidParameter with nothing changed.
    int setProperties(const StreamPropertyChange &change);

    int formatIndex() const { return formatIndex_; }
    FrameSize activeFormat() const { return kFormats[std::size_t(formatIndex_)]; }

private:
    bool sink_;
    int formatIndex_ = 0;
};

} // namespace hostvrn::camera
