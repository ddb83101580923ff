#pragma once

#include <cstdint>
#include <cstdlib>
#include <gtest/gtest.h>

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

} // namespace hostvrn::camera::testing
