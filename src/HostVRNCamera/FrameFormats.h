#pragma once

#include "CameraConstants.h"
#include "PixelFrame.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace hostvrn::camera {

// What a reader of the source stream may take. Frames are kept and republished as BGRA; the
// other formats are converted, BT.601 limited range (Y 16–235, U and V 16–240), only for a
// reader that negotiated one of them.
enum class VideoFormat { BGRA, NV12, I420, YUY2 };

// In the order offered to readers: BGRA first, then what camera readers commonly ask for.
inline constexpr std::array<VideoFormat, 4> kVideoFormats{VideoFormat::BGRA, VideoFormat::NV12,
                                                          VideoFormat::I420, VideoFormat::YUY2};

// One contiguous block: NV12 is Y then interleaved U/V; I420 is Y, U, then V; YUY2 is Y0 U Y1 V.
struct FrameLayout {
    std::size_t stride = 0; // bytes per row of the first plane
    std::size_t bytes = 0;
};

FrameLayout frameLayout(VideoFormat format, FrameSize size);

// Writes `frame` into `out` in `format` at the frame's own size. False, with nothing written,
// when the frame has an odd side or `capacity` is too small.
bool convertFrame(const PixelFrame &frame, VideoFormat format, std::uint8_t *out,
                  std::size_t capacity);

} // namespace hostvrn::camera
