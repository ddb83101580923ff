#pragma once

#include "CaptureTimeRange.h"

#include <QHash>
#include <QList>
#include <QMetaType>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <optional>

// Who was censored when: one speaker's merged censored capture times.
struct CensorAttribution {
    uint32_t source = 0;
    std::optional<QString> participantID;
    QString name;
    CaptureTimeRange range;

    bool sameSpeaker(const CensorAttribution &other) const {
        return source == other.source && participantID == other.participantID && name == other.name;
    }
    bool operator==(const CensorAttribution &) const = default;
};

// The speaker a removal is attributed to.
struct CensorSpeaker {
    QString name;
    std::optional<QString> participantID;
};

// The record of every removal that can still be in the delay buffer: waveform
// regions per lane, attributions for the censored names, and the capture times in
// which a picture is pixelated. Records older than the cutoff a new record brings
// are dropped then; nothing prunes them in between.
class CensorRecords {
public:
    struct Removal {
        uint32_t source = 0;
        CaptureTimeRange range;
        bool pixelate = false;
        CensorSpeaker speaker;
        bool videoCallOpen = false;
        // Records whose upper bound lies before this have left the delay buffer.
        double cutoff = 0;
    };

    void record(const Removal &removal);
    void clear();

    const QList<CaptureTimeRange> &hostDumpRegions() const { return m_hostDumpRegions; }
    const QList<CaptureTimeRange> &dumpRegions() const { return m_dumpRegions; }
    const QList<CensorAttribution> &attributions() const { return m_attributions; }

    // Distinct names censored within the range: the callers lane (sources 2 and up)
    // or the host lane (source 0), in the order a file browser lists names.
    QStringList names(const CaptureTimeRange &range, bool callers) const;
    QStringList censoredParticipants(double t) const;
    bool censorsHostVideo(double t) const;
    bool censorsVideo(double t) const;

private:
    void recordAttribution(const Removal &removal);
    static void recordRegion(QList<CaptureTimeRange> &regions, const Removal &removal);
    void pruneVideo(double cutoff);
    void addVideo(const Removal &removal);

    QList<CaptureTimeRange> m_hostDumpRegions;
    QList<CaptureTimeRange> m_dumpRegions;
    QList<CensorAttribution> m_attributions;
    QList<CaptureTimeRange> m_hostVideoDumps;
    QList<CaptureTimeRange> m_videoDumps;
    QHash<QString, QList<CaptureTimeRange>> m_participantVideoDumps;
};
