#include "FrameScaler.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace hostvrn::camera {

namespace {
constexpr std::uint32_t kOpaqueBlack = 0xFF000000u;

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
    const int nextColumn = picture->width > 1 ? 4 : 0;

    for (int y = 0; y < rect.height; ++y) {
        const double sy = std::clamp((y + 0.5) * stepY - 0.5, 0.0, double(picture->height - 1));
        const int iy = std::min(int(sy), std::max(picture->height - 2, 0));
        const int wy = picture->height > 1 ? int(std::lround((sy - iy) * 256)) : 0;
        const std::uint8_t *top = picture->row(iy);
        const std::uint8_t *bottom = picture->row(picture->height > 1 ? iy + 1 : iy);
        std::uint8_t *out = target.row(rect.y + y);
        auto *outWords = reinterpret_cast<std::uint32_t *>(out);
        std::fill(outWords, outWords + rect.x, kOpaqueBlack);
        std::fill(outWords + rect.x + rect.width, outWords + target.width, kOpaqueBlack);
        out += std::size_t(rect.x) * 4;
        for (int x = 0; x < rect.width; ++x) {
            const int ix = columnIndex_[std::size_t(x)] * 4;
            const int wx = columnWeight_[std::size_t(x)];
            const std::uint8_t *a = top + ix;
            const std::uint8_t *b = bottom + ix;
            for (int c = 0; c < 4; ++c) {
                const int upper = a[c] * (256 - wx) + a[c + nextColumn] * wx;
                const int lower = b[c] * (256 - wx) + b[c + nextColumn] * wx;
                out[x * 4 + c] = std::uint8_t((upper * (256 - wy) + lower * wy + (1 << 15)) >> 16);
            }
        }
    }
}

} // namespace hostvrn::camera
