/*
 * Letterboxes a BGRA picture into a target frame. aspectFit picks the largest centred rectangle
 * that keeps the picture's proportions. render blackens everything around that rectangle,
 * box-scales the picture into it, then sets the rectangle's alpha back to opaque. opaqueRow_ is
 * kept between calls so its buffer is reused.
 */
#include "FrameScaler.h"

#include <algorithm>
#include <cmath>
#include <libyuv/planar_functions.h>
#include <libyuv/scale_argb.h>

namespace hostvrn::camera {

namespace {
constexpr std::uint32_t kOpaqueBlack = 0xFF000000u;

void fillRows(PixelFrame &target, int fromRow, int toRow) {
    for (int y = fromRow; y < toRow; ++y) {
        // Each pixel is written as one 32-bit word, so a row must hold width × 4 bytes.
        auto *p = reinterpret_cast<std::uint32_t *>(target.row(y));
        std::fill(p, p + target.width, kOpaqueBlack);
    }
}
} // namespace

PlacedRect FrameScaler::aspectFit(int sourceWidth, int sourceHeight, int width, int height) {
    if (sourceWidth <= 0 || sourceHeight <= 0 || width <= 0 || height <= 0)
        return {};
    // Example: 1920×1080 into 1280×960 gives scale = min(0.667, 0.889) = 0.667, so the picture is
    // 1280×720 placed at (0, 120).
    const double scale = std::min(double(width) / sourceWidth, double(height) / sourceHeight);
    const int w = std::clamp(int(std::lround(scale * sourceWidth)), 0, width);
    const int h = std::clamp(int(std::lround(scale * sourceHeight)), 0, height);
    return {(width - w) / 2, (height - h) / 2, w, h};
}

void FrameScaler::render(const PixelFrame *picture, PixelFrame &target) {
    const PlacedRect rect =
        picture ? aspectFit(picture->width, picture->height, target.width, target.height)
                : PlacedRect{};
    // A null picture, or any size that is zero or less, leaves the whole target black.
    if (rect.width <= 0 || rect.height <= 0) {
        fillRows(target, 0, target.height);
        return;
    }
    fillRows(target, 0, rect.y);
    fillRows(target, rect.y + rect.height, target.height);
    for (int y = rect.y; y < rect.y + rect.height; ++y) {
        auto *p = reinterpret_cast<std::uint32_t *>(target.row(y));
        std::fill(p, p + rect.x, kOpaqueBlack);
        std::fill(p + rect.x + rect.width, p + target.width, kOpaqueBlack);
    }
    // libyuv's "ARGB" is BGRA in memory, as ours. Its filters weigh neighbours in 7 bits, which
    // takes up to 2 off every channel, alpha included: the picture is made opaque again.
    std::uint8_t *placed = target.row(rect.y) + std::size_t(rect.x) * 4;
    libyuv::ARGBScale(picture->row(0), int(picture->stride), picture->width, picture->height,
                      placed, int(target.stride), rect.width, rect.height, libyuv::kFilterBox);
    // A source stride of 0 makes this single row of 0xFF bytes serve as the alpha source for every
    // row of the placed rectangle.
    opaqueRow_.assign(std::size_t(rect.width), 0xFF);
    libyuv::ARGBCopyYToAlpha(opaqueRow_.data(), 0, placed, int(target.stride), rect.width,
                             rect.height);
}

} // namespace hostvrn::camera
