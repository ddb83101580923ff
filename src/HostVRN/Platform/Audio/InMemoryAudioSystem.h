#pragma once

#include "Platform/Audio/AudioSystem.h"
#include "Platform/Audio/CaptureStamps.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

// Audio layer for tests: fake devices, injectable failures, and capture and output
// callbacks that the test drives by hand. Thread-safe for control calls; the drive calls
// (deliverMicrophone, renderOutput) run the callbacks on the test's thread.
class InMemoryAudioSystem : public AudioSystem {
public:
    // Failures to inject; each leaves the matching step failing until reset.
    struct Failures {
        AudioDeviceList::Status deviceList = AudioDeviceList::Status::ok;
        bool createCapture = false;
        bool selectMicrophone = false;
        QString microphoneStartError; // empty: the start succeeds
        bool microphoneNotRunningAfterStart = false;
        bool createOutput = false;
        bool createClock = false;
        bool allocateBuffers = false;
        bool startOutput = false;
        bool applicationStreams = false; // the stream list cannot be read
        bool createApplicationCapture = false;
        QString applicationCaptureStartError;
        bool createPlayback = false;
        QString playbackStartError;
    };

    InMemoryAudioSystem();
    ~InMemoryAudioSystem() override;

    // Test setup.
    void setDevices(std::vector<AudioDevice> devices, QString defaultInputId = {});
    void addDevice(AudioDevice device);
    void setFailures(Failures failures);
    // The capture format every fake microphone reports.
    void setCaptureFormat(CaptureFormat format);

    // What the program audio did.
    bool microphoneRunning() const;
    QString microphoneDeviceId() const; // the running microphone's device, else empty
    int microphonesStarted() const;     // captures started since creation
    bool outputRunning() const;
    QString outputDeviceId() const;
    int outputsStarted() const;
    double outputStartHostTime() const;
    uint32_t outputBufferCount() const;
    uint32_t outputBufferBytes() const;

    // Application streams: present ones are offered to a running capture's filter as they
    // come; a removed one is unlinked.
    void setApplicationStreams(std::vector<ApplicationStream> streams);
    void addApplicationStream(ApplicationStream stream);
    void removeApplicationStream(uint32_t id);
    // While held, an application capture's start waits (on the caller's thread) until
    // released, so a test can act while a start is under way.
    void holdApplicationCaptureStart(bool hold);
    bool applicationCaptureRunning() const;
    int applicationCapturesStarted() const;
    // Times a running capture's filter was asked about a stream, since creation.
    int applicationStreamOffers() const;
    // Streams the running capture links, in the order they were linked.
    std::vector<uint32_t> linkedApplicationStreams() const;
    // Delivers a buffer from the running application capture; false when none runs.
    bool deliverApplicationAudio(const CapturedAudio &audio);

    // The playback started last and still running.
    bool playbackRunning() const;
    QString playbackDeviceId() const;
    int playbacksStarted() const;
    // Renders frames from the running playback into out (frames x 2 floats); false when
    // none runs. Takes no lock and allocates nothing around the render call.
    bool renderPlayback(float *out, uint32_t frames, const OutputTimestamp *timestamp);

    // Drives the running microphone's tap; false when none runs. Takes no lock and
    // allocates nothing around the tap call.
    bool deliverMicrophone(const float *samples, uint32_t frames, std::optional<double> hostTime);
    // The same, stamped as the PipeWire backend stamps a buffer from its cycle's report.
    bool deliverMicrophoneCycle(const float *samples, uint32_t frames, const CaptureCycle &cycle);
    // Renders frames (at most 480) from the running output into out (frames x 2 floats);
    // false when none runs. Takes no lock and allocates nothing around the render call.
    bool renderOutput(float *out, uint32_t frames, const OutputTimestamp *timestamp);
    // The running output's own clock: its first frame (the first primed one) plays at
    // hostTime and it plays framesPerSecond frames a host-clock second (48,000 when it
    // agrees with the host clock). false when no output runs.
    bool setOutputClock(double hostTime, double framesPerSecond);
    // Renders the running output's next frames (at most 480) stamped by that clock; false
    // when none runs. Takes no lock and allocates nothing around the render call.
    bool playOutput(float *out, uint32_t frames);
    // The running output plays frames without asking us (its own dropout): its later frames
    // play that much later, and its stamps count them as lost. false when none runs.
    bool loseOutput(uint32_t frames);

    // Told on every setDevices() and addDevice().
    std::shared_ptr<void> watchDevices(QObject *context, std::function<void()> changed) override;
    std::unique_ptr<MicrophoneCapture> createMicrophoneCapture() override;
    std::unique_ptr<ProgramOutput> createProgramOutput(OutputRenderer *renderer) override;
    std::optional<std::vector<ApplicationStream>> applicationStreams() override;
    std::unique_ptr<ApplicationCapture>
    createApplicationCapture(ApplicationStreamFilter filter,
                             CapturedAudioCallback callback) override;
    std::unique_ptr<AudioPlayback> createPlayback(OutputRenderer *renderer,
                                                  const QString &deviceId = {}) override;

protected:
    AudioDeviceList allDevices() override;

private:
    class FakeCapture;
    class FakeOutput;
    class FakeApplicationCapture;
    class FakePlayback;
    friend class FakeCapture;
    friend class FakeOutput;
    friend class FakeApplicationCapture;
    friend class FakePlayback;

    void offerLocked(const ApplicationStream &stream);

    mutable std::mutex m_mutex;
    std::vector<AudioDevice> m_devices;
    struct DeviceWatch;
    std::vector<std::weak_ptr<DeviceWatch>> m_deviceWatches;
    void devicesChanged();
    QString m_defaultInputId;
    Failures m_failures;
    CaptureFormat m_captureFormat{48000.0, 1};
    FakeCapture *m_runningCapture = nullptr;
    std::atomic<FakeCapture *> m_drivenCapture{nullptr}; // m_runningCapture, for the drive
    int m_microphonesStarted = 0;
    std::atomic<FakeOutput *> m_runningOutput{nullptr};
    int m_outputsStarted = 0;
    std::vector<ApplicationStream> m_applicationStreams;
    std::condition_variable m_holdChanged;
    bool m_holdApplicationCaptureStart = false;
    FakeApplicationCapture *m_runningApplicationCapture = nullptr;
    int m_applicationCapturesStarted = 0;
    int m_applicationStreamOffers = 0;
    std::atomic<FakePlayback *> m_runningPlayback{nullptr};
    int m_playbacksStarted = 0;
};
