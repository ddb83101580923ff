/*
 * Checks the pure geometry behind the dump lane: the axis that maps capture times into a window of
 * seconds across a strip of points, and how an inserted waveform gap shifts later audio to the
 * right. Bar heights, region segments split at the gap, marker and tag placement, drag-to-length
 * conversion and the lane's texts are each checked with worked numbers. The last test covers
 * AudioLevelView's fill width and accessible value for out-of-range and non-finite levels.
 */
#include "Views/DumpLaneGeometry.h"

#include "Views/AudioLevelView.h"

#include <gtest/gtest.h>
#include <limits>

using namespace DumpLaneGeometry;

TEST(DumpLaneGeometryTest, AxisWithoutAndWithGap) {
    // A 10-second window ending at 100 starts at 90, so on 200 points 95 lands halfway, at 100.
    // Times outside the window clamp to the edges.
    const Axis plain = axis(100, std::nullopt, 10);
    EXPECT_DOUBLE_EQ(plain.windowStart, 90);
    EXPECT_DOUBLE_EQ(plain.shift(95), 95);
    EXPECT_DOUBLE_EQ(plain.x(95, 200), 100);
    EXPECT_DOUBLE_EQ(plain.x(80, 200), 0);    // before the window: left edge
    EXPECT_DOUBLE_EQ(plain.x(120, 200), 200); // after: right edge

    // A 2-second gap inserted at capture time 96: later audio is drawn 2 s later.
    const Axis gapped = axis(100, WaveformGap{96, 2}, 10);
    // The window still spans 10 s of display, but 2 of them are the gap, so it starts at 100 − 10
    // + 2 = 92.
    EXPECT_DOUBLE_EQ(gapped.windowStart, 92);
    EXPECT_DOUBLE_EQ(gapped.shift(95.9), 95.9);
    EXPECT_DOUBLE_EQ(gapped.shift(96), 98);
    // captureTime inverts shift: display 99 maps back to 97, and any display time inside the gap
    // maps to the gap start.
    EXPECT_DOUBLE_EQ(gapped.captureTime(97), 96); // inside the gap: its start
    EXPECT_DOUBLE_EQ(gapped.captureTime(99), 97);
    EXPECT_DOUBLE_EQ(gapped.captureTime(95), 95);
}

TEST(DumpLaneGeometryTest, BarsRegionsAndMarkerPlacement) {
    EXPECT_DOUBLE_EQ(barHalfHeight(0.0011, 36), 1); // a faint level still shows 2 points
    EXPECT_DOUBLE_EQ(barHalfHeight(1, 36), 14);
    EXPECT_DOUBLE_EQ(barHalfHeight(4, 36), 14);
    // A level of 0.25 gives half the full height of 14, so the height does not grow linearly with
    // the level.
    EXPECT_DOUBLE_EQ(barHalfHeight(0.25, 36), 7);

    const Axis gapped = axis(100, WaveformGap{96, 2}, 10);
    // A region that crosses the gap splits in two: the part before 96 stays put and the part after
    // it moves 2 s later.
    EXPECT_EQ(regionSegments({95, 97}, gapped), (QList<Segment>{{95, 96}, {98, 99}}));
    EXPECT_EQ(regionSegments({93, 94}, gapped), (QList<Segment>{{93, 94}}));
    EXPECT_EQ(regionSegments({96.5, 97}, gapped), (QList<Segment>{{98.5, 99}}));
    EXPECT_EQ(regionSegments({95, 97}, axis(100, std::nullopt, 10)), (QList<Segment>{{95, 97}}));

    // The tag keeps 24 points from either end; the handle stays 1 point inside.
    EXPECT_DOUBLE_EQ(tagCentre(-10, 300), 24);
    EXPECT_DOUBLE_EQ(tagCentre(150, 300), 150);
    EXPECT_DOUBLE_EQ(tagCentre(299, 300), 276);
    EXPECT_DOUBLE_EQ(handleCentre(-10, 300), 1);
    EXPECT_DOUBLE_EQ(handleCentre(400, 300), 299);
    // On the plain axis, 97 is 7 s into the 10-second window, and 7/10 of 200 points is 140.
    EXPECT_DOUBLE_EQ(markerPosition(97, axis(100, std::nullopt, 10), 200), 140);
}

