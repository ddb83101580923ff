#pragma once

#include "Models/HostAudioSnapshot.h"
#include "Models/SystemAudioMode.h"
#include "Platform/Audio/SamplePlayer.h"
#include "Platform/Web/LocalPages.h"
#include "Platform/Web/WebPage.h"
#include "Services/BackendClient.h"
#include "Services/PageStreamFollower.h"
#include "Services/PageTapLatch.h"

#include <QJsonValue>
#include <QObject>
#include <QSet>
#include <QString>
#include <QUrl>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

class AudioSetupPreferences;
class AudioSystem;
class MainThreadTimers;
class PermissionService;
class ProgramMediaEngine;
class SystemAudioCapture;
class TimerHandle;

// One embedded audio page: the service's host-line page of a live show, or (without a
// show) the local audio setup page. The page does the device and call work; the session
// runs its commands with the native steps around them, takes its state, meter and program
// audio messages, guards its navigation and drives the program engine. Main thread only.
class HostLineSession : public QObject, private WebPageDelegate {
    Q_OBJECT
    Q_PROPERTY(QString phase READ phase NOTIFY phaseChanged)
    Q_PROPERTY(bool isPerformingCommand READ isPerformingCommand NOTIFY isPerformingCommandChanged)
    Q_PROPERTY(QString selectedInputID READ selectedInputID NOTIFY selectedInputIDChanged)
    Q_PROPERTY(QString selectedOutputID READ selectedOutputID NOTIFY selectedOutputIDChanged)
    Q_PROPERTY(bool outputSupported READ outputSupported NOTIFY outputSupportedChanged)
    Q_PROPERTY(double inputLevel READ inputLevel NOTIFY inputLevelChanged)
    Q_PROPERTY(double outputLevel READ outputLevel NOTIFY outputLevelChanged)
    Q_PROPERTY(bool muted READ muted NOTIFY mutedChanged)
    Q_PROPERTY(double volume READ volume NOTIFY volumeChanged)
    Q_PROPERTY(bool programRequested READ programRequested NOTIFY programRequestedChanged)
    Q_PROPERTY(bool programAvailable READ programAvailable NOTIFY programAvailableChanged)
    Q_PROPERTY(QString status READ status NOTIFY statusChanged)
    Q_PROPERTY(bool connected READ connected NOTIFY phaseChanged)

public:
    static inline const QString messageHandlerName = QStringLiteral("hostLineStatus");
    static inline const QString entryPointPath = QStringLiteral("/hostcenter/webrtc/app-host.php");
    static constexpr double pageAnswerSeconds = 60;
    static constexpr qsizetype alertLength = 800;

    // What the session runs on; the defaults are the real ones.
    struct Services {
        WebPageFactory pages;
        std::shared_ptr<PermissionService> permissions;
        // The computer-audio capture's audio layer.
        std::shared_ptr<AudioSystem> audioSystem;
        MainThreadTimers *timers = nullptr;
        // Where the page scripts are read from ("<folder>/<name>.js").
        QString scriptFolder = QStringLiteral(":/HostVRN/PageScripts");
        // The local audio setup page; empty when it is missing.
        QUrl localPage = LocalPages::address(QStringLiteral("LocalAudioSetup.html"));
        // The recording beep and the microphone sample; by default on the audio layer.
        SamplePlayerFactory samplePlayers;
    };

    // A missing show makes the session local; its token is then ignored.
    HostLineSession(BackendClient::Server server, std::optional<qint64> showID,
                    std::optional<QString> token, AudioSetupPreferences &preferences,
                    ProgramMediaEngine &program, Services services, QObject *parent = nullptr);
    ~HostLineSession() override;

    // Runs one page command with its native steps; never throws, the outcome shows in the
    // session's properties. A second command while one runs is refused.
    QCoro::Task<void> perform(QString action, QJsonValue value = QString(),
                              bool playMicSample = false);
    // Tears the session's audio down; the session is not reused afterwards.
    QCoro::Task<void> shutdown();
    void setOutputVolume(double value);
    QCoro::Task<void> setSystemAudio(SystemAudioMode mode, QSet<QString> selected);
    QCoro::Task<void> loadAudioApps();

    ProgramMediaEngine &program() const { return m_program; }
    AudioSetupPreferences &preferences() const { return m_preferences; }
    BackendClient::Server server() const { return m_server; }
    bool isLocal() const { return m_isLocal; }
    WebPage &page() const { return *m_page; }

    const QString &phase() const { return m_phase; }
    bool isPerformingCommand() const { return m_isPerformingCommand; }
    const QList<HostAudioDevice> &inputs() const { return m_inputs; }
    const QList<HostAudioDevice> &outputs() const { return m_outputs; }
    const QList<HostAudioDevice> &audioApps() const { return m_audioApps; }
    const QString &selectedInputID() const { return m_selectedInputID; }
    const QString &selectedOutputID() const { return m_selectedOutputID; }
    bool outputSupported() const { return m_outputSupported; }
    double inputLevel() const { return m_inputLevel; }
    double outputLevel() const { return m_outputLevel; }
    bool muted() const { return m_muted; }
    double volume() const { return m_volume; }
    bool programRequested() const { return m_programRequested; }
    bool programAvailable() const { return m_programAvailable; }
    const std::optional<QString> &error() const { return m_error; }

    QString status() const;
    bool connected() const;
    // Connect was pressed and the line has not gone down since (the page may not have said
    // "connecting" yet): what quitting or signing out would end.
    bool onAir() const;
    bool canSelectDevices() const;
    bool canPrepare() const;
    // The beep before the microphone sample: 0.25 s of 660 Hz, 16-bit mono WAV at 24 kHz.
    static QByteArray recordingBeep();
    // The unique id of the output device with that name (" (Built-in)" removed), if any.
    static std::optional<QString> outputDeviceUID(AudioSystem &audioSystem, const QString &name);
    // The audio layer the session runs on; null where it has none.
    const std::shared_ptr<AudioSystem> &audioSystem() const { return m_services.audioSystem; }

