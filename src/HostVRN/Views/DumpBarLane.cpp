/*
 * Draws one lane of the dump bar: a strip of level bars over the capture window, with the pending
 * cut, the delay gap and the dumped stretches drawn as boxes, plus a draggable yellow marker and
 * its tag. refresh() stores the time, axis and next dump start, then calls placeMarker() and
 * redraw(). Both read that state, so it has to be set first. draw() builds a Picture in the
 * strip's own coordinates, and the strip's paintEvent only paints the stored picture. The handle
 * turns drags, keys and accessibility steps into calls back into the lane, and the lane passes
 * each new dump length to the engine.
 */
#include "DumpBarLane.h"

#include "Models/ProgramMediaEngine.h"
#include "Views/AccessibleValue.h"
#include "Views/OnAir.h"
#include "Views/ViewStyle.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

namespace {

const QColor hostColour(0, 122, 255);
const QColor callersColour(52, 199, 89);
const QColor dumpRed(255, 59, 48);
const QColor markerYellow(255, 204, 0);
constexpr double stripHeight = 36;

// Scales the colour's existing alpha instead of replacing it: an opaque palette colour with alpha
// 0.08 ends at 0.08, while a colour already at 0.5 would end at 0.04.
QColor withAlpha(QColor colour, double alpha) {
    colour.setAlphaF(colour.alphaF() * alpha);
    return colour;
}

// Renders at twice the logical size on a device pixel ratio of 2, so a 12-point glyph is 24 pixels
// square and stays sharp on high-density screens. Each of the six bars sits in a slot of size/6.
// For size 12, the bars centre at x = 1, 3, …, 11, and the tallest (1.0) reaches ±5 from the
// middle, leaving a 1-point margin.
QPixmap waveformGlyph(const QColor &colour, int size) {
    QPixmap pixmap(size * 2, size * 2);
    pixmap.setDevicePixelRatio(2);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(colour, 1.4, Qt::SolidLine, Qt::RoundCap));
    const double heights[] = {0.3, 0.6, 1.0, 0.5, 0.8, 0.35};
    const double step = size / 6.0;
    for (int i = 0; i < 6; ++i) {
        const double x = step * (i + 0.5);
        const double half = heights[i] * (size / 2.0 - 1);
        painter.drawLine(QPointF(x, size / 2.0 - half), QPointF(x, size / 2.0 + half));
    }
    return pixmap;
}

} // namespace

// The painted strip of a lane.
class DumpBarLaneStrip final : public QWidget {
public:
    explicit DumpBarLaneStrip(DumpBarLane &lane) : QWidget(&lane), m_lane(lane) {
        setFixedHeight(int(stripHeight));
        setMinimumWidth(60);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }

protected:
    void paintEvent(QPaintEvent *) override;
    // The picture and the marker position both depend on the strip's width. Without rebuilding
    // them here, they would keep the old size's coordinates until the next refresh.
    void resizeEvent(QResizeEvent *) override {
        m_lane.redraw();
        m_lane.placeMarker();
    }

private:
    DumpBarLane &m_lane;
};

namespace {

// The draggable handle: a 2-point yellow bar in a 20-point hit area.
class MarkerHandle final : public QWidget, public AccessibleValue::Adjustable {
public:
    // The handle is a child of the strip, so placeMarker positions it in strip coordinates. The
    // 2-point yellow line is drawn at the centre of this 20-point width.
    explicit MarkerHandle(DumpBarLane &lane, QWidget *parent) : QWidget(parent), m_lane(lane) {
        setFixedWidth(20);
        setCursor(Qt::SizeHorCursor);
        setToolTip(QStringLiteral("Drag to set how far back the next dump starts."));
        AccessibleValue::attach(this, QAccessible::Slider);
        setAccessibleName(QStringLiteral("Next dump start"));
        // How much the next dump cuts: the arrows and the wheel move it only while it holds the
        // focus (a click or Tab gives it).
        OnAir::declare(this, OnAir::Gesture::focusedTurn);
    }

