/*
 * Stores BGRA pictures as one flat byte vector, four bytes a pixel with no row padding, and
 * recycles them through a pool whose shared state can outlive the pool. Each frame leaves acquire
 * inside a shared_ptr whose deleter either returns it to the idle list and lowers the outstanding
 * count, or frees it once the pool is gone.
 */
#include "PixelFrame.h"

#include <algorithm>
#include <cstring>

namespace hostvrn::camera {

// The stride is exactly four bytes a pixel, so 1280×720 gives a stride of 5120 and 3,686,400
// zeroed bytes.
PixelFrame::PixelFrame(int w, int h)
    : width(w), height(h), stride(std::size_t(w) * 4), pixels(stride * std::size_t(h)) {}

std::uint32_t PixelFrame::pixel(int x, int y) const {
    std::uint32_t value = 0;
    // memcpy avoids an unaligned or type-punned read. On a little-endian machine the stored bytes
    // B, G, R, A read back as 0xAARRGGBB. x and y are not checked and must lie inside the frame.
    std::memcpy(&value, row(y) + std::size_t(x) * 4, 4);
    return value;
}

void PixelFrame::fill(std::uint32_t argb) {
    for (int y = 0; y < height; ++y) {
        auto *p = reinterpret_cast<std::uint32_t *>(row(y));
        std::fill(p, p + width, argb);
    }
}

struct FramePool::Shared {
    std::vector<std::unique_ptr<PixelFrame>> idle;
    int outstanding = 0;
    int threshold = 0;
};

FramePool::FramePool(int width, int height, int threshold)
    : shared_(std::make_shared<Shared>()), width_(width), height_(height) {
    shared_->threshold = threshold;
}

FramePool::~FramePool() = default;

std::shared_ptr<PixelFrame> FramePool::acquire() {
    // A new frame is made only when idle is empty, so the frames in existence never exceed
    // threshold. With threshold 3 and three frames held, this returns null; once one is released,
    // the next call reuses it without allocating. A threshold of 0 always gives null.
    if (shared_->outstanding >= shared_->threshold)
        return nullptr;
    std::unique_ptr<PixelFrame> frame;
    if (!shared_->idle.empty()) {
        frame = std::move(shared_->idle.back());
        shared_->idle.pop_back();
    } else {
        frame = std::make_unique<PixelFrame>(width_, height_);
    }
    ++shared_->outstanding;
    // A weak reference, so a frame released after the pool was destroyed does not keep Shared
    // alive: lock fails and `owned` frees the frame.
    std::weak_ptr<Shared> home = shared_;
    return std::shared_ptr<PixelFrame>(frame.release(), [home](PixelFrame *f) {
        std::unique_ptr<PixelFrame> owned(f);
        if (auto pool = home.lock()) {
            --pool->outstanding;
            pool->idle.push_back(std::move(owned));
        }
    });
}

int FramePool::outstanding() const {
    return shared_->outstanding;
}

} // namespace hostvrn::camera
