#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace hostvrn::camera {

// One BGRA picture, rows top to bottom, stride in bytes.
struct PixelFrame {
    int width = 0;
    int height = 0;
    std::size_t stride = 0;
    std::vector<std::uint8_t> pixels;

    PixelFrame() = default;
    PixelFrame(int w, int h);

    std::uint8_t *row(int y) { return pixels.data() + std::size_t(y) * stride; }
    const std::uint8_t *row(int y) const { return pixels.data() + std::size_t(y) * stride; }
    std::uint32_t pixel(int x, int y) const; // 0xAARRGGBB
    void fill(std::uint32_t argb);
};

using FrameRef = std::shared_ptr<const PixelFrame>;

// Recycles frames of one size; at most `threshold` are out at once, so a stalled reader
// cannot make the service allocate without bound.
class FramePool {
public:
    FramePool(int width, int height, int threshold);
    ~FramePool();
    FramePool(const FramePool &) = delete;
    FramePool &operator=(const FramePool &) = delete;

    // Null when `threshold` frames are outstanding.
    std::shared_ptr<PixelFrame> acquire();
    int outstanding() const;
    int width() const { return width_; }
    int height() const { return height_; }

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
    int width_;
    int height_;
};

} // namespace hostvrn::camera
