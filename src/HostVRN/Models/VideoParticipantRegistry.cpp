/*
 * Admits video-call audio chunks into program audio. receive checks a chunk, prunes quiet
 * participants, finds or allocates the participant's timeline source, and writes through that
 * source's stream follower once its tap latch admits the chunk. A remote participant takes the
 * lowest free source from 3 to 63, registered on the timeline and retired by prune. The local
 * participant uses source 0 and replaces any earlier local entry.
 */
#include "Models/VideoParticipantRegistry.h"

#include "Platform/Clock/HostClock.h"
#include "Services/NativeProgramAudio.h"

#include <QTextBoundaryFinder>
#include <algorithm>

namespace {

constexpr qsizetype maxIdCharacters = 128;
constexpr qsizetype maxNameCharacters = 256;
// Samples are 4-byte floats, so 192000 bytes is 48000 samples, one second at 48 kHz.
constexpr qsizetype maxChunkBytes = 192'000; // one second of samples

// Whether text has more characters as the user sees them (grapheme clusters) than limit.
// A cluster takes at least one UTF-16 unit, so short text needs no walk (every chunk asks).
bool longerThan(const QString &text, qsizetype limit) {
    if (text.size() <= limit)
        return false;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype count = 0;
    // Each boundary closes one cluster, and the walk stops at limit+1. For example, 200 two-unit
    // emoji against limit 128 have size 400, pass the quick test and return true at the 129th
    // boundary.
    while (finder.toNextBoundary() != -1) {
        if (++count > limit)
            return true;
    }
    return false;
}

} // namespace

bool VideoParticipantRegistry::receive(const QString &id, const QString &name, bool isLocal,
                                       QByteArrayView data, double time, NativeProgramAudio &audio,
                                       std::optional<int64_t> frame, const QString &tap) {
    // A size not divisible by 4 cannot hold whole float samples. A refused chunk changes nothing,
    // not even pruning.
    if (id.isEmpty() || longerThan(id, maxIdCharacters) || longerThan(name, maxNameCharacters) ||
        data.isEmpty() || data.size() > maxChunkBytes || data.size() % 4 != 0)
        return false;

    const double now = HostClock::now();
    // Pruning first frees the sources of quiet participants, so a new caller can reuse one in this
    // same call.
    prune(now, audio);

    uint32_t source = 0;
    if (const auto existing = m_entries.constFind(id); existing != m_entries.cend()) {
        // An id cannot move between local and remote, because its source would sit in the wrong
        // range.
        if (existing->isLocal != isLocal)
            return false;
        source = existing->source;
    } else if (!isLocal) {
        const auto free = freeRemoteSource();
        // If no source is free or registration does not return 1, nothing is inserted and the
        // source stays free.
        if (!free || VRNMediaTimelineRegisterSource(audio.timeline(), *free) != 1)
            return false;
        source = *free;
    } else {
        // One local participant at a time; source 0 is never registered or retired.
        m_entries.removeIf([](const auto &entry) { return entry.value().isLocal; });
        source = 0;
    }

    QString displayName = name;
    displayName.replace(QLatin1Char('\n'), QLatin1Char(' '));
    if (displayName.isEmpty())
        displayName = isLocal ? QStringLiteral("Host") : QStringLiteral("Caller");

    // A participant new to its source must not continue the previous owner's stream or tap.
    if (!m_entries.contains(id)) {
        m_streams[source].reset();
        m_taps[source].clear();
    }
    // A chunk from a replaced tap counts as accepted but neither refreshes lastSeen nor is
    // written.
    if (!m_taps[source].admit(tap, m_streams[source]))
        return true;
    m_entries.insert(id, VideoAudioParticipant{id, displayName, source, isLocal, now});
    audio.write(source, data, time, m_streams[source], frame);
    return true;
}

void VideoParticipantRegistry::prune(double time, NativeProgramAudio &audio) {
    m_entries.removeIf([&](const auto &item) {
        const VideoAudioParticipant &entry = item.value();
        // An entry exactly 36 s old stays: with lastSeen 10, time 46 keeps it and 46.1 drops it.
        if (time - entry.lastSeen <= forgetAfterSeconds)
            return false;
        // Source 0 is never registered, so only remote sources are retired.
        if (entry.source >= firstRemoteSource)
            VRNMediaTimelineRetireSource(audio.timeline(), entry.source);
        return true;
    });
}

QList<VideoAudioParticipant> VideoParticipantRegistry::recent(double time) const {
    QList<VideoAudioParticipant> result;
    for (const VideoAudioParticipant &entry : m_entries) {
        // The comparison is strict, so a participant heard exactly 4 s ago is no longer recent.
        if (time - entry.lastSeen < recentSeconds)
            result.append(entry);
    }
    std::sort(result.begin(), result.end(),
              [](const auto &a, const auto &b) { return a.source < b.source; });
    return result;
}

std::optional<VideoAudioParticipant> VideoParticipantRegistry::participant(uint32_t source) const {
    for (const VideoAudioParticipant &entry : m_entries) {
        if (entry.source == source)
            return entry;
    }
    return std::nullopt;
}

std::optional<uint32_t> VideoParticipantRegistry::freeRemoteSource() const {
    for (uint32_t source = firstRemoteSource; source <= lastRemoteSource; ++source) {
        const bool used =
            std::any_of(m_entries.cbegin(), m_entries.cend(),
                        [source](const auto &entry) { return entry.source == source; });
        if (!used)
            return source;
    }
    return std::nullopt;
}