    // Host-clock seconds minus page seconds, as last measured.
    double browserClockOffset() const { return m_browserClockOffset; }

signals:
    void phaseChanged();
    void onAirChanged();
    void isPerformingCommandChanged();
    void inputsChanged();
    void outputsChanged();
    void audioAppsChanged();
    void selectedInputIDChanged();
    void selectedOutputIDChanged();
    void outputSupportedChanged();
    void inputLevelChanged();
    void outputLevelChanged();
    void mutedChanged();
    void volumeChanged();
    void programRequestedChanged();
    void programAvailableChanged();
    void errorChanged();
    void statusChanged();

private:
    // The page delegate.
    bool allowNavigation(const WebNavigation &navigation) const override;
    void navigationRefused(const WebNavigation &navigation) override;
    bool allowResponse(const QUrl &url, int httpStatus) override;
    void loadFailed(int code, const QString &description) override;
    void processTerminated() override;
    bool allowMediaCapture(const WebMediaRequest &request) override;
    void alert(const QString &message) override;
    void closeRequested() override;
    void scriptMessage(const QString &handler, const WebScriptMessage &message) override;

    void injectScripts();
    void loadPage(const std::optional<qint64> &showID, const std::optional<QString> &token);
    bool trustedFrame(const WebScriptMessage &message) const;
    bool isLocalPage(const QUrl &url) const;
    bool handleProgramAudio(const QJsonValue &body);
    bool handleMeters(const QJsonValue &body);
    void applySnapshot(const HostAudioSnapshot &snapshot);

    QCoro::Task<void> runCommand(QString action, QJsonValue value, bool playMicSample);
    QCoro::Task<void> leaveIfClosedMeanwhile();
    QCoro::Task<void> commandSteps(QString action, QJsonValue value, bool playMicSample);
    QCoro::Task<void> startMicrophoneSample();
    QCoro::Task<void> playMicrophoneSample(QByteArray data, bool audibleSample);
    void stopSamplePlayer();
    void setPlayingRecordedSample(bool playing);
    QCoro::Task<void> syncProgramAudio(const QString &action, bool playMicSample);
    void failCommand(const QString &action, const QString &description);
    QCoro::Task<void> configureSystemCapture(SystemAudioMode mode, QSet<QString> selected);
    QCoro::Task<void> stopSystemCapture();
    QCoro::Task<void> startProgramAudio(std::optional<QString> microphone);
    QCoro::Task<void> stopProgramAudio();
    QCoro::Task<void> sendVolumes();
    QCoro::Task<void> reportAlerts();
    // A page call that fails after pageAnswerSeconds without an answer.
    QCoro::Task<QJsonValue> callPage(QString body, QJsonObject arguments);
    QCoro::Task<QJsonValue> pageCommand(const QString &action, const QJsonValue &value);
    // Follow-up work of the status messages, run one after another.
    void enqueueFollowUp(std::function<QCoro::Task<void>()> work);
    QCoro::Task<void> runFollowUps();
    bool liveForSystemAudio() const;
    std::function<QCoro::Task<void>(QString)> pageSender();

    void setPhase(const QString &phase);
    void setError(std::optional<QString> error);
    void setPerformingCommand(bool performing);
    void setConnectRequested(bool requested);
    void setInputLevel(double level);
    void setOutputLevel(double level);
    void setVolume(double volume);
    template <typename T> void assign(T &field, const T &value, void (HostLineSession::*changed)());

    ProgramMediaEngine &m_program;
    AudioSetupPreferences &m_preferences;
    BackendClient::Server m_server;
    const bool m_isLocal;
    Services m_services;
    std::unique_ptr<SystemAudioCapture> m_systemCapture;
    std::unique_ptr<WebPage> m_page;

    double m_browserClockOffset = 0;
    // The page's two program streams, each placed back to back: the host's voice, callers;
    // each from one tap.
    PageStreamFollower m_hostStream;
    PageStreamFollower m_callerStream;
    PageTapLatch m_hostTap;
    PageTapLatch m_callerTap;
    QList<HostAudioDevice> m_audioApps;
    QString m_phase = QStringLiteral("loading");
    bool m_isPerformingCommand = false;
    bool m_connectRequested = false; // until the line has gone down again
    QList<HostAudioDevice> m_inputs;
    QList<HostAudioDevice> m_outputs;
    QString m_selectedInputID;
    QString m_selectedOutputID;
    bool m_outputSupported = false;
    double m_inputLevel = 0;
    double m_outputLevel = 0;
    bool m_muted = false;
    double m_volume = 1.0;
    bool m_programRequested = true;
    bool m_programAvailable = false;
    std::unique_ptr<SamplePlayer> m_samplePlayer;
    std::unique_ptr<TimerHandle> m_sampleWait;
    bool m_playingRecordedSample = false;
    bool m_microphoneAuthorized = false;
    std::optional<QString> m_nativeFailure;
    std::optional<double> m_pendingVolume;
    bool m_volumeTaskRunning = false;
    bool m_volumeTaskCancelled = false;
    std::optional<QString> m_pendingAlertReport;
    bool m_reportingAlerts = false;
    std::optional<QString> m_error;

    // Bumped by shutdown: work that resumes into a newer closing generation stops there.
    quint64 m_closing = 0;
    bool m_shutDown = false;
    bool m_disconnectAfterCommand = false;
    std::deque<std::function<QCoro::Task<void>()>> m_followUps;
    bool m_followUpsRunning = false;
    // Tells pending coroutines that the session is gone.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};