TEST(DumpLaneGeometryTest, MarkerDragSetsDumpLength) {
    const Axis plain = axis(100, std::nullopt, 10);
    // Marker 3 s back on a 200-point strip (20 points a second).
    EXPECT_EQ(dumpDurationForDrag(100, 3, 0, 200, plain), std::nullopt);
    EXPECT_EQ(dumpDurationForDrag(100, 3, 20, 0, plain), std::nullopt);
    // At 20 points a second, a 20-point drag to the right moves the marker 1 s nearer now, from 3
    // s back to 2. A drag of −30 points moves it to 4.5 s back.
    EXPECT_DOUBLE_EQ(*dumpDurationForDrag(100, 3, 20, 200, plain), 2);
    EXPECT_DOUBLE_EQ(*dumpDurationForDrag(100, 3, -30, 200, plain), 4.5);
    // The result is clamped to between 1 and 10 seconds.
    EXPECT_DOUBLE_EQ(*dumpDurationForDrag(100, 3, 500, 200, plain), 1);   // right end
    EXPECT_DOUBLE_EQ(*dumpDurationForDrag(100, 3, -500, 200, plain), 10); // past the left

    // Dropped inside the gap (display 96 ... 98 stands for capture time 96): from the gap start.
    const Axis gapped = axis(100, WaveformGap{96, 2}, 10);
    // The marker 2 s back has capture time 98, drawn at display 100, which is x 160. A −50-point
    // drag moves it 2.5 s to display 97.5, inside the gap. That maps to capture time 96, which is
    // 4 s back.
    EXPECT_DOUBLE_EQ(*dumpDurationForDrag(100, 2, -50, 200, gapped), 4);
}

TEST(DumpLaneGeometryTest, Texts) {
    const QLocale english(QLocale::English, QLocale::UnitedStates);
    EXPECT_EQ(tagText(3, english), "(3s)");
    // The tag rounds to one decimal and drops a trailing ".0": 2.96 becomes 3. The accessible
    // value keeps the decimal, and seconds uses the locale's decimal separator.
    EXPECT_EQ(tagText(2.54, english), "(2.5s)");
    EXPECT_EQ(tagText(2.96, english), "(3s)");
    EXPECT_EQ(accessibleValue(3, english), "3.0 seconds back");
    EXPECT_EQ(seconds(2.5, QLocale(QLocale::German)), "2,5");
}

// A region's names never sit under the marker's tag.
TEST(DumpLaneGeometryTest, NamesKeepClearOfTheTag) {
    // The tag is 30 points wide and names keep 3 points clear of it. A tag ending at 115 starts
    // the names at 118, and a tag starting at 250 ends them at 247. Without room on either side,
    // the result is an empty rectangle.
    const QRectF inner(100, 5, 200, 26); // a region from x 100 to 300
    const struct {
        const char *name;
        double textWidth;
        std::optional<QRectF> tag;
        QRectF expected;
    } cases[] = {
        {"no tag", 50, std::nullopt, inner},
        {"tag after the text", 50, QRectF(160, 10, 30, 16), inner},
        {"tag before the region", 50, QRectF(60, 10, 30, 16), inner},
        {"tag after the region", 50, QRectF(310, 10, 30, 16), inner},
        {"tag on the region's start: names after it", 50, QRectF(85, 10, 30, 16),
         QRectF(118, 5, 182, 26)},
        {"tag on the text's end: names after it", 80, QRectF(150, 10, 30, 16),
         QRectF(183, 5, 117, 26)},
        {"tag near the region's end: names before it", 190, QRectF(250, 10, 30, 16),
         QRectF(100, 5, 147, 26)},
        {"no room either side", 50, QRectF(95, 10, 210, 16), QRectF()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(DumpLaneGeometry::nameSpace(inner, c.textWidth, c.tag), c.expected);
    }
}

TEST(AudioLevelViewTest, FillAndAccessibleValue) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    constexpr double inf = std::numeric_limits<double>::infinity();
    const struct {
        double level;
        double fill;
        const char *value;
    } cases[] = {
        {0, 0, "0 percent"},       {0.5, 127.5, "50 percent"}, {0.999, 254.745, "99 percent"},
        {1.7, 255, "170 percent"}, {-0.2, 0, "-20 percent"},   {nan, 0, "0 percent"},
        {inf, 255, "0 percent"},   {-inf, 0, "0 percent"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.level);
        // The fill clamps the level to 0…1 of the width, and a NaN level fills nothing. The
        // accessible value is not clamped, drops the fraction (0.999 gives 99) and reads 0 percent
        // for any non-finite level.
        EXPECT_DOUBLE_EQ(AudioLevelView::fillWidth(c.level, 255), c.fill);
        EXPECT_EQ(AudioLevelView::accessibleValue(c.level), c.value);
    }
}
