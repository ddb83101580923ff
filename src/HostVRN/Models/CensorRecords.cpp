/*
 * Keeps the censor history that can still be on air. record() first drops entries whose upper
 * bound lies before the removal's cutoff. It then merges the new range into its lane's waveform
 * regions and into its speaker's attributions. When the removal pixelates, it also files the range
 * under a participant, the host picture or the program picture. The query methods scan whatever
 * these lists still hold.
 */
#include "Models/CensorRecords.h"

#include <QCollator>
#include <algorithm>

namespace {

// The smallest range covering both; in this file it is only applied to ranges already found to
// overlap.
CaptureTimeRange united(const CaptureTimeRange &a, const CaptureTimeRange &b) {
    return {std::min(a.lower, b.lower), std::max(a.upper, b.upper)};
}

// Strictly below the cutoff: a record ending exactly at the cutoff is kept.
bool leftBuffer(const CaptureTimeRange &range, double cutoff) {
    return range.upper < cutoff;
}

bool isDigit(QChar c) {
    return c >= QLatin1Char('0') && c <= QLatin1Char('9');
}

// The order a file browser lists names in: runs of digits by their value, the text
// between them by the collator (case aside). Independent of ICU's numeric mode, which
// not every locale and build offers.
int naturalCompare(QStringView a, QStringView b, const QCollator &collator) {
    // i walks a and j walks b; each round cuts the current run of same-kind characters (all digits
    // or no digits) from each side and compares the two runs.
    qsizetype i = 0;
    qsizetype j = 0;
    while (i < a.size() && j < b.size()) {
        // Runs compare as numbers only when both are digits; a digit run against a text run goes
        // to the collator.
        const bool digits = isDigit(a[i]) && isDigit(b[j]);
        qsizetype endA = i;
        qsizetype endB = j;
        while (endA < a.size() && isDigit(a[endA]) == isDigit(a[i]))
            ++endA;
        while (endB < b.size() && isDigit(b[endB]) == isDigit(b[j]))
            ++endB;
        QStringView runA = a.sliced(i, endA - i);
        QStringView runB = b.sliced(j, endB - j);
        int order = 0;
        if (digits) {
            // Leading zeros are dropped but one digit is always kept, so "007" and "7" compare
            // equal and "000" becomes "0".
            while (runA.size() > 1 && runA.front() == QLatin1Char('0'))
                runA = runA.sliced(1);
            while (runB.size() > 1 && runB.front() == QLatin1Char('0'))
                runB = runB.sliced(1);
            // Without leading zeros a longer run is the larger number, so length decides first and
            // equal lengths compare digit by digit, with no integer overflow on long runs. For
            // "track9" and "track10" the text runs tie, then "9" against "10" gives −1, so track9
            // comes first.
            order = runA.size() != runB.size() ? (runA.size() < runB.size() ? -1 : 1)
                                               : runA.compare(runB);
        } else {
            order = collator.compare(runA, runB);
        }
        if (order != 0)
            return order;
        i = endA;
        j = endB;
    }
    // When every run so far tied, the string with characters left sorts later, so "a" precedes
    // "a1"; both exhausted gives 0.
    return (a.size() - i > 0 ? 1 : 0) - (b.size() - j > 0 ? 1 : 0);
}

bool anyContains(const QList<CaptureTimeRange> &ranges, double t) {
    return std::any_of(ranges.begin(), ranges.end(),
                       [t](const CaptureTimeRange &range) { return range.contains(t); });
}

} // namespace

void CensorRecords::record(const Removal &removal) {
    // An empty, reversed or NaN range fails this test and changes nothing, not even the pruning
    // below.
    if (!(removal.range.lower < removal.range.upper))
        return;
    recordAttribution(removal);
    // Source 0 is the host lane; every other source goes into the shared callers' regions.
    recordRegion(removal.source == 0 ? m_hostDumpRegions : m_dumpRegions, removal);
    // Pruning runs on every valid removal, pixelated or not, since nothing else ever drops video
    // records.
    pruneVideo(removal.cutoff);
    if (removal.pixelate)
        addVideo(removal);
}

void CensorRecords::clear() {
    m_hostDumpRegions.clear();
    m_dumpRegions.clear();
    m_attributions.clear();
    m_hostVideoDumps.clear();
    m_videoDumps.clear();
    m_participantVideoDumps.clear();
}

