#pragma once

#include "Models/FrameRegions.h"
#include "Models/ProgramMediaEngineLinks.h"
#include "ProgramDelay.h"
#include "VideoSyncBuffer.h"

#include <QByteArray>
#include <QImage>
#include <QObject>
#include <limits>
#include <optional>

class ProgramMediaEngine;

// The two pictures of the delay preview window: the live program picture (input) and the
// one the broadcast delay lets out now, censored and captioned (output). Frames come from
// the camera path or the video connection as JPEG bytes; when that path publishes its own
// delayed output the preview shows what was published, otherwise it buffers the frames
// and plays them out with the engine's delay itself. Main thread only; everything does
// nothing while the window is closed (not enabled).
class ProgramPreview : public QObject, public ProgramPreviewLink {
    Q_OBJECT
    Q_PROPERTY(bool enabled READ enabled WRITE setEnabled NOTIFY enabledChanged)
    Q_PROPERTY(QImage input READ input NOTIFY inputChanged)
    Q_PROPERTY(QImage output READ output NOTIFY outputChanged)

public:
    // The live picture is redrawn at most this often, which also bounds the decoding.
    static constexpr double displayInterval = 1.0 / 15.0;

    explicit ProgramPreview(QObject *parent = nullptr);

    // The engine's preview when it is this kind (a bare engine has none).
    static ProgramPreview *of(const ProgramMediaEngine &program);

    bool enabled() const override { return m_enabled; }
    void setEnabled(bool enabled);
    // Null while there is none.
    const QImage &input() const { return m_input; }
    const QImage &output() const { return m_output; }
    std::optional<double> inputTime() const { return m_inputTime; }
    std::optional<double> outputTime() const { return m_outputTime; }
    // Capture time of the first frame since the last clear (the window's fill countdown).
    std::optional<double> firstFrameAt() const { return m_firstFrameAt; }

    void receive(const QByteArray &jpeg, double at, const FrameRegions &regions,
                 const FrameRegions &hostRegions, const ParticipantFrameRegions &participantRegions,
                 ProgramMediaEngine &program, bool publishedOutput, double playingAt) override;
    void showPublishedOutput(const QImage &image, std::optional<double> capturedAt) override;
    // Renders the frame on show again with the current censor records and captions (after
    // a change of the caption size).
    void refreshOutput(const ProgramMediaEngine &program);
    void clear() override;

signals:
    void enabledChanged();
    // The picture or its time changed.
    void inputChanged();
    void outputChanged();
    void firstFrameAtChanged();

private:
    struct Frame {
        QByteArray jpeg;
        FrameRegions regions;
        FrameRegions hostRegions;
        ParticipantFrameRegions participantRegions;
    };

    void setInput(QImage image, std::optional<double> time);
    void setOutput(QImage image, std::optional<double> time);
    void setFirstFrameAt(std::optional<double> time);
    void renderOutput(const QImage &decoded, const Frame &frame, double at,
                      const ProgramMediaEngine &program);

    bool m_enabled = false;
    QImage m_input;
    QImage m_output;
    std::optional<double> m_inputTime;
    std::optional<double> m_outputTime;
    std::optional<double> m_firstFrameAt;
    bool m_usesPublishedOutput = false;
    double m_epoch = -std::numeric_limits<double>::infinity();
    double m_lastDisplay = -std::numeric_limits<double>::infinity();
    std::optional<Frame> m_lastOutputFrame;
    VideoSyncBuffer<Frame> m_frames{ProgramDelay::videoCapacityFrames};
};
