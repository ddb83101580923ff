#pragma once

#include "Services/PageStreamFollower.h"
#include "Services/PageTapLatch.h"

#include <QByteArrayView>
#include <QHash>
#include <QList>
#include <QString>
#include <array>
#include <cstdint>
#include <optional>

class NativeProgramAudio;

// A video-call participant that holds a timeline source.
struct VideoAudioParticipant {
    QString id;
    QString name;        // display name, never empty
    uint32_t source = 0; // 3 to 63 for a remote participant, 0 for the local one
    bool isLocal = false;
    double lastSeen = 0; // host-clock seconds of the last accepted chunk

    bool operator==(const VideoAudioParticipant &) const = default;
};

// Hands out the timeline sources of video-call participants (3 to 63 remote, 0 for the
// local one), remembers their names and when they were last heard, and frees the
// sources of those gone quiet. Main thread only.
class VideoParticipantRegistry {
public:
    static constexpr uint32_t firstRemoteSource = 3;
    static constexpr uint32_t lastRemoteSource = 63;
    static constexpr double forgetAfterSeconds = 36;
    static constexpr double recentSeconds = 4;

    // Takes one chunk of 32-bit float mono samples at 48 kHz captured at host time
    // `time` into program audio (frame: the index of its first sample in the page's
    // stream, when given; tap: the page's tap that read it, see PageTapLatch); false when
    // it was refused. A chunk of a tap the page replaced is taken and goes nowhere.
    bool receive(const QString &id, const QString &name, bool isLocal, QByteArrayView data,
                 double time, NativeProgramAudio &audio,
                 std::optional<int64_t> frame = std::nullopt, const QString &tap = {});
    // Forgets participants not heard for more than 36 s before `time`.
    void prune(double time, NativeProgramAudio &audio);
    // Participants heard within the last 4 s before `time`, by ascending source.
    QList<VideoAudioParticipant> recent(double time) const;
    std::optional<VideoAudioParticipant> participant(uint32_t source) const;

    const QHash<QString, VideoAudioParticipant> &entries() const { return m_entries; }
    // Forgets every entry without touching the timeline (program audio stop clears it).
    void removeAll() { m_entries.clear(); }

private:
    std::optional<uint32_t> freeRemoteSource() const;

    QHash<QString, VideoAudioParticipant> m_entries;
    // Each source's chunks go back to back; a participant new to a source starts afresh.
    std::array<PageStreamFollower, lastRemoteSource + 1> m_streams;
    // And come from one tap at a time.
    std::array<PageTapLatch, lastRemoteSource + 1> m_taps;
};
