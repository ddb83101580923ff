#pragma once

#include "Views/DumpLaneGeometry.h"

#include <QColor>
#include <QLineF>
#include <QList>
#include <QRectF>
#include <QWidget>
#include <optional>

class ProgramMediaEngine;
class QLabel;

// One waveform lane of the dump bar: the metered level of the host's microphone or of
// the callers over the capture window the delay holds, the dumped and censored stretches
// with the censored speakers' names, a pending cut, the gap a growing delay inserts, and
// the next-dump marker, whose drag sets how far back a dump reaches. Everything is read
// from the engine at the time the bar passes to refresh(), which repaints the strip only
// when what it shows changed.
class DumpBarLane : public QWidget {
    Q_OBJECT
public:
    // dragStart belongs to the bar: the marker's distance from now when a drag began.
    DumpBarLane(ProgramMediaEngine &program, bool caller, bool showsMarker,
                std::optional<double> &dragStart, QWidget *parent = nullptr);

    void setShowsMarker(bool shows);
    void refresh(double now);

    bool isCallerLane() const { return m_caller; }
    double now() const { return m_now; }
    DumpLaneGeometry::Axis axis() const { return m_axis; }
    QColor colour() const;
    QLabel *titleLabel() const { return m_title; }
    QWidget *strip() const { return m_strip; }
    // The marker's handle; hidden while there is no next dump to show.
    QWidget *marker() const { return m_handle; }
    // now − next dump start, while the marker is shown.
    std::optional<double> markerBack() const { return m_back; }

    // Marker drag and the accessibility adjustments; the engine stores the new length.
    void dragMarker(double translation);
    void endMarkerDrag();
    void incrementMarker();
    void decrementMarker();

    // What the strip shows, in its own coordinates.
    struct Picture {
        struct Region {
            QRectF box;
            QString names;
            bool operator==(const Region &) const = default;
        };
        std::optional<QRectF> cut;
        QList<QLineF> bars;
        std::optional<QRectF> gap;
        QList<Region> regions;
        bool operator==(const Picture &) const = default;
    };
    const Picture &picture() const { return m_picture; }

private:
    friend class DumpBarLaneStrip;
    void placeMarker();
    Picture draw(double width, double height) const;
    // Takes the picture for the strip's size; true when it differs from the last.
    bool redraw();

    ProgramMediaEngine &m_program;
    bool m_caller;
    bool m_showsMarker;
    std::optional<double> &m_dragStart;
    double m_now = 0;
    DumpLaneGeometry::Axis m_axis;
    std::optional<double> m_nextDumpStart;
    std::optional<double> m_back;
    Picture m_picture;
    QLabel *m_title = nullptr;
    QWidget *m_strip = nullptr;
    QWidget *m_handle = nullptr;
    QWidget *m_tag = nullptr;
};
