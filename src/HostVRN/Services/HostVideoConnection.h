#pragma once

#include "Models/FrameRegions.h"
#include "Platform/Web/WebPage.h"
#include "Services/CameraSource.h"
#include "Services/ExternalVideoApplication.h"
#include "Services/HostShow.h"
#include "Services/PageStreamFollower.h"
#include "Services/PageTapLatch.h"
#include "Services/VideoPageMessages.h"
#include "VideoSyncBuffer.h"

#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QRect>
#include <QSize>
#include <QString>
#include <QUrl>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class MainThreadTimers;
class PermissionService;
class ProgramMediaEngine;
class TimerHandle;
class UserDefaults;
class VirtualCameraOutput;

// The "Host Video" window as the connection drives it; the view layer supplies it.
class HostVideoWindow {
public:
    virtual ~HostVideoWindow() = default;
    // Restores it when minimised, raises and activates it.
    virtual void bringToFront() = 0;
    // Applies the frame the connection worked out (a compositor may place it elsewhere).
    virtual void setFrame(const QRect &frame) = 0;
    virtual QRect frame() const = 0;
    // The height the window adds around its content (title bar, borders).
    virtual int frameChrome() const = 0;
    // The screen's area for windows; empty when the window has no screen.
    virtual QRect availableScreenArea() const = 0;
    // Closes the window without reporting the close back, and drops the page's view.
    virtual void close() = 0;
};

// The host's video call for one live show: the service's video page signed in inside an
// embedded page, or the external video application where one is installed. The call's
// participants, the host's page audio and the page's program audio go into the program
// timeline, and the page's program picture goes to the virtual camera after the dump
// delay. Main thread only.
class HostVideoConnection final : public QObject, private WebPageDelegate {
    Q_OBJECT
public:
    static inline const QString widescreenKey = QStringLiteral("video.feedWidescreen");
    // The bar above the page with the feed picker.
    static constexpr int pickerBarHeight = 44;
    static constexpr QSize minimumWindowSize{640, 480};

    struct Environment {
        WebPageFactory pageFactory;                     // default: the Qt WebEngine page
        std::shared_ptr<PermissionService> permissions; // default: the system's
        UserDefaults *defaults = nullptr;               // default: the standard store
        // Default: the installed application or the one the environment names.
        std::optional<std::optional<ExternalVideoLaunch>> externalApplication;
        std::function<std::unique_ptr<HostVideoWindow>(HostVideoConnection &)> makeWindow;
        MainThreadTimers *timers = nullptr; // default: the event loop's
    };

    HostVideoConnection(HostShow show, QString baseAddress, QString token,
                        ProgramMediaEngine &program, VirtualCameraOutput &cameraOutput,
                        QString cameraName, QString microphoneName, QString speakerName,
                        std::optional<CameraCaptureSize> captureSize, Environment environment,
                        QObject *parent = nullptr);
    ~HostVideoConnection() override;

    void present();
    void close();
    QCoro::Task<> selectFeedFormat(bool widescreen);
    std::function<void()> onViewConsole;

    const HostShow &show() const { return m_show; }
    bool widescreen() const { return m_widescreen; }
    std::optional<QString> cameraResolution() const { return m_cameraResolution; }
    bool connected() const { return m_connected; }
    bool closed() const { return m_closed; }
    bool loading() const { return m_loading; }
    // The video page itself has loaded: until then the window covers the page.
    bool pageShown() const { return m_pageShown; }
    std::optional<QString> error() const { return m_error; }
    WebPage &page() const { return *m_page; }
    bool usesExternalApplication() const { return m_external.running(); }

    // The window's entries.
    QSize windowWillResize(QSize proposed) const;
    void windowClosedByUser();

    // The frame that fits the feed on the screen, keeping the top edge where it can.
    static QRect fittedFrame(QSize feed, const QRect &current, int chrome, const QRect &screen);
    // A user's resize while presenting: the picture area keeps the feed's aspect ratio.
    static QSize aspectLockedSize(QSize proposed, QSize current, int chrome, double aspect,
                                  QSize minimum, const QRect &screen);

