#pragma once

// Colour checks shared by the scaler, converter and reader tests.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <gtest/gtest.h>
#include <ostream>
#include <string_view>

namespace hostvrn::camera::testing {

// A scaled pixel: opaque, each colour channel within 2 of what was drawn.
inline ::testing::AssertionResult scaledColour(std::uint32_t actual, std::uint32_t expected) {
    bool near = (actual >> 24) == 0xFF;
    for (int shift = 0; shift < 24; shift += 8)
        near = near && std::abs(int(actual >> shift & 0xFF) - int(expected >> shift & 0xFF)) <= 2;
    if (near)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << std::hex << actual << " is not " << expected;
}

struct Yuv {
    int y = 0, u = 0, v = 0;
};
inline std::ostream &operator<<(std::ostream &out, const Yuv &c) {
    return out << "Y " << c.y << " U " << c.u << " V " << c.v;
}

// BT.601, limited range, of an opaque 0xAARRGGBB colour: the reference, in floating point.
inline Yuv bt601(std::uint32_t argb) {
    const double r = argb >> 16 & 0xFF, g = argb >> 8 & 0xFF, b = argb & 0xFF;
    return {int(std::lround(16 + (65.481 * r + 128.553 * g + 24.966 * b) / 255)),
            int(std::lround(128 + (-37.797 * r - 74.203 * g + 112.0 * b) / 255)),
            int(std::lround(128 + (112.0 * r - 93.786 * g - 18.214 * b) / 255))};
}

inline ::testing::AssertionResult nearYuv(const Yuv &actual, const Yuv &expected) {
    if (std::abs(actual.y - expected.y) <= 2 && std::abs(actual.u - expected.u) <= 2 &&
        std::abs(actual.v - expected.v) <= 2)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << actual << " is not " << expected;
}

// Reads pixel (x, y) of a contiguous "NV12", "I420" or "YUY2" picture with rows of `width`.
inline Yuv sampleYuv(std::string_view format, const std::uint8_t *data, int width, int height,
                     int x, int y) {
    const std::size_t w = std::size_t(width), h = std::size_t(height);
    const std::size_t cx = std::size_t(x / 2), cy = std::size_t(y / 2);
    if (format == "YUY2") {
        const std::uint8_t *pair = data + std::size_t(y) * w * 2 + cx * 4;
        return {pair[x % 2 == 0 ? 0 : 2], pair[1], pair[3]};
    }
    const int luma = data[std::size_t(y) * w + std::size_t(x)];
    const std::uint8_t *chroma = data + w * h;
    if (format == "NV12")
        return {luma, chroma[cy * w + cx * 2], chroma[cy * w + cx * 2 + 1]};
    const std::size_t plane = (w / 2) * (h / 2);
    return {luma, chroma[cy * (w / 2) + cx], chroma[plane + cy * (w / 2) + cx]};
}

} // namespace hostvrn::camera::testing
