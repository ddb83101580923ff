#pragma once

#include "CaptureTimeRange.h"
#include "Models/DelayTransition.h"

#include <QList>
#include <QLocale>
#include <QRectF>
#include <QString>
#include <optional>

// The time axis of a dump bar lane and the next-dump marker's arithmetic, kept apart from
// the painting so that tests can check them.
namespace DumpLaneGeometry {

// Capture time on the strip: the window the delay holds, with the gap a growing delay
// inserts drawn empty.
struct Axis {
    double windowStart = 0; // W
    double duration = 1;    // D
    std::optional<WaveformGap> gap;

    // Audio captured after the gap start is drawn the gap's length later.
    double shift(double t) const;
    // The strip position of a display time, kept within 0 ... width.
    double x(double t, double width) const;
    // Back from a display time to capture time; inside the gap counts as its start.
    double captureTime(double displayTime) const;
};

Axis axis(double now, std::optional<WaveformGap> gap, double duration);

// Half the height of a level bar on a strip of the given height (at least 1).
double barHalfHeight(double level, double height);

// A region's pieces on the display axis: split in two when the gap falls inside it.
struct Segment {
    double start = 0;
    double end = 0;
    bool operator==(const Segment &) const = default;
};
QList<Segment> regionSegments(const CaptureTimeRange &region, const Axis &axis);

// Marker positions on a strip of width w for the unclamped marker position e.
double markerPosition(double nextDumpStart, const Axis &axis, double width);
double tagCentre(double e, double width);
double handleCentre(double e, double width);

// The dump length a marker drag asks for, or none when the drag changes nothing.
// back0 is the marker's distance from now when the drag began.
std::optional<double> dumpDurationForDrag(double now, double back0, double translation,
                                          double width, const Axis &axis);

// Where a region's names go inside its box (inner: the box inset 3 points) so that the
// marker's tag leaves them readable: the whole width when the text clears the tag, else
// the wider side beside the tag (empty when neither side has room).
QRectF nameSpace(const QRectF &inner, double textWidth, std::optional<QRectF> tag);

// Seconds with at most one fraction digit: "3", "2.5".
QString seconds(double value, const QLocale &locale = QLocale());

// The marker's tag, "(2.5s)", and its accessible value, "2.5 seconds back".
QString tagText(double back, const QLocale &locale = QLocale());
QString accessibleValue(double back, const QLocale &locale = QLocale());

} // namespace DumpLaneGeometry