    void accessibilityIncrement() override { m_lane.incrementMarker(); }
    void accessibilityDecrement() override { m_lane.decrementMarker(); }

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter painter(this);
        painter.fillRect(QRectF(width() / 2.0 - 1, 0, 2, height()), markerYellow);
        // Keyboard focus: the arrow keys move the marker.
        if (hasFocus()) {
            painter.setRenderHint(QPainter::Antialiasing);
            painter.setPen(QPen(palette().color(QPalette::Highlight), 2));
            painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 3, 3);
        }
    }
    // Stores the press point in global coordinates because the handle itself moves while it is
    // dragged. dragMarker(0) latches the current distance back as the drag's starting value before
    // any movement happens.
    void mousePressEvent(QMouseEvent *event) override {
        m_pressX = event->globalPosition().x();
        m_lane.dragMarker(0);
    }
    void mouseMoveEvent(QMouseEvent *event) override {
        // The translation is always measured from the press point rather than from the last move,
        // so rounding of the handle's position never accumulates.
        if (event->buttons() & Qt::LeftButton)
            m_lane.dragMarker(event->globalPosition().x() - m_pressX);
    }
    // Clearing the latched start means the next press measures from wherever the marker then is.
    void mouseReleaseEvent(QMouseEvent *) override { m_lane.endMarkerDrag(); }
    void keyPressEvent(QKeyEvent *event) override {
        switch (event->key()) {
        // Time runs to the right: the marker moves the way the arrow points, Up as Right (as on
        // a slider), and further back (left) is a longer dump.
        case Qt::Key_Right:
        case Qt::Key_Up:
            m_lane.decrementMarker();
            break;
        case Qt::Key_Left:
        case Qt::Key_Down:
            m_lane.incrementMarker();
            break;
        default:
            // Passes other keys on so they still reach the parent, for example Tab for focus
            // changes.
            QWidget::keyPressEvent(event);
        }
    }

private:
    DumpBarLane &m_lane;
    double m_pressX = 0;
};

// The "(3s)" tag above the handle; takes no clicks.
class MarkerTag final : public QWidget {
public:
    // Ignores mouse events so clicks pass through to the strip or to a handle lying beneath the
    // tag.
    explicit MarkerTag(QWidget *parent) : QWidget(parent) {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        QFont small = font();
        // 80% of the inherited size, with a 7-point floor so the tag stays readable under small
        // fonts.
        small.setPointSizeF(std::max(small.pointSizeF() * 0.8, 7.0));
        small.setWeight(QFont::DemiBold);
        setFont(small);
    }
    void setText(const QString &text) {
        // refresh() calls this every tick with usually the same text; returning early avoids a
        // resize and repaint each time.
        if (text == m_text)
            return;
        m_text = text;
        const QFontMetrics metrics(font());
        // Adds 6 to the text width, 3 points of padding on each side, with the height of one line.
        setFixedSize(metrics.horizontalAdvance(m_text) + 6, metrics.height());
        update();
    }

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(markerYellow);
        painter.drawRoundedRect(QRectF(rect()), 3, 3);
        painter.setPen(Qt::black);
        painter.drawText(rect(), Qt::AlignCenter, m_text);
    }

private:
    QString m_text;
};

} // namespace

// Paints back to front: the lane background and pending cut, then the centre line and bars, then
// the gap, and last the dump regions with their names. Later layers cover earlier ones.
void DumpBarLaneStrip::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const DumpBarLane::Picture &picture = m_lane.m_picture;
    const double w = width();
    const double h = height();
    const QColor text = palette().color(QPalette::WindowText);
    const QColor grey = QColor::fromRgbF(0.24f, 0.24f, 0.24f);

    painter.setPen(Qt::NoPen);
    painter.setBrush(withAlpha(text, 0.08));
    painter.drawRoundedRect(QRectF(rect()), 5, 5);
    if (picture.cut) {
        painter.setBrush(withAlpha(grey, 0.7));
        painter.drawRoundedRect(*picture.cut, 3, 3);
    }

    painter.setPen(QPen(withAlpha(text, 0.35 * 0.6), 1));
    painter.drawLine(QPointF(0, h / 2), QPointF(w, h / 2));
    QPainterPath bars;
    // All bars go into one path so they are stroked in a single call instead of one draw per
    // sample.
    for (const QLineF &bar : picture.bars) {
        bars.moveTo(bar.p1());
        bars.lineTo(bar.p2());
    }
    painter.strokePath(bars, QPen(m_lane.colour(), 1.5));

    painter.setPen(Qt::NoPen);
    if (picture.gap) {
        painter.setBrush(withAlpha(grey, 0.45));
        painter.drawRoundedRect(*picture.gap, 3, 3);
    }
    QFont nameFont = font();
    nameFont.setPointSizeF(7.5);
    nameFont.setWeight(QFont::DemiBold);
    painter.setFont(nameFont);
    for (const DumpBarLane::Picture::Region &region : picture.regions) {
        painter.setPen(QPen(dumpRed, 1.5));
        painter.setBrush(withAlpha(dumpRed, 0.14));
        painter.drawRoundedRect(region.box, 3, 3);
        // Names are drawn only when the box is wider than the 3-point inset on both sides. The
        // text is elided to the inner width, so long name lists end in an ellipsis instead of
        // spilling past the box.
        if (!region.names.isEmpty() && region.box.width() > 6) {
            painter.setPen(text);
            const QRectF inner = region.box.adjusted(3, 3, -3, -3);
            painter.drawText(inner, Qt::AlignLeft | Qt::AlignVCenter,
                             QFontMetrics(nameFont).elidedText(region.names, Qt::ElideRight,
                                                               int(inner.width())));
        }
    }
}

