#pragma once

#include "PixelFrame.h"

#include <vector>

namespace hostvrn::camera {

struct PlacedRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    friend bool operator==(const PlacedRect &, const PlacedRect &) = default;
};

// Draws a picture aspect-fit and centred on opaque black.
class FrameScaler {
public:
    // s = min(W / cw, H / ch), moved by ((W - s·cw) / 2, (H - s·ch) / 2), in whole pixels.
    static PlacedRect aspectFit(int sourceWidth, int sourceHeight, int width, int height);

    // Fills `target` with black and, when `picture` is given, draws it scaled into the middle.
    void render(const PixelFrame *picture, PixelFrame &target);

private:
    std::vector<std::uint8_t> opaqueRow_;
};

} // namespace hostvrn::camera