void CensorRecords::recordAttribution(const Removal &removal) {
    CensorAttribution added{removal.source, removal.speaker.participantID, removal.speaker.name,
                            removal.range};
    QList<CensorAttribution> kept;
    kept.reserve(m_attributions.size() + 1);
    // One pass in list order: a range widened by an earlier merge takes part in the
    // comparisons that follow, never in those that came before.
    for (const CensorAttribution &attribution : std::as_const(m_attributions)) {
        if (leftBuffer(attribution.range, removal.cutoff))
            continue;
        // Only overlapping ranges with the same source, participant id and name merge. One
        // speaker's [1, 3] and a new [2, 5] become [1, 5], while another speaker's [2, 4] stays
        // its own entry.
        if (attribution.sameSpeaker(added) && attribution.range.overlaps(added.range)) {
            added.range = united(added.range, attribution.range);
            continue;
        }
        kept.append(attribution);
    }
    // The new or widened attribution always goes last, so entries run in the order they were last
    // recorded.
    kept.append(added);
    m_attributions = std::move(kept);
}

void CensorRecords::recordRegion(QList<CaptureTimeRange> &regions, const Removal &removal) {
    CaptureTimeRange merged = removal.range;
    QList<CaptureTimeRange> kept;
    kept.reserve(regions.size() + 1);
    for (const CaptureTimeRange &region : std::as_const(regions)) {
        if (leftBuffer(region, removal.cutoff))
            continue;
        if (region.overlaps(merged)) {
            merged = united(merged, region);
            continue;
        }
        kept.append(region);
    }
    kept.append(merged);
    // Regions stay sorted by lower bound; the stable sort keeps equal lower bounds in list order.
    std::stable_sort(
        kept.begin(), kept.end(),
        [](const CaptureTimeRange &a, const CaptureTimeRange &b) { return a.lower < b.lower; });
    regions = std::move(kept);
}

void CensorRecords::pruneVideo(double cutoff) {
    const auto old = [cutoff](const CaptureTimeRange &range) { return leftBuffer(range, cutoff); };
    m_videoDumps.removeIf(old);
    m_hostVideoDumps.removeIf(old);
    for (auto it = m_participantVideoDumps.begin(); it != m_participantVideoDumps.end();) {
        it->removeIf(old);
        // A participant whose ranges have all left the buffer loses its key, so
        // censoredParticipants never scans empty lists.
        it = it->isEmpty() ? m_participantVideoDumps.erase(it) : std::next(it);
    }
}

void CensorRecords::addVideo(const Removal &removal) {
    // An open call with a known participant takes precedence over the source: the range then
    // pixelates that participant, not the host or program picture. Otherwise only sources 0 and 2
    // keep a video range; other sources record none.
    if (removal.videoCallOpen && removal.speaker.participantID)
        m_participantVideoDumps[*removal.speaker.participantID].append(removal.range);
    else if (removal.source == 0)
        m_hostVideoDumps.append(removal.range);
    else if (removal.source == 2)
        m_videoDumps.append(removal.range);
}

QStringList CensorRecords::names(const CaptureTimeRange &range, bool callers) const {
    QStringList result;
    for (const CensorAttribution &attribution : m_attributions) {
        // Source 1 belongs to neither lane, so its names never appear here.
        const bool inLane = callers ? attribution.source > 1 : attribution.source == 0;
        // Duplicates are dropped by exact name only, so "Ann" and "ann" both appear.
        if (inLane && attribution.range.overlaps(range) && !result.contains(attribution.name))
            result.append(attribution.name);
    }
    QCollator collator;
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    // Names that naturalCompare ranks equal, such as case variants or "x07" and "x7", fall back to
    // plain QString order so the result does not depend on list order.
    std::stable_sort(result.begin(), result.end(), [&](const QString &a, const QString &b) {
        const int order = naturalCompare(a, b, collator);
        return order != 0 ? order < 0 : a < b;
    });
    return result;
}

QStringList CensorRecords::censoredParticipants(double t) const {
    QStringList ids;
    // The ids come in hash iteration order, not sorted.
    for (auto it = m_participantVideoDumps.cbegin(); it != m_participantVideoDumps.cend(); ++it) {
        if (anyContains(it.value(), t))
            ids.append(it.key());
    }
    return ids;
}

bool CensorRecords::censorsHostVideo(double t) const {
    return anyContains(m_hostVideoDumps, t);
}

bool CensorRecords::censorsVideo(double t) const {
    return anyContains(m_videoDumps, t);
}
