/*
 * Checks the fields of messages posted by the video page and turns them into typed values. A field
 * of the wrong type, or a non-finite number, reads as missing. readMedia also applies the send-lag
 * limits, the payload length limit and strict Base64 decoding. readRegions clamps each rectangle
 * to the picture. Callers, host and participant lists draw on one shared count of at most
 * maximumRegionsPerFrame.
 */
#include "Services/VideoPageMessages.h"

#include "Services/PageStreamFollower.h"
#include "Services/PageTapLatch.h"

#include <QJsonArray>
#include <algorithm>
#include <cmath>
#include <limits>

namespace VideoPageMessages {

std::optional<StatusWord> statusWord(const QString &text) {
    // Built once; matching is exact and case-sensitive, and any other word gives none.
    static const QHash<QString, StatusWord> words{
        {QStringLiteral("connected"), StatusWord::connected},
        {QStringLiteral("callEnded"), StatusWord::callEnded},
        {QStringLiteral("viewConsole"), StatusWord::viewConsole},
        {QStringLiteral("presentationEntered"), StatusWord::presentationEntered},
        {QStringLiteral("presentationExited"), StatusWord::presentationExited},
    };
    const auto found = words.constFind(text);
    if (found == words.cend())
        return std::nullopt;
    return *found;
}

std::optional<double> finiteNumber(const QJsonObject &object, QLatin1String key) {
    const QJsonValue value = object.value(key);
    // JSON numbers report isDouble; NaN and infinities are refused like a missing key.
    if (!value.isDouble() || !std::isfinite(value.toDouble()))
        return std::nullopt;
    return value.toDouble();
}

std::optional<int> integer(const QJsonObject &object, QLatin1String key) {
    const auto number = finiteNumber(object, key);
    // Fractions are refused: 3.5 gives none, 3.0 gives 3. The range is checked before the cast, so
    // out-of-range values are never converted.
    if (!number || std::trunc(*number) != *number || *number < std::numeric_limits<int>::min() ||
        *number > std::numeric_limits<int>::max())
        return std::nullopt;
    return static_cast<int>(*number);
}

std::optional<QString> cameraResolutionLabel(const QJsonObject &body) {
    const auto width = integer(body, QLatin1String("width"));
    const auto height = integer(body, QLatin1String("height"));
    if (!width || !height)
        return std::nullopt;
    // Both sides present but one below 1, such as 0 × 720, clears the label.
    if (*width < 1 || *height < 1)
        return QString();
    return QStringLiteral("%1 × %2").arg(*width).arg(*height);
}

std::optional<Media> readMedia(const QJsonObject &body) {
    const auto time = finiteNumber(body, QLatin1String("time"));
    const auto sentAt = finiteNumber(body, QLatin1String("sentAt"));
    const QJsonValue kind = body.value(QLatin1String("kind"));
    const QJsonValue data = body.value(QLatin1String("data"));
    if (!time || !sentAt || !kind.isString() || !data.isString())
        return std::nullopt;
    // Every kind other than "video" gets the audio tolerance.
    const bool audio = kind.toString() != QLatin1String("video");
    // Example: time 10 and sentAt 10.6 drops a video message but keeps audio; a gap of exactly the
    // limit is dropped too.
    if (!(std::abs(*sentAt - *time) < (audio ? maximumAudioSendLagSeconds : maximumSendLagSeconds)))
        return std::nullopt;
    const QString text = data.toString();
    // The length is checked before decoding, so an oversized payload is never decoded.
    if (text.size() > maximumDataCharacters)
        return std::nullopt;
    // Characters outside Latin-1 become '?', which is not Base64 either.
    auto decoded =
        QByteArray::fromBase64Encoding(text.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return std::nullopt;
    // The sample index is optional: a missing or non-finite "frame" leaves it empty.
    const auto frame = finiteNumber(body, QLatin1String("frame"));
    return Media{kind.toString(),
                 *time,
                 *sentAt,
                 std::move(decoded.decoded),
                 frame ? PageStreamFollower::sampleIndex(*frame) : std::nullopt,
                 PageTapLatch::name(body)};
}

QSize feedSize(bool widescreen) {
    return widescreen ? QSize(1280, 720) : QSize(1024, 768);
}

namespace {

// A region is four finite numbers x, y, w, h. The origin is clamped into the picture and the size
// to what remains. In 1280 × 720, [1200, -10, 200, 50] becomes [1200, 0, 80, 50].
std::optional<QList<double>> readRegion(const QJsonValue &value, QSize picture) {
    const QJsonArray numbers = value.toArray();
    if (!value.isArray() || numbers.size() != 4)
        return std::nullopt;
    double parts[4];
    for (int i = 0; i < 4; ++i) {
        if (!numbers[i].isDouble() || !std::isfinite(numbers[i].toDouble()))
            return std::nullopt;
        parts[i] = numbers[i].toDouble();
    }
    const double width = picture.width();
    const double height = picture.height();
    const double x = std::clamp(parts[0], 0.0, width);
    const double y = std::clamp(parts[1], 0.0, height);
    return QList<double>{x, y, std::clamp(parts[2], 0.0, width - x),
                         std::clamp(parts[3], 0.0, height - y)};
}

// A whole list of regions, or none when it is absent or any entry is malformed; takes at
// most `budget` of them and counts them off.
std::optional<ProgramVideoRenderer::Regions> readList(const QJsonValue &value, QSize picture,
                                                      int &budget) {
    if (!value.isArray())
        return std::nullopt;
    const QJsonArray entries = value.toArray();
    ProgramVideoRenderer::Regions regions;
    for (const QJsonValue &entry : entries) {
        auto region = readRegion(entry, picture);
        if (!region)
            return std::nullopt;
        // Entries past the budget are still checked, so a malformed one rejects the list, but they
        // are not kept.
        if (regions.size() < budget)
            regions.append(*region);
    }
    // Only kept regions use up the shared budget.
    budget -= static_cast<int>(regions.size());
    return regions;
}

} // namespace

FrameRegions readRegions(const QJsonObject &body, QSize picture) {
    FrameRegions regions;
    // Callers draw on the budget first, then host, then participants: 60 callers leave at most 4
    // host regions.
    int budget = maximumRegionsPerFrame;
    regions.callers = readList(body.value(QLatin1String("callerRegions")), picture, budget)
                          .value_or(ProgramVideoRenderer::Regions{});
    regions.host = readList(body.value(QLatin1String("hostRegions")), picture, budget)
                       .value_or(ProgramVideoRenderer::Regions{});
    const QJsonValue participants = body.value(QLatin1String("participantRegions"));
    if (!participants.isObject())
        return regions;
    const QJsonObject byId = participants.toObject();
    ProgramVideoRenderer::ParticipantRegions read;
    // A copy of the budget, so a participant set abandoned partway does not reduce the count given
    // back to callers.
    int participantBudget = budget;
    for (auto it = byId.begin(); it != byId.end(); ++it) {
        auto list = readList(it.value(), picture, participantBudget);
        if (!list)
            return regions; // one malformed entry makes the whole set malformed
        // Participants with an empty list get no entry.
        if (!list->isEmpty())
            read.insert(it.key(), *list);
    }
    regions.participants = std::move(read);
    return regions;
}

std::optional<ParticipantAudio> readParticipant(const QJsonObject &body) {
    const QJsonValue id = body.value(QLatin1String("participantID"));
    const QJsonValue name = body.value(QLatin1String("name"));
    const QJsonValue isLocal = body.value(QLatin1String("isLocal"));
    // All three fields must have the right type, or the message is ignored.
    if (!id.isString() || !name.isString() || !isLocal.isBool())
        return std::nullopt;
    return ParticipantAudio{id.toString(), name.toString(), isLocal.toBool()};
}

} // namespace VideoPageMessages
