/*
 * Draws a titled level meter: a plain-text label, a stretch, then a fixed-size rounded track
 * partly filled in the tint. The track widget reads the level from its meter on every paint.
 * setLevel therefore only stores the value, updates the spoken percentage and asks for a repaint.
 */
#include "AudioLevelView.h"

#include "AccessibleValue.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <cmath>
#include <limits>

namespace {

// The track is a child of the meter it reads, so the reference it keeps never outlives that meter.
class LevelBar final : public QWidget {
public:
    LevelBar(const AudioLevelView &meter, const QColor &tint, QWidget *parent)
        : QWidget(parent), m_meter(meter), m_tint(tint) {
        setFixedSize(AudioLevelView::trackWidth, AudioLevelView::trackHeight);
    }

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        // Half the height rounds both ends fully; a 6-pixel track gets a radius of 3.
        const double radius = height() / 2.0;
        QColor track = palette().color(QPalette::WindowText);
        // The track is the text colour at 12% opacity, so it follows light and dark palettes.
        track.setAlphaF(0.12);
        painter.setBrush(track);
        painter.drawRoundedRect(QRectF(rect()), radius, radius);
        const double fill = AudioLevelView::fillWidth(m_meter.level(), width());
        // A level of 0.5 on a 255-wide track fills 127.5 pixels; a zero fill skips the second
        // rectangle.
        if (fill > 0) {
            painter.setBrush(m_tint);
            painter.drawRoundedRect(QRectF(0, 0, fill, height()), radius, radius);
        }
    }

private:
    const AudioLevelView &m_meter;
    QColor m_tint;
};

} // namespace

AudioLevelView::AudioLevelView(const QString &title, double level, const QColor &tint,
                               QWidget *parent)
    : QWidget(parent), m_title(title), m_tint(tint) {
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(12);
    auto *label = new QLabel(title, this);
    // Plain text keeps a title from being read as rich text.
    label->setTextFormat(Qt::PlainText);
    row->addWidget(label);
    row->addStretch(1);
    m_bar = new LevelBar(*this, tint, this);
    AccessibleValue::attach(m_bar, QAccessible::ProgressBar);
    m_bar->setAccessibleName(title);
    row->addWidget(m_bar, 0, Qt::AlignVCenter);
    m_level = level;
    AccessibleValue::setText(m_bar, accessibleValue(level));
}

// NaN never equals itself, so two NaNs are compared with isnan and count as the same level.
void AudioLevelView::setLevel(double level) {
    // The same level again (a quiet input, a refresh between two meter ticks): the bar
    // stays as drawn.
    if (level == m_level || (std::isnan(level) && std::isnan(m_level)))
        return;
    m_level = level;
    AccessibleValue::setText(m_bar, accessibleValue(level));
    m_bar->update();
}

double AudioLevelView::fillWidth(double level, double width) {
    // Comparisons with NaN are false, so it needs its own test. A level of 1.7 fills the whole
    // width, and -0.2 fills nothing.
    if (std::isnan(level) || level <= 0)
        return 0;
    return std::min(level, 1.0) * width;
}

QString AudioLevelView::accessibleValue(double level) {
    // Example: 0.756 becomes 75.6, which truncates to "75 percent". An infinite level reads 0.
    double percent = std::isfinite(level) ? std::trunc(level * 100) : 0;
    // Beyond int the reading means nothing anyway; keep the conversion defined.
    percent = std::clamp(percent, double(std::numeric_limits<int>::min()),
                         double(std::numeric_limits<int>::max()));
    return QStringLiteral("%1 percent").arg(int(percent));
}
