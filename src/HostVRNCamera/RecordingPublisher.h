#pragma once

#include "CameraServices.h"

#include <cstdio>
#include <string>

namespace hostvrn::camera {

// A stand-in reader for headless runs: writes one line per republished frame,
// "frame <pts ns> <width>x<height> <centre pixel as AARRGGBB hex>".
class RecordingPublisher : public FramePublisher {
public:
    ~RecordingPublisher() override;
    // Empty on success, else the reason.
    std::string open(const std::string &path);
    void send(const PixelFrame &frame, std::int64_t presentationTimeNs,
              std::int64_t durationNs) override;

private:
    std::FILE *file_ = nullptr;
};

} // namespace hostvrn::camera
