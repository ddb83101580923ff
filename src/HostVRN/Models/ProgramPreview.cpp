/*
 * Turns live JPEG frames into the two throttled pictures of the preview window: the decoded live
 * input and a delayed output. When the video path publishes its own delayed output, receive only
 * updates the input, and showPublishedOutput supplies the output. Otherwise receive buffers each
 * frame by capture time, takes out the one the engine's playback delay lets out, and renders it
 * with its censor regions and captions. A change of the engine's delayChangedAt or of the output
 * mode clears everything, so frames from two delays never mix.
 */
#include "Models/ProgramPreview.h"

#include "Models/ProgramMediaEngine.h"
#include "Services/JpegCodec.h"
#include "Services/ProgramVideoRenderer.h"

#include <cmath>

ProgramPreview::ProgramPreview(QObject *parent) : QObject(parent) {}

void ProgramPreview::setEnabled(bool enabled) {
    if (m_enabled == enabled)
        return;
    m_enabled = enabled;
    emit enabledChanged();
}

void ProgramPreview::receive(const QByteArray &jpeg, double at, const FrameRegions &regions,
                             const FrameRegions &hostRegions,
                             const ParticipantFrameRegions &participantRegions,
                             ProgramMediaEngine &program, bool publishedOutput, double playingAt) {
    if (!m_enabled)
        return;
    // A change of delay, or of who delays the output, starts the buffer afresh.
    if (m_epoch != program.delayChangedAt() || m_usesPublishedOutput != publishedOutput) {
        clear();
        // The epoch bounds the new buffer: the check below drops frames captured before the latest
        // delay change.
        m_epoch = program.delayChangedAt();
        m_usesPublishedOutput = publishedOutput;
    }
    // A NaN capture time is dropped too. For example, with delayChangedAt at 100.0, a late frame
    // captured at 99.8 is ignored.
    if (std::isnan(at) || at < m_epoch)
        return;
    if (!m_firstFrameAt)
        setFirstFrameAt(at);
    if (!publishedOutput) {
        m_frames.append(Frame{jpeg, regions, hostRegions, participantRegions}, at);
        // The preview's feed counts as live video when the engine decides how to apply
        // a change of delay.
        program.setLastVideoFrameAt(playingAt);
    }

    // Buffering comes before this throttle, so every frame is kept for the delayed output. Only
    // decoding and display are limited. Frames handed over at 10.00 and 10.05 are under 1/15 s
    // apart, so the second is not shown.
    if (playingAt - m_lastDisplay < displayInterval)
        return;
    m_lastDisplay = playingAt;
    // A frame that cannot be decoded (or declares an oversized picture) shows nothing.
    setInput(JpegCodec::decode(jpeg), at);
    if (publishedOutput)
        return;

    // While a longer delay fills, nothing leaves the buffer.
    if (program.resumeCountdown(playingAt)) {
        setOutput({}, std::nullopt);
        return;
    }
    // The buffer picks the frame by the delay in effect at playingAt. skipsVideoFrame can still
    // drop it during a switch to a shorter delay.
    auto ready = m_frames.takeReadyTimed(playingAt, program.playbackDelay(playingAt));
    if (!ready || program.skipsVideoFrame(ready->time, playingAt))
        return;
    const QImage decoded = JpegCodec::decode(ready->frame.jpeg);
    if (decoded.isNull())
        return;
    // This frame is kept so refreshOutput can render it again later.
    m_lastOutputFrame = std::move(ready->frame);
    renderOutput(decoded, *m_lastOutputFrame, ready->time, program);
}

void ProgramPreview::showPublishedOutput(const QImage &image, std::optional<double> capturedAt) {
    if (!m_enabled || !m_usesPublishedOutput)
        return;
    if (image.isNull() || !capturedAt) {
        setOutput({}, std::nullopt);
        return;
    }
    // Throttled on capture times; an older frame than the one shown is ignored too.
    if (m_outputTime && *capturedAt - *m_outputTime < displayInterval)
        return;
    setOutput(image, capturedAt);
}

// The cast gives null when the engine has no preview or has another kind of ProgramPreviewLink.
ProgramPreview *ProgramPreview::of(const ProgramMediaEngine &program) {
    return dynamic_cast<ProgramPreview *>(program.preview());
}

void ProgramPreview::refreshOutput(const ProgramMediaEngine &program) {
    if (!m_enabled || !m_lastOutputFrame || !m_outputTime)
        return;
    const QImage decoded = JpegCodec::decode(m_lastOutputFrame->jpeg);
    if (!decoded.isNull())
        renderOutput(decoded, *m_lastOutputFrame, *m_outputTime, program);
}

void ProgramPreview::clear() {
    setInput({}, std::nullopt);
    setOutput({}, std::nullopt);
    setFirstFrameAt(std::nullopt);
    m_lastOutputFrame.reset();
    // Resetting the throttle lets the first frame after a clear show at once.
    m_lastDisplay = -std::numeric_limits<double>::infinity();
    m_frames.clear();
}

void ProgramPreview::renderOutput(const QImage &decoded, const Frame &frame, double at,
                                  const ProgramMediaEngine &program) {
    // The time is the frame's even when its rendering fails.
    setOutput(ProgramVideoRenderer::render(decoded, at, frame.regions, frame.hostRegions,
                                           frame.participantRegions, program),
              at);
}

void ProgramPreview::setInput(QImage image, std::optional<double> time) {
    // The same image data with the same time emits nothing, so repeated frames cause no redraw.
    if (image.cacheKey() == m_input.cacheKey() && time == m_inputTime)
        return;
    m_input = std::move(image);
    m_inputTime = time;
    emit inputChanged();
}

void ProgramPreview::setOutput(QImage image, std::optional<double> time) {
    if (image.cacheKey() == m_output.cacheKey() && time == m_outputTime)
        return;
    m_output = std::move(image);
    m_outputTime = time;
    emit outputChanged();
}

void ProgramPreview::setFirstFrameAt(std::optional<double> time) {
    if (time == m_firstFrameAt)
        return;
    m_firstFrameAt = time;
    emit firstFrameAtChanged();
}
