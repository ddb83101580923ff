#pragma once

#include "CaptionTranscript.h"
#include "CaptureTimeRange.h"
#include "Models/FrameRegions.h"

#include <QByteArray>
#include <QImage>
#include <QList>
#include <cstdint>
#include <optional>
#include <qcoro/qcorotask.h>

class ProgramMediaEngine;

// What the engine asks of the transcription it owns (recognition worker, profanity
// filter, captions). The transcription keeps only a weak link back to the engine.
class ProgramTranscriptionLink {
public:
    virtual ~ProgramTranscriptionLink() = default;
    virtual void setCurrentProgram(ProgramMediaEngine *program) = 0;
    // Starts, restarts or stops the worker to match its features and the engine.
    virtual void update(ProgramMediaEngine &program) = 0;
    // Stops the worker and empties the transcripts.
    virtual void stop() = 0;
    // Hides the transcribed words of a source within the range.
    virtual void redact(uint32_t source, const CaptureTimeRange &range) = 0;
    virtual bool liveTranscription() const = 0;
    virtual bool filterProfanity() const = 0;
    virtual bool videoCaptions() const = 0;

    // What the video paths read to burn captions into the program picture.
    // Captions are switched on and the dump delay is on (also true once the link back
    // to the engine is gone).
    virtual bool videoCaptionsActive() const = 0;
    // The host's caption size in points, 8 to 128.
    virtual int storedCaptionFontSize() const = 0;
    // One block per source with a cue covering the time (host-clock seconds), labelled
    // with its speaker, censored words shown censored. No order is promised.
    virtual QList<CaptionBlock> captionBlocks(double at, bool hostOnly) const = 0;
};

// What the engine asks of the preview frames it owns.
class ProgramPreviewLink {
public:
    virtual ~ProgramPreviewLink() = default;
    // The preview window shows live and delayed frames.
    virtual bool enabled() const = 0;
    // A live JPEG frame captured at `at` from a video path, handed over at `playingAt`
    // (both host-clock seconds). With `publishedOutput` the path publishes its own delayed
    // output and shows it through showPublishedOutput; otherwise the preview delays and
    // censors the frames itself.
    virtual void receive(const QByteArray &jpeg, double at, const FrameRegions &regions,
                         const FrameRegions &hostRegions,
                         const ParticipantFrameRegions &participantRegions,
                         ProgramMediaEngine &program, bool publishedOutput, double playingAt) = 0;
    // The frame just published and its capture time; a null image or no time: nothing is
    // published now (a countdown shows instead).
    virtual void showPublishedOutput(const QImage &image, std::optional<double> capturedAt) = 0;
    // Forgets the pictures, their times and the buffered frames.
    virtual void clear() = 0;
};

// What the preview window's stop asks of the camera path.
class PreviewCameraLink {
public:
    virtual ~PreviewCameraLink() = default;
    // The camera plays the delayed program out to the virtual camera.
    virtual bool sending() const = 0;
    virtual QCoro::Task<void> stop() = 0;
};
