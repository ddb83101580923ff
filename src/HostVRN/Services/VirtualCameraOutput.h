#pragma once

#include <QImage>
#include <QObject>
#include <QString>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

class CameraFeed;
class CameraServiceManager;
class UserDefaults;

// Where the application runs from and where its installation lies.
struct ApplicationInstall {
    QString executablePath; // the running executable
    QString prefix;         // the install prefix (bin/hostvrn, bin/hostvrn-camera, ...)

    // This process and the prefix it was built for.
    static ApplicationInstall current();
    // Running as the installed bin/hostvrn of the prefix, not from a build tree.
    bool runningInstalled() const;
    QString cameraServicePath() const;
    // The only camera service the application feeds: the one installed beside its executable
    // (the feed also requires it to be root's and writable by nobody else).
    QString fedServicePath() const;
    QString cameraUnitPath() const;
};

// The application's one connection to "Varnow Camera (Virtual)": installs and starts the
// camera service, and feeds program video into it, one BGRA frame per send drawn into a
// shared slot (a program picture aspect-fit on black, or a countdown). Main thread only;
// the calls that wait for the service's answers run on a pool thread meanwhile, so a
// service that stops answering never holds the window.
class VirtualCameraOutput : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString message READ message NOTIFY messageChanged)
    Q_PROPERTY(bool requesting READ requesting NOTIFY requestingChanged)
    Q_PROPERTY(bool needsUserApproval READ needsUserApproval NOTIFY needsUserApprovalChanged)

public:
    static inline const QString deviceIdentifier =
        QStringLiteral("4B7C4058-A637-45B1-B931-B69085379A11");
    static inline const QString sinkIdentifier =
        QStringLiteral("BA73F035-BD24-45A3-A582-5437E5390DD7");
    static inline const QString completedVersionKey =
        QStringLiteral("video.cameraActivationCompletedVersion");
    // Tolerated stall of the service before a send reports it.
    static constexpr double queueFullToleranceSeconds = 1;
    // Large enough for both formats.
    static constexpr std::size_t slotBytes = 1280 * 720 * 4;
    // The countdown face's size as a share of the frame width.
    static constexpr double countdownFontShare = 0.065;

    // A start overtaken by a later start or a stop, or outlived by the output; callers
    // show nothing for it.
    class Superseded : public std::exception {
    public:
        const char *what() const noexcept override { return "camera output start superseded"; }
    };

    // How a finished activation ended (the systemd path always completes at once).
    enum class ActivationResult { completed, completesAfterRestart };

    struct Environment {
        std::function<std::unique_ptr<CameraFeed>()> makeFeed;
        std::shared_ptr<CameraServiceManager> services;
        ApplicationInstall install;
        // The real socket, systemd user manager and this process.
        static Environment system();
    };

    explicit VirtualCameraOutput(UserDefaults &defaults,
                                 Environment environment = Environment::system(),
                                 QObject *parent = nullptr);
    ~VirtualCameraOutput() override;

    const QString &message() const { return m_message; }
    bool requesting() const { return m_requesting; }
    bool needsUserApproval() const { return m_needsUserApproval; }
    bool running() const { return m_feed != nullptr; }

    // Called once the main window shows: installs the camera service when the installed
    // version changed or the camera has gone missing. Reports nothing by itself.
    void activateBundledCameraOnLaunch();
    // Enables and starts the camera service unless a request is outstanding.
    void install();
    // The camera service answers with our device (false after the answer's time-out).
    QCoro::Task<bool> isEnabled() const;
    // The camera service and its unit are installed beside the application.
    bool extensionIncluded() const;
    // Linux needs no approval of the camera service: nothing to open.
    void openApprovalSettings();

    // Connects to the service's input stream at 1280 × 720 (widescreen) or 1024 × 768 and
    // starts it; stops a running output first. Throws CameraError, or Superseded.
    QCoro::Task<void> start(bool widescreen);
    // Sends one frame: the picture aspect-fit on black, or with a countdown its text
    // ("Starting in N…", "Resuming in N…") instead. Presentation time in host-clock
    // seconds (none: now). Does nothing while stopped. Throws CameraError.
    void send(const std::optional<QImage> &picture, std::optional<double> presentationTime,
              std::optional<int> countdown, bool resuming);
    // Never fails; harmless when nothing runs.
    void stop();

    // Draws one frame into a W × H premultiplied BGRA picture (exposed for tests and benches).
    static void drawFrame(QImage &target, const std::optional<QImage> &picture,
                          std::optional<int> countdown, bool resuming);
    // The countdown text for N seconds.
    static QString countdownText(int seconds, bool resuming);

    // The outcome of an activation request.
    void requestNeedsUserApproval();
    void requestFinished(ActivationResult result);
    void requestFailed(const QString &description);

signals:
    void messageChanged();
    void requestingChanged();
    void needsUserApprovalChanged();

private:
    void setMessage(const QString &message);
    void setRequesting(bool requesting);
    void setNeedsUserApproval(bool needs);
    QCoro::Task<void> activateWhenNeeded(QString version);

    UserDefaults &m_defaults;
    Environment m_environment;
    QString m_message = QStringLiteral(
        "Install Varnow Camera (Virtual), then select it in your broadcasting software.");
    bool m_requesting = false;
    bool m_needsUserApproval = false;
    std::optional<QString> m_requestedVersion;
    std::shared_ptr<CameraFeed> m_feed; // set while output runs
    uint64_t m_generation = 0;          // every start and stop
    int m_width = 0;
    int m_height = 0;
    std::optional<double> m_fullQueueSince;
};
