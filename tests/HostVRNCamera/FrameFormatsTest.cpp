#include "FrameFormats.h"

#include "ColourChecks.h"

#include <algorithm>
#include <cstring>
#include <gtest/gtest.h>
#include <vector>

using namespace hostvrn::camera;
using namespace hostvrn::camera::testing;

namespace {

constexpr std::uint32_t kBlue = 0xFF3366CCu;
constexpr std::uint32_t kOrange = 0xFFF08020u;

// Left half one colour, right half the other, top row white: swapped planes, halves or rows
// all show.
PixelFrame twoHalves(int width, int height) {
    PixelFrame frame(width, height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const std::uint32_t c = y < 2 ? 0xFFFFFFFFu : (x < width / 2 ? kBlue : kOrange);
            std::memcpy(frame.row(y) + x * 4, &c, 4);
        }
    return frame;
}

TEST(FrameFormatsTest, LayoutsAtTheCameraSizes) {
    struct Case {
        VideoFormat format;
        FrameSize size;
        std::size_t stride, bytes;
    };
    const Case cases[] = {
        {VideoFormat::BGRA, {1280, 720}, 5120, 3'686'400},
        {VideoFormat::NV12, {1280, 720}, 1280, 1'382'400},
        {VideoFormat::I420, {1024, 768}, 1024, 1'179'648},
        {VideoFormat::YUY2, {1024, 768}, 2048, 1'572'864},
    };
    for (const auto &c : cases) {
        const FrameLayout layout = frameLayout(c.format, c.size);
        EXPECT_EQ(layout.stride, c.stride) << int(c.format);
        EXPECT_EQ(layout.bytes, c.bytes) << int(c.format);
    }
}

TEST(FrameFormatsTest, ConvertsIntoEachFormatWithBt601LimitedRange) {
    struct Case {
        VideoFormat format;
        const char *name;
    };
    const Case cases[] = {
        {VideoFormat::NV12, "NV12"}, {VideoFormat::I420, "I420"}, {VideoFormat::YUY2, "YUY2"}};
    // The reference itself: white and black at the ends of the limited range.
    ASSERT_TRUE(nearYuv(bt601(0xFFFFFFFFu), {235, 128, 128}));
    ASSERT_TRUE(nearYuv(bt601(0xFF000000u), {16, 128, 128}));
    const PixelFrame frame = twoHalves(64, 16);
    for (const auto &c : cases) {
        std::vector<std::uint8_t> out(frameLayout(c.format, {64, 16}).bytes);
        ASSERT_TRUE(convertFrame(frame, c.format, out.data(), out.size())) << c.name;
        EXPECT_TRUE(nearYuv(sampleYuv(c.name, out.data(), 64, 16, 10, 8), bt601(kBlue))) << c.name;
        EXPECT_TRUE(nearYuv(sampleYuv(c.name, out.data(), 64, 16, 53, 15), bt601(kOrange)))
            << c.name;
        EXPECT_TRUE(nearYuv(sampleYuv(c.name, out.data(), 64, 16, 33, 0), bt601(0xFFFFFFFFu)))
            << c.name;
    }
    // BGRA goes out as it came, also from a padded source.
    PixelFrame padded = frame;
    padded.stride = 64 * 4 + 16;
    padded.pixels.assign(padded.stride * 16, 0);
    for (int y = 0; y < 16; ++y)
        std::memcpy(padded.row(y), frame.row(y), 64 * 4);
    std::vector<std::uint8_t> out(frameLayout(VideoFormat::BGRA, {64, 16}).bytes);
    ASSERT_TRUE(convertFrame(padded, VideoFormat::BGRA, out.data(), out.size()));
    EXPECT_TRUE(std::equal(out.begin(), out.end(), frame.pixels.begin()));
}

TEST(FrameFormatsTest, RefusesWhatCannotBeWrittenAndWritesNothing) {
    const PixelFrame frame = twoHalves(64, 16);
    std::vector<std::uint8_t> out(frameLayout(VideoFormat::NV12, {64, 16}).bytes, 0xAB);
    EXPECT_FALSE(convertFrame(frame, VideoFormat::NV12, out.data(), out.size() - 1));
    EXPECT_FALSE(convertFrame(twoHalves(63, 16), VideoFormat::I420, out.data(), out.size()));
    EXPECT_FALSE(convertFrame(PixelFrame(), VideoFormat::YUY2, out.data(), out.size()));
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](std::uint8_t b) { return b == 0xAB; }));
}

} // namespace
