#pragma once

#include "Services/ProgramVideoRenderer.h"

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QSize>
#include <QString>
#include <cstdint>
#include <optional>

// Reading the messages that the video page (or the external video application) posts:
// status words, the camera input size and media. Everything here is outside input; a
// field of the wrong type counts as missing.
namespace VideoPageMessages {

// Base64 text of one payload, about 512 KiB of bytes; longer texts are dropped unread.
inline constexpr qsizetype maximumDataCharacters = 699'999;
// A picture is stale when its send time is this far from its capture time.
inline constexpr double maximumSendLagSeconds = 0.5;
// Audio is captured off the page's main thread and held up while the page is busy; it is
// still in time for the program delay, so it is stale only this late.
inline constexpr double maximumAudioSendLagSeconds = 3;
// Participant audio further than this from now (host clock) is dropped.
inline constexpr double maximumParticipantSkewSeconds = 3;
// Regions taken from one frame, over all its caller, host and participant regions.
inline constexpr int maximumRegionsPerFrame = 64;

enum class StatusWord {
    connected,
    callEnded,
    viewConsole,
    presentationEntered,
    presentationExited
};

std::optional<StatusWord> statusWord(const QString &text);

// A number with a whole value that fits an int.
std::optional<int> integer(const QJsonObject &object, QLatin1String key);
// A finite number.
std::optional<double> finiteNumber(const QJsonObject &object, QLatin1String key);

// The "cameraResolution" label: none when a field is missing (the message is ignored);
// an empty label when a side is below 1 (the label is cleared); else "W × H".
std::optional<QString> cameraResolutionLabel(const QJsonObject &body);

// A media message that passed the time and payload checks.
struct Media {
    QString kind;
    double time = 0;
    double sentAt = 0;
    QByteArray payload;
    // Audio: the index of the first sample in the page's stream, when the page gave it.
    std::optional<int64_t> frame;
    // Audio: the page's tap that read it (see PageTapLatch); empty when none is named.
    QString tap;
};

// A text kind, |sentAt - time| under half a second (three seconds for audio), and a Base64
// payload of at most maximumDataCharacters characters; none otherwise.
std::optional<Media> readMedia(const QJsonObject &body);

// The feed size of a format: 1280 × 720 for 16:9, else 1024 × 768.
QSize feedSize(bool widescreen);

struct FrameRegions {
    ProgramVideoRenderer::Regions callers;
    ProgramVideoRenderer::Regions host;
    ProgramVideoRenderer::ParticipantRegions participants;
};

// The regions of a "video" message for a picture of the given size. A set that is absent
// or malformed is empty; at most maximumRegionsPerFrame are taken (callers, then host,
// then participants) and each is clamped to the picture.
FrameRegions readRegions(const QJsonObject &body, QSize picture);

// The participant fields of a "participantAudio" message.
struct ParticipantAudio {
    QString id;
    QString name;
    bool isLocal = false;
};
std::optional<ParticipantAudio> readParticipant(const QJsonObject &body);

} // namespace VideoPageMessages
