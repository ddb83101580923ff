#pragma once

#include "Models/MainThreadTimers.h"
#include "Models/ProgramMediaEngineLinks.h"
#include "Services/CameraSource.h"
#include "Services/VirtualCameraOutput.h"
#include "VideoSyncBuffer.h"

#include <QByteArray>
#include <QHash>
#include <QImage>
#include <QList>
#include <QObject>
#include <QString>
#include <QVariantMap>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <vector>

class CameraCapture;
class CameraSystem;
class PermissionService;
class ProgramMediaEngine;
class UserDefaults;
struct CapturedVideoFrame;

// The model of the host's camera: the camera list, the chosen camera and its capture size
// (both persisted), the live preview, and the delayed program video fed to "Varnow Camera
// (Virtual)": every captured frame waits in a delay buffer and a 1/30 s playout sends it
// once it is as old as the engine's program delay, stamped with its capture time plus that
// delay, pixelated and captioned on the way; while the delay fills, a countdown shows.
// Owns the application's one VirtualCameraOutput. Main thread only.
//
// Starts and stops carry a generation: frames and failures of a capture that a later
// start or stop replaced are dropped; busy keeps a second start out.
class CameraController : public QObject, public PreviewCameraLink {
    Q_OBJECT
    Q_PROPERTY(QString selectedID READ selectedID WRITE setSelectedID NOTIFY selectedIDChanged)
    Q_PROPERTY(bool running READ running NOTIFY runningChanged)
    Q_PROPERTY(bool sending READ sending NOTIFY sendingChanged)
    Q_PROPERTY(bool sendingRequested READ sendingRequested NOTIFY sendingRequestedChanged)
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
    Q_PROPERTY(QString activeID READ activeID NOTIFY activeIDChanged)

public:
    static inline const QString cameraIDKey = QStringLiteral("video.cameraID");
    static inline const QString captureSizesKey = QStringLiteral("video.captureSizes");
    static inline const QString sendingRequestedKey = QStringLiteral("video.sendingRequested");
    static constexpr double playbackPeriodSeconds = 1.0 / 30;

    struct Environment {
        std::shared_ptr<CameraSystem> cameras;
        std::shared_ptr<PermissionService> permissions;
        VirtualCameraOutput::Environment output;
        // PipeWire cameras, the system's permission, the real camera service.
        static Environment system();
    };

    // Reads the three settings and makes the output; starts nothing.
    CameraController(ProgramMediaEngine &program, UserDefaults &defaults, Environment environment,
                     MainThreadTimers &timers = MainThreadTimers::qt(), QObject *parent = nullptr);
    ~CameraController() override;

    const QList<CameraSource> &sources() const { return m_sources; }
    const QString &selectedID() const { return m_selectedID; }
    // Every assignment is written to the settings, also of an equal value.
    void setSelectedID(const QString &id);
    const std::optional<CameraCaptureSize> &previewSize() const { return m_previewSize; }
    const std::optional<CameraCaptureSize> &activeCaptureSize() const {
        return m_activeCaptureSize;
    }
    const QImage &preview() const { return m_preview; }
    bool running() const { return m_running; }
    const QString &activeID() const { return m_activeID; }
    bool sending() const override { return m_sending; }
    bool sendingRequested() const { return m_sendingRequested; }
    bool busy() const { return m_busy; }
    const std::optional<QString> &error() const { return m_error; }
    ProgramMediaEngine &program() const { return m_program; }
    VirtualCameraOutput &output() const { return *m_output; }

    // The sizes the selected camera offers, ascending (read once per refresh()).
    const std::vector<CameraCaptureSize> &availableCaptureSizes();
    // The saved size of the selected camera when it still offers it.
    std::optional<CameraCaptureSize> captureSize();
    // None removes the selected camera's entry; the whole dictionary is written.
    void setCaptureSize(std::optional<CameraCaptureSize> size);
    // "1280 × 720".
    static QString sizeText(const CameraCaptureSize &size);

    // Lists the cameras again and repairs the selection.
    void refresh();
    // The selected camera as the cameras present now show it (listed afresh; nothing
    // changes): its name and saved size, neither when it is gone.
    struct PresentSelection {
        QString name;
        std::optional<CameraCaptureSize> captureSize;
    };
    PresentSelection presentSelection();
    // Asks for camera access and (re)starts the selected camera; with publishOutput the
    // feed may run with it. Never throws; failures go to error(). Ignored while busy.
    QCoro::Task<void> start(bool publishOutput);
    // Stops capture and feed; never fails.
    QCoro::Task<void> stop() override;
    // The host switches the feed on or off (persisted). Ignored while busy.
    QCoro::Task<void> setSending(bool on);
    // Brings back the feed the host had asked for.
    QCoro::Task<void> resumeRequestedOutput();

signals:
    void sourcesChanged();
    void selectedIDChanged();
    void captureSizeChanged();
    void previewChanged();
    void previewSizeChanged();
    void activeCaptureSizeChanged();
    void runningChanged();
    void activeIDChanged();
    void sendingChanged();
    void sendingRequestedChanged();
    void busyChanged();
    void errorChanged();

private:
    void receive(const CapturedVideoFrame &frame, quint64 generation);
    QCoro::Task<void> startOutput();
    void publishBufferedFrame();
    void playbackTick(double deadline);
    void clearDelayState();
    void endFeed();
    void captureFailed(quint64 generation, QString text);
    QCoro::Task<void> stopThenReport(QString text);

    void setSendingState(bool sending);
    void setSendingRequested(bool requested);
    void setRunning(bool running);
    void setActiveID(const QString &id);
    void setBusy(bool busy);
    void setError(std::optional<QString> error);
    void setPreview(QImage preview, std::optional<CameraCaptureSize> size);
    void setActiveCaptureSize(std::optional<CameraCaptureSize> size);

    ProgramMediaEngine &m_program;
    UserDefaults &m_defaults;
    Environment m_environment;
    MainThreadTimers &m_timers;

    QList<CameraSource> m_sources;
    QString m_selectedID;
    QVariantMap m_savedCaptureSizes;
    std::optional<std::vector<CameraCaptureSize>> m_sizesOfSelected; // until refresh()
    std::optional<CameraCaptureSize> m_previewSize;
    std::optional<CameraCaptureSize> m_activeCaptureSize;
    QImage m_preview;
    bool m_running = false;
    QString m_activeID;
    bool m_sending = false;
    bool m_sendingRequested = false;
    bool m_busy = false;
    bool m_outputStarting = false; // the feed's connection is under way
    std::optional<QString> m_error;
    VideoSyncBuffer<QByteArray> m_videoBuffer;
    std::unique_ptr<TimerHandle> m_videoPlayback;
    std::unique_ptr<VirtualCameraOutput> m_output;
    std::shared_ptr<CameraCapture> m_capture;
    quint64 m_generation = 0;
    double m_bufferEpoch = 0;
    bool m_hasDelayedFrame = false;
    std::optional<double> m_firstBufferedFrame;
};
