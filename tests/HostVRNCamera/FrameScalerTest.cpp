#include "FrameScaler.h"

#include "ColourChecks.h"

#include <cstring>
#include <gtest/gtest.h>

using namespace hostvrn::camera;
using hostvrn::camera::testing::scaledColour;

namespace {

TEST(FrameScalerTest, AspectFitPlacement) {
    struct Case {
        int cw, ch, w, h;
        PlacedRect expected;
    };
    const Case cases[] = {
        {1280, 720, 1024, 768, {0, 96, 1024, 576}},
        {1024, 768, 1280, 720, {160, 0, 960, 720}},
        {1024, 768, 1024, 768, {0, 0, 1024, 768}},
        {0, 768, 1024, 768, {}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(FrameScaler::aspectFit(c.cw, c.ch, c.w, c.h), c.expected)
            << c.cw << "x" << c.ch << " into " << c.w << "x" << c.h;
}

TEST(FrameScalerTest, DrawsPictureBetweenBlackBars) {
    // Left half blue, right half green, so placement and orientation both show.
    PixelFrame picture(1280, 720);
    for (int y = 0; y < 720; ++y)
        for (int x = 0; x < 1280; ++x) {
            std::uint32_t v = x < 640 ? 0xFF0000FFu : 0xFF00FF00u;
            std::memcpy(picture.row(y) + x * 4, &v, 4);
        }
    PixelFrame target(1024, 768);
    target.fill(0x12345678u); // stale content must be overwritten everywhere
    FrameScaler scaler;
    scaler.render(&picture, target);

    EXPECT_EQ(target.pixel(512, 95), 0xFF000000u);
    EXPECT_EQ(target.pixel(512, 96 + 576), 0xFF000000u);
    EXPECT_EQ(target.pixel(0, 0), 0xFF000000u);
    EXPECT_EQ(target.pixel(1023, 767), 0xFF000000u);
    EXPECT_TRUE(scaledColour(target.pixel(10, 96), 0xFF0000FFu));
    EXPECT_TRUE(scaledColour(target.pixel(1013, 96 + 575), 0xFF00FF00u));
    EXPECT_TRUE(scaledColour(target.pixel(300, 400), 0xFF0000FFu));
    EXPECT_TRUE(scaledColour(target.pixel(700, 400), 0xFF00FF00u));
}

TEST(FrameScalerTest, PillarboxesAndBlackWithoutPicture) {
    PixelFrame picture(1024, 768);
    picture.fill(0xFFFF0000u);
    PixelFrame target(1280, 720);
    FrameScaler scaler;
    scaler.render(&picture, target);
    EXPECT_EQ(target.pixel(159, 360), 0xFF000000u);
    EXPECT_TRUE(scaledColour(target.pixel(160, 360), 0xFFFF0000u));
    EXPECT_TRUE(scaledColour(target.pixel(1119, 0), 0xFFFF0000u));
    EXPECT_EQ(target.pixel(1120, 719), 0xFF000000u);

    scaler.render(nullptr, target);
    EXPECT_EQ(target.pixel(640, 360), 0xFF000000u);
}

} // namespace