// Boxes run from y = 2 to h − 2. Times are turned into x positions through the axis, which is
// taken as of the last refresh. The caller lane reads the caller levels and dumpRegions(); the
// host lane reads the host levels and hostDumpRegions().
DumpBarLane::Picture DumpBarLane::draw(double w, double h) const {
    using namespace DumpLaneGeometry;
    const Axis &axis = m_axis;
    const auto box = [&](double from, double to) { return QRectF(from, 2, to - from, h - 4); };
    Picture picture;
    if (const auto cut = m_program.pendingBufferCut(m_now))
        picture.cut = box(axis.x(axis.shift(cut->lower), w), axis.x(axis.shift(cut->upper), w));
    for (const InputLevelSample &sample : m_program.inputWaveform()) {
        const double level = m_caller ? sample.caller : sample.host;
        const double t = axis.shift(sample.time);
        // Written as !(level >= 0.001), this skips near-silent samples and also a NaN level, since
        // any comparison with NaN is false.
        if (t < axis.windowStart || !(level >= 0.001))
            continue;
        const double x = axis.x(t, w);
        const double a = barHalfHeight(level, h);
        picture.bars.append(QLineF(x, h / 2 - a, x, h / 2 + a));
    }
    if (axis.gap)
        picture.gap = box(axis.x(axis.gap->captureTime, w),
                          axis.x(axis.gap->captureTime + axis.gap->duration, w));
    const QList<CaptureTimeRange> &regions =
        m_caller ? m_program.dumpRegions() : m_program.hostDumpRegions();
    for (const CaptureTimeRange &region : regions) {
        // Skips regions that end at or before the window start. The names are joined once per
        // region and shared by all of its segments.
        if (!(axis.shift(region.upper) > axis.windowStart))
            continue;
        const QString names = m_program.censorNames(region, m_caller).join(QStringLiteral(", "));
        for (const Segment &segment : regionSegments(region, axis)) {
            if (!(segment.end > axis.windowStart))
                continue;
            const double x0 = axis.x(segment.start, w);
            // Each segment is at least 2 points wide, so a dump lasting a fraction of a pixel
            // still shows. A segment 0.5 points wide is drawn 2 wide.
            picture.regions.append(
                {QRectF(x0, 2, std::max(axis.x(segment.end, w) - x0, 2.0), h - 4), names});
        }
    }
    return picture;
}

// Compares against the previous picture with the defaulted ==. Returning false lets refresh() skip
// the repaint when nothing visible changed.
bool DumpBarLane::redraw() {
    Picture next = draw(m_strip->width(), m_strip->height());
    if (next == m_picture)
        return false;
    m_picture = std::move(next);
    return true;
}

DumpBarLane::DumpBarLane(ProgramMediaEngine &program, bool caller, bool showsMarker,
                         std::optional<double> &dragStart, QWidget *parent)
    : QWidget(parent), m_program(program), m_caller(caller), m_showsMarker(showsMarker),
      m_dragStart(dragStart) {
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);

    // A fixed 72-point title column keeps the strips of the host and caller lanes starting at the
    // same x.
    auto *title = new QWidget(this);
    title->setFixedWidth(72);
    auto *titleRow = new QHBoxLayout(title);
    titleRow->setContentsMargins(0, 0, 0, 0);
    titleRow->setSpacing(4);
    auto *glyph = new QLabel(title);
    glyph->setPixmap(waveformGlyph(colour(), 12));
    titleRow->addWidget(glyph);
    m_title = ViewStyle::label(caller ? QStringLiteral("Callers") : QStringLiteral("My mic"),
                               ViewStyle::Text::caption, title);
    ViewStyle::setTextColour(m_title, colour());
    titleRow->addWidget(m_title);
    titleRow->addStretch(1);
    row->addWidget(title);

    m_strip = new DumpBarLaneStrip(*this);
    m_strip->setAccessibleName(caller ? QStringLiteral("Caller audio waveform")
                                      : QStringLiteral("Host microphone waveform"));
    row->addWidget(m_strip, 1);

    // The handle and tag start hidden and are only shown by placeMarker() once a next dump start
    // exists. m_tag is kept as a QWidget and cast back to MarkerTag where its text is set.
    m_handle = new MarkerHandle(*this, m_strip);
    m_handle->hide();
    auto *tag = new MarkerTag(m_strip);
    tag->hide();
    m_tag = tag;
}

