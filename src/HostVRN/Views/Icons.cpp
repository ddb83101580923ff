/*
 * Supplies the application's icons. Each is taken from the desktop icon theme when it has the
 * name. Otherwise it falls back either to a bundled PNG under :/HostVRN/icons or to a black symbol
 * painted on a 64 × 64 transparent canvas. tinted() recolours any icon's shape while keeping its
 * transparency.
 */
#include "Icons.h"

#include <QApplication>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <functional>

namespace {

QIcon themed(const char *themeName, const char *fallback) {
    return QIcon::fromTheme(QString::fromLatin1(themeName),
                            QIcon(QStringLiteral(":/HostVRN/icons/%1.png").arg(fallback)));
}

constexpr int drawnSize = 64;

// A fallback symbol drawn in black on a 64 × 64 canvas.
QIcon drawn(const std::function<void(QPainter &)> &draw) {
    QPixmap pixmap(drawnSize, drawnSize);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::black);
    draw(painter);
    painter.end();
    return QIcon(pixmap);
}

QIcon themedOrDrawn(const char *themeName, const std::function<void(QPainter &)> &draw) {
    const QIcon theme = QIcon::fromTheme(QString::fromLatin1(themeName));
    // The drawing callback runs only when the theme has no icon of that name.
    return theme.isNull() ? drawn(draw) : theme;
}

void drawMicrophone(QPainter &p) {
    p.drawRoundedRect(QRectF(24, 6, 16, 32), 8, 8);
    QPen pen(Qt::black, 4);
    pen.setCapStyle(Qt::RoundCap);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    // Qt arc angles are in sixteenths of a degree. This draws a half circle starting at 180° and
    // sweeping 180° more, which is the lower cradle around the capsule.
    p.drawArc(QRectF(16, 14, 32, 32), 180 * 16, 180 * 16);
    p.drawLine(QPointF(32, 46), QPointF(32, 56));
    p.drawLine(QPointF(22, 56), QPointF(42, 56));
}

} // namespace

namespace Icons {

QIcon server() {
    return themed("network-server", "server");
}
QIcon list() {
    return themed("view-list-symbolic", "list");
}
QIcon sliders() {
    return themed("preferences-system", "sliders");
}
QIcon refresh() {
    return themed("view-refresh", "refresh");
}
QIcon phone() {
    return themed("call-start", "phone");
}
QIcon phoneConnected() {
    return themed("call-start", "phone");
}
QIcon hangUp() {
    return themedOrDrawn("call-stop", [](QPainter &p) {
        QPainterPath handset;
        handset.moveTo(6, 38);
        handset.cubicTo(20, 18, 44, 18, 58, 38);
        handset.lineTo(50, 46);
        handset.lineTo(42, 38);
        handset.lineTo(42, 32);
        handset.cubicTo(36, 30, 28, 30, 22, 32);
        handset.lineTo(22, 38);
        handset.lineTo(14, 46);
        handset.closeSubpath();
        p.drawPath(handset);
    });
}
QIcon microphone() {
    return themedOrDrawn("audio-input-microphone", drawMicrophone);
}
QIcon microphoneMuted() {
    return themedOrDrawn("microphone-sensitivity-muted", [](QPainter &p) {
        drawMicrophone(p);
        QPen pen(Qt::black, 5);
        pen.setCapStyle(Qt::RoundCap);
        p.setPen(pen);
        // A diagonal stroke across the microphone, from the top left to the bottom right, marks it
        // muted.
        p.drawLine(QPointF(12, 8), QPointF(52, 58));
    });
}
QIcon console() {
    return themedOrDrawn("view-column", [](QPainter &p) {
        for (int column = 0; column < 3; ++column)
            p.drawRoundedRect(QRectF(6 + column * 18, 12, 16, 40), 3, 3);
    });
}
QIcon video() {
    return themedOrDrawn("camera-video", [](QPainter &p) {
        p.drawRoundedRect(QRectF(6, 18, 36, 28), 5, 5);
        QPainterPath lens;
        lens.moveTo(44, 28);
        lens.lineTo(58, 20);
        lens.lineTo(58, 44);
        lens.lineTo(44, 36);
        lens.closeSubpath();
        p.drawPath(lens);
    });
}
QIcon waveform() {
    return themedOrDrawn("audio-volume-high", [](QPainter &p) {
        const int heights[] = {12, 28, 44, 24, 36, 16};
        for (int bar = 0; bar < 6; ++bar) {
            const int h = heights[bar];
            // Bars are centred on y = 32. Example: bar 2 has height 44, starts at x = 5 + 2 × 9.5
            // = 24 and spans y = 10 to 54.
            p.drawRoundedRect(QRectF(5 + bar * 9.5, 32 - h / 2.0, 6, h), 3, 3);
        }
    });
}
QIcon timer() {
    return themedOrDrawn("chronometer", [](QPainter &p) {
        QPen pen(Qt::black, 5);
        pen.setCapStyle(Qt::RoundCap);
        p.setPen(pen);
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(QRectF(10, 14, 44, 44));
        p.drawLine(QPointF(32, 36), QPointF(32, 22));
        p.drawLine(QPointF(26, 6), QPointF(38, 6));
    });
}

QIcon application() {
    const QIcon icon(QStringLiteral(":/HostVRN/icons/HostVRN.png"));
    // A resource that yields no sizes gives an empty QIcon rather than an icon that paints
    // nothing.
    return icon.availableSizes().isEmpty() ? QIcon() : icon;
}

QIcon tinted(const QIcon &icon, Tint tint) {
    const QColor colour = tint == Tint::green
                              ? QColor(0x28, 0xa7, 0x45)
                              : QApplication::palette().color(QPalette::PlaceholderText);
    // The icon is rendered at the drawn size. If no pixmap comes out, the icon is returned
    // untinted.
    QPixmap pixmap = icon.pixmap(drawnSize, drawnSize);
    if (pixmap.isNull())
        return icon;
    QPainter painter(&pixmap);
    // SourceIn keeps each pixel's alpha and replaces its colour, so the fill takes the icon's
    // exact outline.
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(pixmap.rect(), colour);
    painter.end();
    return QIcon(pixmap);
}

} // namespace Icons
