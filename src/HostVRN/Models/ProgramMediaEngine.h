#pragma once

#include "CaptureTimeRange.h"
#include "Models/CensorRecords.h"
#include "Models/DelayTransition.h"
#include "Models/MainThreadTimers.h"
#include "Models/ProgramMediaEngineLinks.h"
#include "Models/VideoParticipantRegistry.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <array>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

class AlertSound;
class AudioSystem;
class NativeProgramAudio;
class UserDefaults;

// One meter tick of the input levels: the host's source 0 and the callers.
struct InputLevelSample {
    double time = 0;
    double host = 0;
    double caller = 0;
};

// The dump-delay controller of the program: which delay is on air, changes of delay
// and their countdowns, dumps and censor records, program audio start and stop, the
// output meter and the input waveform history. Main thread only.
class ProgramMediaEngine : public QObject {
    Q_OBJECT
    Q_PROPERTY(
        bool videoCallOpen READ videoCallOpen WRITE setVideoCallOpen NOTIFY videoCallOpenChanged)
    Q_PROPERTY(bool hostCallActive READ hostCallActive WRITE setHostCallActive NOTIFY
                   hostCallActiveChanged)
    Q_PROPERTY(bool audioRunning READ audioRunning NOTIFY audioRunningChanged)
    Q_PROPERTY(bool outputPaused READ outputPaused NOTIFY outputPausedChanged)
    Q_PROPERTY(bool localAudioSessionActive READ localAudioSessionActive WRITE
                   setLocalAudioSessionActive NOTIFY localAudioSessionActiveChanged)
    Q_PROPERTY(bool inputMuted READ inputMuted NOTIFY inputMutedChanged)
    Q_PROPERTY(double level READ level NOTIFY levelChanged)
    Q_PROPERTY(double audioOnlyOutputGain READ audioOnlyOutputGain WRITE setAudioOnlyOutputGain
                   NOTIFY audioOnlyOutputGainChanged)
    Q_PROPERTY(bool dumpDelayEnabled READ dumpDelayEnabled WRITE setDumpDelayEnabled NOTIFY
                   dumpDelayEnabledChanged)
    Q_PROPERTY(double lastVideoFrameAt READ lastVideoFrameAt WRITE setLastVideoFrameAt NOTIFY
                   lastVideoFrameAtChanged)
    Q_PROPERTY(bool delayChangePending READ delayChangePending NOTIFY delayChangePendingChanged)
    Q_PROPERTY(double selectedDelaySeconds READ selectedDelaySeconds WRITE setSelectedDelaySeconds
                   NOTIFY selectedDelaySecondsChanged)
    Q_PROPERTY(
        double dumpDuration READ dumpDuration WRITE setDumpDuration NOTIFY dumpDurationChanged)
    Q_PROPERTY(bool beep READ beep WRITE setBeep NOTIFY beepChanged)
    Q_PROPERTY(double delayChangedAt READ delayChangedAt NOTIFY delayChangedAtChanged)

public:
    // The selectable dump delays; 1 means the dump delay is off.
    static constexpr std::array<double, 5> dumpDelayOptions{3, 5, 10, 15, 30};
    static constexpr double delayOffSeconds = 1;
    // The range the audio-only gain is kept in, in decibels.
    static constexpr double minimumGain = 0;
    static constexpr double maximumGain = 18;

    using CensorAttribution = ::CensorAttribution;

    ProgramMediaEngine(UserDefaults &defaults, std::shared_ptr<AudioSystem> audioSystem,
                       std::shared_ptr<AlertSound> alertSound,
                       MainThreadTimers &timers = MainThreadTimers::qt(),
                       QObject *parent = nullptr);
    ~ProgramMediaEngine() override;

    // Owned parts.
    VideoParticipantRegistry &videoParticipants() { return m_videoParticipants; }
    const VideoParticipantRegistry &videoParticipants() const { return m_videoParticipants; }
    NativeProgramAudio &audio() const { return *m_audio; }
    // The transcription and the preview join the engine when they exist; the engine
    // owns them from then on. Absent, their calls are skipped.
    void setTranscription(std::unique_ptr<ProgramTranscriptionLink> transcription);
    ProgramTranscriptionLink *transcription() const { return m_transcription.get(); }
    void setPreview(std::unique_ptr<ProgramPreviewLink> preview);
    ProgramPreviewLink *preview() const { return m_preview.get(); }

