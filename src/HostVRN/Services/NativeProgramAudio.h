#pragma once

#include "Platform/Audio/AudioSystem.h"
#include "Services/PageStreamFollower.h"
#include "VRNMediaTimeline.h"

#include <QByteArrayView>
#include <QHash>
#include <QObject>
#include <QString>
#include <QVector>
#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

class ProgramOutputTiming;
class WorkerThread;

// The device side of program audio: owns the one media timeline, captures the host's
// microphone into source 0, stores page audio, and plays the delayed program to the virtual
// audio device "Varnow Audio Mix" in 10 ms buffers stamped with the host time they are heard.
//
// Threads: start/stop are awaited from the main thread and run on one control thread; the
// output renders on the audio layer's real-time thread; the tap runs on the capture thread.
// write, recognitionSamples, the delay setters and diagnostic are main-thread calls that
// touch only the lock-free timeline. Stop before release: the output refers to the timeline.
class NativeProgramAudio : public QObject {
    Q_OBJECT

public:
    // bufferOnly: the program runs on the timeline and nothing plays (the device could not be
    // opened, or the output was paused).
    enum class State { stopped, running, bufferOnly };

    static constexpr const char *virtualDeviceId = OwnAudioDevices::virtualDeviceId;
    static constexpr const char *virtualDeviceName = OwnAudioDevices::virtualDeviceName;
    // The warning while program audio runs without the device.
    static QString deviceUnavailableText() {
        return QStringLiteral(
            "Varnow Audio Mix is unavailable. Install or enable the audio device.");
    }

    explicit NativeProgramAudio(std::shared_ptr<AudioSystem> audioSystem,
                                QObject *parent = nullptr);
    ~NativeProgramAudio() override;

    NativeProgramAudio(const NativeProgramAudio &) = delete;
    NativeProgramAudio &operator=(const NativeProgramAudio &) = delete;

    // Starts program audio. A microphone name (empty: the system's default input) starts or
    // keeps that microphone; nullopt runs without one. Returns nullopt when all runs, the
    // reason when the output failed and buffer-only running was allowed; throws CameraError
    // otherwise (leaving the object stopped).
    QCoro::Task<std::optional<QString>> start(std::optional<QString> microphone,
                                              bool allowBufferOnly);
    // Stops microphone and output and clears the timeline.
    QCoro::Task<void> stop();
    // Stops only the output: the program runs on in the timeline (bufferOnly, the microphone
    // kept), and the next start plays it again where its delay stands instead of afresh.
    QCoro::Task<void> pauseOutput();
    // Without program output the program runs on the timeline only and nothing plays into
    // the virtual audio device (a screening's microphone test must not reach the air).
    // Set before the first start.
    void setProgramOutputEnabled(bool enabled) { m_outputEnabled.store(enabled); }
    bool programOutputEnabled() const { return m_outputEnabled.load(); }

    // Page audio: 32-bit float mono samples at 48 kHz captured at host time `time`. Like
    // every placed write (the microphone's too), it stops where the ring's room ahead of
    // the render ends (VRNMediaTimelineWriteLimit); what lies beyond is dropped.
    void write(uint32_t source, QByteArrayView data, double time);
    // The same for one page stream: its blocks go back to back, following the page's clock
    // (see PageStreamFollower); frame, when the page numbers its blocks, is the index of the
    // block's first sample in its stream.
    void write(uint32_t source, QByteArrayView data, double time, PageStreamFollower &stream,
               std::optional<int64_t> frame = std::nullopt);
    // Undelayed samples of one source for speech recognition; empty when out of range.
    QVector<float> recognitionSamples(uint32_t source, double start, double duration) const;
    // Host time up to which this one source's audio had arrived by its last write (0 when
    // nothing has): read it before the samples, and they hold every sample up to there.
    double arrivedUntil(uint32_t source) const;

    void setDelay(double seconds, double startingAt);
    void scheduleDelay(double seconds, double at);
    // A length of 0 clears the countdown window.
    void setCountdown(double start, double seconds);

    // One line on the timeline's state for the program-audio log.
    QString diagnostic() const;
    VRNMediaTimeline *timeline() const { return m_timeline; }
    // The audio layer the program plays through; the monitor and the computer-audio capture
    // work on the same one.
    const std::shared_ptr<AudioSystem> &audioSystem() const { return m_audioSystem; }
    // Any thread; as last set by the control thread.
    State state() const { return m_state.load(std::memory_order_relaxed); }

signals:
    // Emitted first thing in the destructor: readers of the timeline stop here.
    void releasing();

private:
    struct StartResult;
    class Renderer;
    struct Tap;

    // Page faults in and just before a late cycle that name them as its cause.
    static constexpr int64_t lateCycleFaults = 16;

    StartResult startOnControl(std::optional<QString> microphone, bool allowBufferOnly);
    void logLateCycles();
    static const char *lateCycleCause(const LateOutputCycle &cycle);
    void startMicrophone(const QString &name);
    QString inputDevice(const QString &name);
    void startOutput();
    void stopOutput();
    void stopMicrophone();
    void stopIO(bool clearTimeline);
    int64_t pageDelayFrames(int64_t now);
    static int64_t pageAirFrames(int64_t delay);
    static int64_t pageRoomFrames(int64_t delay);
    void writePlaced(uint32_t source, QByteArrayView data, double time, PageStreamFollower *stream,
                     std::optional<int64_t> frame);
    static QString errorText(const std::exception &error);

    std::shared_ptr<AudioSystem> m_audioSystem;
    std::unique_ptr<WorkerThread> m_control;
    VRNMediaTimeline *m_timeline = nullptr;

    // Control thread only.
    std::unique_ptr<MicrophoneCapture> m_engine;
    std::shared_ptr<Tap> m_tap;
    QString m_microphoneName;
    std::unique_ptr<Renderer> m_renderer;
    std::unique_ptr<ProgramOutput> m_queue;
    std::unique_ptr<ProgramOutputTiming> m_timing;
    std::atomic<State> m_state{State::stopped};
    // The program delay as last set and as scheduled, in frames (main thread): page audio may
    // lie off its stamps by what it leaves (see PageStreamFollower::setRoom).
    int64_t m_delayFrames = 0;
    struct ScheduledDelay {
        int64_t at;
        int64_t frames;
    };
    std::optional<ScheduledDelay> m_scheduledDelay;
    // When each page source's placing was last logged (host seconds).
    QHash<uint32_t, double> m_placingLoggedAt;
    // Per page source, since its last placing line: blocks come, and of them all silent.
    struct PlacedBlocks {
        int blocks = 0;
        int silent = 0;
    };
    QHash<uint32_t, PlacedBlocks> m_placedBlocks;
    uint64_t m_lateCyclesUnlogged = 0; // main thread
    uint64_t m_lateCycleChecks = 0;    // main thread
    std::atomic<bool> m_outputEnabled{true};
};
