/*
 * Maps capture times onto the horizontal strip of a dump lane and back again. An Axis covers a
 * span of duration seconds. When the delay is growing, a gap at gap->captureTime pushes everything
 * captured from then on gap->duration later, so the strip ends at now's shifted position. The free
 * functions use an Axis to split regions around the gap, place the next-dump marker with its tag
 * and handle, turn a marker drag back into a dump length, and format seconds for labels.
 */
#include "DumpLaneGeometry.h"

#include <algorithm>
#include <cmath>

namespace DumpLaneGeometry {

double Axis::shift(double t) const {
    // With a gap at 10 lasting 2: 9 stays 9, 10 becomes 12 and 11 becomes 13.
    if (gap && t >= gap->captureTime)
        return t + gap->duration;
    return t;
}

double Axis::x(double t, double width) const {
    // With W 90, D 10 and width 200, t 95 gives 100, and t 85 clamps to 0.
    const double f = std::clamp((t - windowStart) / duration, 0.0, 1.0);
    return width * f;
}

double Axis::captureTime(double displayTime) const {
    // With a gap at 10 lasting 2: display 11 lies inside the gap and gives 10, display 13 gives
    // 11, and 9 stays 9.
    if (!gap || displayTime < gap->captureTime)
        return displayTime;
    return std::max(displayTime - gap->duration, gap->captureTime);
}

Axis axis(double now, std::optional<WaveformGap> gap, double duration) {
    // A zero span would divide by zero; the engine never reports one, but stay finite.
    const double span = duration > 0 ? duration : 1;
    // With now 100 and span 10, the start is 90. With a 2 s gap it is 92, so the strip ends at
    // 102, which is shift(100).
    const double start = gap ? now + gap->duration - span : now - span;
    return Axis{start, span, gap};
}

double barHalfHeight(double level, double height) {
    // The level is clamped to 0 ... 1 before the square root, and 4 points are kept clear of the
    // edges. Height 40 with level 0.25 gives 16 × 0.5 = 8, and level 0 gives 1.
    return std::max((height / 2 - 4) * std::min(std::sqrt(std::max(level, 0.0)), 1.0), 1.0);
}

QList<Segment> regionSegments(const CaptureTimeRange &region, const Axis &axis) {
    if (!axis.gap)
        return {{region.lower, region.upper}};
    const WaveformGap &gap = *axis.gap;
    // Region [8, 12] with a 2 s gap at 10 gives {8, 10} and {12, 14}. A gap exactly at
    // region.lower does not split the region, and the region is shifted whole.
    if (region.lower < gap.captureTime && gap.captureTime <= region.upper)
        return {{region.lower, gap.captureTime},
                {gap.captureTime + gap.duration, region.upper + gap.duration}};
    return {{axis.shift(region.lower), axis.shift(region.upper)}};
}

double markerPosition(double nextDumpStart, const Axis &axis, double width) {
    // This is left unclamped and can fall outside 0 ... width. tagCentre and handleCentre bound it
    // for drawing.
    return (axis.shift(nextDumpStart) - axis.windowStart) * width / axis.duration;
}

double tagCentre(double e, double width) {
    // This keeps the tag centre 24 from each edge. With width 200, e 190 gives 176 and e 10 gives
    // 24. Below width 48 the centre is always 24.
    return std::min(std::max(width - 24, 24.0), std::max(e, 24.0));
}

double handleCentre(double e, double width) {
    return std::max(std::min(e, width - 1), 1.0);
}

std::optional<double> dumpDurationForDrag(double now, double back0, double translation,
                                          double width, const Axis &axis) {
    if (width <= 0 || translation == 0)
        return std::nullopt;
    // The marker's display position moves by the drag's share of the strip. With now 100, back0 3,
    // no gap, D 10, width 200 and translation −40: t = 97 − 2 = 95, which gives a length of 5,
    // kept within 1 ... D.
    const double t = axis.shift(now - back0) + axis.duration * (translation / width);
    const double u = axis.captureTime(t);
    return std::min(std::max(now - u, 1.0), axis.duration);
}

QString seconds(double value, const QLocale &locale) {
    // The value is rounded to one decimal and printed shortest, so 2.46 gives "2.5" and 3.0 gives
    // "3".
    return locale.toString(std::round(value * 10) / 10, 'f', QLocale::FloatingPointShortest);
}

QString tagText(double back, const QLocale &locale) {
    return QStringLiteral("(%1s)").arg(seconds(back, locale));
}

QString accessibleValue(double back, const QLocale &locale) {
    // This always shows one decimal, "3.0 seconds back", unlike the tag.
    return locale.toString(back, 'f', 1) + QStringLiteral(" seconds back");
}

QRectF nameSpace(const QRectF &inner, double textWidth, std::optional<QRectF> tag) {
    constexpr double clearance = 3;
    const double textRight = inner.left() + std::min(textWidth, inner.width());
    // The whole box is kept when there is no tag, when the tag begins right of the text, or when
    // it lies wholly outside the box (each with 3 points of clearance).
    if (!tag || tag->left() - clearance >= textRight || tag->right() + clearance <= inner.left() ||
        tag->left() - clearance >= inner.right())
        return inner;
    QRectF before = inner;
    before.setRight(std::max(inner.left(), tag->left() - clearance));
    QRectF after = inner;
    after.setLeft(std::min(inner.right(), tag->right() + clearance));
    const QRectF &wider = after.width() > before.width() ? after : before;
    // A side of 6 points or less is too narrow for names, so an empty rectangle is returned.
    return wider.width() > 6 ? wider : QRectF();
}

} // namespace DumpLaneGeometry
