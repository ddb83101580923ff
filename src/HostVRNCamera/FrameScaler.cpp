#include "FrameScaler.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace hostvrn::camera {

namespace {
constexpr std::uint32_t kOpaqueBlack = 0xFF000000u;

// Blends two BGRA pixels with weight w/256 of `b`, two channels per multiply.
inline std::uint32_t lerp(std::uint32_t a, std::uint32_t b, std::uint32_t w) {
    const std::uint32_t v = 256 - w;
    const std::uint32_t rb = ((a & 0x00FF00FFu) * v + (b & 0x00FF00FFu) * w) >> 8 & 0x00FF00FFu;
    const std::uint32_t ag =
        (((a >> 8) & 0x00FF00FFu) * v + ((b >> 8) & 0x00FF00FFu) * w) & 0xFF00FF00u;
    return rb | ag;
}

void fillRows(PixelFrame &target, int fromRow, int toRow) {
    for (int y = fromRow; y < toRow; ++y) {
        auto *p = reinterpret_cast<std::uint32_t *>(target.row(y));
        std::fill(p, p + target.width, kOpaqueBlack);
    }
}
} // namespace

PlacedRect FrameScaler::aspectFit(int sourceWidth, int sourceHeight, int width, int height) {
    if (sourceWidth <= 0 || sourceHeight <= 0 || width <= 0 || height <= 0)
        return {};
    const double scale = std::min(double(width) / sourceWidth, double(height) / sourceHeight);
    const int w = std::clamp(int(std::lround(scale * sourceWidth)), 0, width);
    const int h = std::clamp(int(std::lround(scale * sourceHeight)), 0, height);
    return {(width - w) / 2, (height - h) / 2, w, h};
}

void FrameScaler::render(const PixelFrame *picture, PixelFrame &target) {
    if (!picture || picture->width <= 0 || picture->height <= 0) {
        fillRows(target, 0, target.height);
        return;
    }
    const PlacedRect rect = aspectFit(picture->width, picture->height, target.width, target.height);
    fillRows(target, 0, rect.y);
    fillRows(target, rect.y + rect.height, target.height);

    // Bilinear sampling with 8-bit weights; source positions are pixel centres.
    const double stepX = double(picture->width) / std::max(rect.width, 1);
    const double stepY = double(picture->height) / std::max(rect.height, 1);
    columnIndex_.resize(std::size_t(rect.width));
    columnWeight_.resize(std::size_t(rect.width));
    for (int x = 0; x < rect.width; ++x) {
        const double sx = std::clamp((x + 0.5) * stepX - 0.5, 0.0, double(picture->width - 1));
        const int ix = std::min(int(sx), picture->width - 2 < 0 ? 0 : picture->width - 2);
        columnIndex_[std::size_t(x)] = ix;
        columnWeight_[std::size_t(x)] = picture->width > 1 ? int(std::lround((sx - ix) * 256)) : 0;
    }
    const int nextColumn = picture->width > 1 ? 1 : 0;

    for (int y = 0; y < rect.height; ++y) {
        const double sy = std::clamp((y + 0.5) * stepY - 0.5, 0.0, double(picture->height - 1));
        const int iy = std::min(int(sy), std::max(picture->height - 2, 0));
        const std::uint32_t wy =
            picture->height > 1 ? std::uint32_t(std::lround((sy - iy) * 256)) : 0;
        const auto *top = reinterpret_cast<const std::uint32_t *>(picture->row(iy));
        const auto *bottom = reinterpret_cast<const std::uint32_t *>(
            picture->row(picture->height > 1 ? iy + 1 : iy));
        auto *out = reinterpret_cast<std::uint32_t *>(target.row(rect.y + y));
        std::fill(out, out + rect.x, kOpaqueBlack);
        std::fill(out + rect.x + rect.width, out + target.width, kOpaqueBlack);
        out += rect.x;
        for (int x = 0; x < rect.width; ++x) {
            const int ix = columnIndex_[std::size_t(x)];
            const std::uint32_t wx = std::uint32_t(columnWeight_[std::size_t(x)]);
            const std::uint32_t upper = lerp(top[ix], top[ix + nextColumn], wx);
            const std::uint32_t lower = lerp(bottom[ix], bottom[ix + nextColumn], wx);
            out[x] = lerp(upper, lower, wy);
        }
    }
}

} // namespace hostvrn::camera
