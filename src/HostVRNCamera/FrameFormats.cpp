/*
 * Sizes each output format's buffer from a frame size and writes a BGRA frame into that format.
 * convertFrame asks frameLayout for the total size first and refuses before writing anything if
 * the caller's buffer is smaller.
 */
#include "FrameFormats.h"

#include <cstring>
#include <libyuv/convert_from_argb.h>

namespace hostvrn::camera {

FrameLayout frameLayout(VideoFormat format, FrameSize size) {
    // A negative side counts as zero, so a bad size gives a layout of zero bytes.
    const auto w = std::size_t(size.width > 0 ? size.width : 0);
    const auto h = std::size_t(size.height > 0 ? size.height : 0);
    switch (format) {
    case VideoFormat::BGRA:
        return {w * 4, w * 4 * h};
    case VideoFormat::NV12:
    case VideoFormat::I420:
        // Example: 640×480 gives 307200 bytes of Y plus 2 × (320 × 240) = 153600 bytes of chroma,
        // 460800 in all.
        return {w, w * h + 2 * ((w / 2) * (h / 2))};
    case VideoFormat::YUY2:
        return {w * 2, w * 2 * h};
    }
    return {};
}

bool convertFrame(const PixelFrame &frame, VideoFormat format, std::uint8_t *out,
                  std::size_t capacity) {
    const int w = frame.width, h = frame.height;
    // Chroma is shared by pixel pairs (and row pairs): odd sides have no exact layout.
    if (w <= 0 || h <= 0 || w % 2 != 0 || h % 2 != 0 || !out)
        return false;
    const FrameLayout layout = frameLayout(format, {w, h});
    if (capacity < layout.bytes)
        return false;
    // libyuv's "ARGB" is BGRA in memory, as ours.
    const std::uint8_t *src = frame.row(0);
    const int srcStride = int(frame.stride);
    switch (format) {
    case VideoFormat::BGRA:
        // When the rows are already packed, one copy does it. Otherwise each row is copied alone,
        // which drops the source's row padding.
        if (frame.stride == layout.stride) {
            std::memcpy(out, src, layout.bytes);
        } else {
            for (int y = 0; y < h; ++y)
                std::memcpy(out + std::size_t(y) * layout.stride, frame.row(y), layout.stride);
        }
        return true;
    case VideoFormat::NV12:
        // The interleaved UV plane starts right after the w×h Y plane and has the same row width
        // w.
        return libyuv::ARGBToNV12(src, srcStride, out, w, out + std::size_t(w) * h, w, w, h) == 0;
    case VideoFormat::I420: {
        std::uint8_t *u = out + std::size_t(w) * h;
        std::uint8_t *v = u + std::size_t(w / 2) * (h / 2);
        return libyuv::ARGBToI420(src, srcStride, out, w, u, w / 2, v, w / 2, w, h) == 0;
    }
    case VideoFormat::YUY2:
        return libyuv::ARGBToYUY2(src, srcStride, out, w * 2, w, h) == 0;
    }
    return false;
}

} // namespace hostvrn::camera