    // Observed state.
    bool videoCallOpen() const { return m_videoCallOpen; }
    void setVideoCallOpen(bool open);
    bool hostCallActive() const { return m_hostCallActive; }
    void setHostCallActive(bool active);
    bool audioRunning() const { return m_audioRunning; }
    // The program runs but nothing plays into the audio device: the host switched the send
    // off (pauseOutput); the next start resumes it.
    bool outputPaused() const { return m_outputPaused; }
    // The local audio setup holds program audio (its microphone and computer audio).
    bool localAudioSessionActive() const { return m_localAudioSessionActive; }
    void setLocalAudioSessionActive(bool active);
    bool inputMuted() const { return m_inputMuted; }
    double level() const { return m_level; }
    const std::optional<QString> &error() const { return m_error; }
    // Sessions show their own program-audio messages here too.
    void setError(std::optional<QString> error);
    double audioOnlyOutputGain() const { return m_audioOnlyOutputGain; }
    void setAudioOnlyOutputGain(double decibels);
    bool dumpDelayEnabled() const { return m_dumpDelayEnabled; }
    void setDumpDelayEnabled(bool enabled);
    double lastVideoFrameAt() const { return m_lastVideoFrameAt; }
    void setLastVideoFrameAt(double time);
    bool delayChangePending() const { return m_delayChangePending; }
    double selectedDelaySeconds() const { return m_selectedDelaySeconds; }
    // A plain write; only the delay choices below persist it.
    void setSelectedDelaySeconds(double seconds);
    double dumpDuration() const { return m_dumpDuration; }
    void setDumpDuration(double seconds);
    bool beep() const { return m_beep; }
    void setBeep(bool beep);
    double delayChangedAt() const { return m_delayChangedAt; }
    const std::optional<double> &audioStartedAt() const { return m_audioStartedAt; }
    const std::optional<CaptureTimeRange> &lastDump() const { return m_lastDump; }
    const QList<InputLevelSample> &inputWaveform() const { return m_inputWaveform; }
    const QList<CaptureTimeRange> &dumpRegions() const { return m_records.dumpRegions(); }
    const QList<CaptureTimeRange> &hostDumpRegions() const { return m_records.hostDumpRegions(); }
    const QList<CensorAttribution> &censorAttributions() const { return m_records.attributions(); }

    // Delay.
    double playbackDelay(double at) const;
    void selectConsoleDelay(double seconds);
    void changeDelay(double seconds);
    std::optional<int> resumeCountdown(double at) const;
    bool skipsVideoFrame(double capturedAt, double playingAt) const;
    int videoCountdown(double start, double now) const;
    std::optional<WaveformGap> waveformGap(double at) const;
    double waveformDuration(double at) const;
    std::optional<CaptureTimeRange> pendingBufferCut(double at) const;
    void updateAudioMix();
    // The delay the settings ask for: the selected one with the dump delay, else the standard.
    double settingDelay() const;
    // What asking for `nextDelay` at `now` does on air: the change the engine then schedules
    // (the countdown tone while a longer delay fills, or skipped program for a shorter one).
    // None when the delay stays, or when nothing plays out and the change applies at once.
    std::optional<DelayTransition> plannedDelayChange(double nextDelay, double now) const;
    // The delay a console choice leads to; none when the engine ignores the choice.
    std::optional<double> consoleChoiceDelay(double seconds) const;

    // Dumps and censor records.
    std::optional<double> nextDumpStart(double at) const;
    void dump(bool includeVideo, uint32_t source);
    void recordCensor(uint32_t source, double from, double to, bool pixelate);
    QStringList censorNames(const CaptureTimeRange &range, bool callers) const;
    QStringList censoredParticipants(double at) const;
    bool censorsHostVideo(double at) const;
    bool censorsVideo(double at) const;