    // The page's messages (also the external application's lines).
    void receiveVideoMessage(const QJsonValue &body);

signals:
    void stateChanged(); // any of the observed properties above

private:
    struct ProgramFrame {
        QByteArray jpeg;
        FrameRegions callerRegions;
        FrameRegions hostRegions;
        ParticipantFrameRegions participantRegions;
    };

    bool allowNavigation(const WebNavigation &navigation) const override;
    void navigationRefused(const WebNavigation &navigation) override;
    void loadFinished(const QUrl &url) override;
    bool allowResponse(const QUrl &url, int httpStatus) override;
    void loadFailed(int code, const QString &description) override;
    void processTerminated() override;
    bool allowMediaCapture(const WebMediaRequest &request) override;
    void closeRequested() override { close(); }
    void scriptMessage(const QString &handler, const WebScriptMessage &message) override;

    bool permits(const QUrl &url) const;
    static bool isVideoPath(const QString &path);
    void setError(std::optional<QString> error);
    void setLoading(bool loading);
    void setPageShown(bool shown);
    void failed(const QString &description);
    void connectOnce();
    QCoro::Task<> runConnect(QCoro::Task<QJsonValue> call);
    QCoro::Task<> startProgram();
    QCoro::Task<std::optional<QString>> startCameraOutput(bool widescreen);
    QCoro::Task<> startProgramAudio();
    void stopProgram();
    void resizeToFeed();
    void receiveMedia(const QJsonObject &body);
    std::optional<double> placeMedia(const VideoPageMessages::Media &media, double now);
    void noteLateness(double lateness, double sentAt);
    void playDelayedFrame(const QJsonObject &body, double t, double now, QByteArray jpeg);
    void publishBufferedFrame(double now);
    void playoutTick(double deadline);
    bool sendToCamera(const std::optional<QImage> &picture, double presentationTime,
                      std::optional<int> countdown, bool resuming);
    void resetVideoBuffer();
    void updateCompositionFormat();
    void startExternal(const ExternalVideoLaunch &launch, const QString &token);
    void receiveExternalLine(const QByteArray &line);
    void externalEnded();

    HostShow m_show;
    ProgramMediaEngine &m_program;
    VirtualCameraOutput &m_cameraOutput;
    Environment m_environment;
    QUrl m_origin;
    QString m_cameraName;
    QString m_microphoneName;
    QString m_speakerName;
    std::optional<CameraCaptureSize> m_captureSize;
    std::unique_ptr<WebPage> m_page;
    std::unique_ptr<HostVideoWindow> m_window;
    ExternalVideoApplication m_external;

    bool m_widescreen = false;
    std::optional<QString> m_cameraResolution;
    bool m_connected = false;
    bool m_closed = false;
    bool m_loading = true;
    bool m_pageShown = false;
    std::optional<QString> m_error;
    bool m_authenticated = false;
    bool m_attemptedAutoConnect = false;
    bool m_presenting = false;
    bool m_videoOutputRunning = false;
    // Host minus page seconds, by which media is placed (see placeMedia).
    std::optional<double> m_browserClockOffset;
    // Host time from which the offset stays; none before the first message.
    std::optional<double> m_clockOffsetSettlesAt;
    bool m_clockOffsetSettled = false;
    // The least lateness (host now minus send time) that two messages agree on, and the
    // lowest lateness seen with their send times, ascending.
    std::optional<double> m_latenessFloor;
    struct Lateness {
        double lateness;
        double sentAt;
    };
    std::vector<Lateness> m_leastLateness;
    // Host time of the newest picture taken: the page's clock does not go back.
    std::optional<double> m_newestPicture;
    // The page's own voice and program mix, each placed back to back, each from one tap.
    PageStreamFollower m_hostStream;
    PageStreamFollower m_programStream;
    PageTapLatch m_hostTap;
    PageTapLatch m_programTap;
    std::optional<double> m_firstBufferedFrame;
    bool m_hasDelayedFrame = false;
    double m_bufferEpoch = 0;
    VideoSyncBuffer<ProgramFrame> m_frames;
    // Plays the buffered pictures out as they come due, whether or not new ones arrive.
    std::unique_ptr<TimerHandle> m_playout;
    quint64 m_mediaGeneration = 0; // stopping the program makes the audio start stale
};
