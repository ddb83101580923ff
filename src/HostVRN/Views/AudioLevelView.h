#pragma once

#include <QColor>
#include <QString>
#include <QWidget>

class QLabel;

// A labelled level meter: a fixed 255 × 6 track with the level filled in its tint. The
// owner sets the level at its own redraw pace; nothing is animated.
class AudioLevelView : public QWidget {
    Q_OBJECT
public:
    static constexpr int trackWidth = 255;
    static constexpr int trackHeight = 6;

    AudioLevelView(const QString &title, double level, const QColor &tint,
                   QWidget *parent = nullptr);

    void setLevel(double level);
    double level() const { return m_level; }
    QString title() const { return m_title; }
    QWidget *bar() const { return m_bar; }

    // The filled width on a track: clamp(level, 0, 1) × width, none for a non-number.
    static double fillWidth(double level, double width);
    // "n percent", n = level × 100 truncated; a level that is not finite reads 0.
    static QString accessibleValue(double level);

private:
    QString m_title;
    double m_level = 0;
    QColor m_tint;
    QWidget *m_bar = nullptr;
};