    // Program audio. A microphone name (empty: the default input) starts the native
    // microphone; none runs without one. Throws what the native audio throws.
    QCoro::Task<void> startAudio(std::optional<QString> microphone, bool allowBufferOnly);
    QCoro::Task<void> stopAudio();
    // Stops only what plays into the audio device while program audio runs: the delay goes on
    // filling (page audio, dumps, censoring, the waveform), so the next startAudio resumes
    // the buffered program where the delay has it instead of starting over. Nothing while
    // stopped.
    QCoro::Task<void> pauseOutput();
    void setMuted(bool muted);
    // The host's one mute switch. While a line's page holds the host's microphone it owns the
    // switch: a mute asked for in any window goes to it, and its report sets inputMuted, so
    // every window shows the same state. Without an owner the engine mutes its own sources.
    // The owner's going removes the switch.
    void setMuteSwitch(QObject *owner, std::function<void(bool)> mute);
    void requestMute(bool muted);
    bool hasActivePreviewFeed(const PreviewCameraLink &camera) const;
    QCoro::Task<void> stopPreviewInputs(PreviewCameraLink &camera, bool ownsAudio, bool ownsCamera);

signals:
    void videoCallOpenChanged();
    void hostCallActiveChanged();
    void audioRunningChanged();
    void outputPausedChanged();
    void localAudioSessionActiveChanged();
    void inputMutedChanged();
    void levelChanged();
    void errorChanged();
    void audioOnlyOutputGainChanged();
    void dumpDelayEnabledChanged();
    void lastVideoFrameAtChanged();
    void delayChangePendingChanged();
    void selectedDelaySecondsChanged();
    void dumpDurationChanged();
    void beepChanged();
    void delayChangedAtChanged();
    void audioStartedAtChanged();
    void lastDumpChanged();
    void dumpRegionsChanged();
    void hostDumpRegionsChanged();
    void censorAttributionsChanged();
    // A change of delay was applied or scheduled (the views redraw the transition).
    void delayTransitionChanged();

private:
    void readSettings();
    void scheduleDelayChange();
    void putDelayIntoTimeline();
    void setDelayChangePending(bool pending);
    void setDelayChangedAt(double time);
    void setAudioRunning(bool running);
    void setOutputPaused(bool paused);
    void setAudioStartedAt(std::optional<double> time);
    void setLastDump(std::optional<CaptureTimeRange> range);
    void setLevel(double level);
    void setInputMuted(bool muted);
    void clearRecords();
    void updateRecords(const std::function<void()> &change);
    double bufferedDelay(double at) const;
    // The delay the output plays now, before any new change.
    double delayInEffect(double now) const;
    // Program audio or video plays out, so a change of delay waits for a boundary.
    bool playsOut(double now) const;
    static bool isDelayOption(double seconds);

    void startMeter();
    void meterPass();
    double sourceLevel(uint32_t source, double now) const;
    void trimWaveform(double now);

    UserDefaults &m_defaults;
    std::shared_ptr<AlertSound> m_alertSound;
    MainThreadTimers &m_timers;

    std::unique_ptr<ProgramPreviewLink> m_preview;
    VideoParticipantRegistry m_videoParticipants;
    bool m_videoCallOpen = false;
    bool m_hostCallActive = false;
    std::unique_ptr<ProgramTranscriptionLink> m_transcription;
    std::unique_ptr<NativeProgramAudio> m_audio;
    bool m_audioRunning = false;
    bool m_outputPaused = false;
    bool m_localAudioSessionActive = false;
    bool m_inputMuted = false;
    QPointer<QObject> m_muteOwner;
    std::function<void(bool)> m_muteSwitch;
    double m_level = 0;
    std::optional<QString> m_error;
    std::unique_ptr<TimerHandle> m_meter;
    qint64 m_meterTicks = 0;
    qint64 m_generation = 0;
    double m_audioOnlyOutputGain = 6;
    bool m_dumpDelayEnabled = true;
    std::optional<DelayTransition> m_delayTransition;
    std::unique_ptr<TimerHandle> m_decreaseAlert;
    std::unique_ptr<TimerHandle> m_delayCompletion;
    double m_lastVideoFrameAt = -std::numeric_limits<double>::infinity();
    bool m_delayChangePending = false;
    double m_selectedDelaySeconds = 5;
    double m_dumpDuration = 3;
    bool m_beep = true;
    double m_delayChangedAt = 0;
    std::optional<double> m_audioStartedAt;
    std::optional<CaptureTimeRange> m_lastDump;
    QList<InputLevelSample> m_inputWaveform;
    CensorRecords m_records;
    std::optional<double> m_configuredDelay;
};