QColor DumpBarLane::colour() const {
    return m_caller ? callersColour : hostColour;
}

void DumpBarLane::setShowsMarker(bool shows) {
    m_showsMarker = shows;
    placeMarker();
}

// The order matters: placeMarker() and redraw() both read m_now, m_axis and m_nextDumpStart, so
// these are set first.
void DumpBarLane::refresh(double now) {
    m_now = now;
    m_axis =
        DumpLaneGeometry::axis(now, m_program.waveformGap(now), m_program.waveformDuration(now));
    m_nextDumpStart = m_program.nextDumpStart(now);

    QStringList lines;
    const double from = m_axis.windowStart;
    // The upper end is max(now, from) so the range never runs backwards. If the window started at
    // 95 and now is 100, the range is 95–100; if now were before the window start, the range would
    // collapse to the single instant 'from'.
    for (const QString &name :
         m_program.censorNames(CaptureTimeRange{from, std::max(now, from)}, m_caller))
        lines.append(QStringLiteral("Censored: ") + name);
    m_strip->setToolTip(ViewStyle::plainToolTip(lines.join(QLatin1Char('\n'))));

    placeMarker();
    if (redraw())
        m_strip->update();
}

void DumpBarLane::placeMarker() {
    // The marker shows only when this lane shows it, a next dump start exists, and that start lies
    // strictly before now. For a start of 97 at now 100, m_back is 3. When the marker is hidden,
    // m_back is cleared, which also makes the drag and step methods do nothing.
    const bool shown = m_showsMarker && m_nextDumpStart && m_now > *m_nextDumpStart;
    m_back = shown ? std::optional<double>(m_now - *m_nextDumpStart) : std::nullopt;
    if (!shown) {
        m_handle->hide();
        m_tag->hide();
        return;
    }
    const double w = m_strip->width();
    const double h = m_strip->height();
    const double e = DumpLaneGeometry::markerPosition(*m_nextDumpStart, m_axis, w);
    m_handle->setFixedHeight(int(h));
    // Subtracts 10, half the handle's fixed 20-point width, so the handle's centre line lands on
    // the marker's x.
    m_handle->move(int(std::lround(DumpLaneGeometry::handleCentre(e, w) - 10)), 0);
    auto *tag = static_cast<MarkerTag *>(m_tag);
    tag->setText(DumpLaneGeometry::tagText(*m_back));
    // Centres the tag horizontally on its computed x and vertically on the strip.
    tag->move(int(std::lround(DumpLaneGeometry::tagCentre(e, w) - tag->width() / 2.0)),
              int(std::lround(h / 2 - tag->height() / 2.0)));
    AccessibleValue::setText(m_handle, DumpLaneGeometry::accessibleValue(*m_back));
    m_handle->show();
    // Raising repaints the tag's place: only when it comes into view.
    if (m_tag->isHidden()) {
        m_tag->show();
        m_tag->raise();
    }
}

// The translation is in points from the press. The starting distance back is latched into
// m_dragStart on the first call, from the press, and reused for every move. m_dragStart is a
// reference held outside the lane, so it persists between calls until endMarkerDrag() resets it.
// When the geometry returns no duration, the engine is left unchanged.
void DumpBarLane::dragMarker(double translation) {
    const double w = m_strip->width();
    if (w <= 0 || !m_back)
        return;
    const double back0 = m_dragStart.value_or(*m_back);
    m_dragStart = back0;
    if (const auto duration =
            DumpLaneGeometry::dumpDurationForDrag(m_now, back0, translation, w, m_axis))
        m_program.setDumpDuration(*duration);
}

void DumpBarLane::endMarkerDrag() {
    m_dragStart.reset();
}

// Steps one unit further back, capped at the axis duration. With back 3 and duration 10, the new
// length is 4; with back 9.5, it is 10.
void DumpBarLane::incrementMarker() {
    if (m_back)
        m_program.setDumpDuration(std::min(*m_back + 1, m_axis.duration));
}

// Steps one unit nearer now, floored at 1. Back 3 gives 2, and back 1.5 gives 1.
void DumpBarLane::decrementMarker() {
    if (m_back)
        m_program.setDumpDuration(std::max(*m_back - 1, 1.0));
}
