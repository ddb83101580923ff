#pragma once

#include "Platform/Audio/AudioSystem.h"

#include <atomic>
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

    // Drives the running microphone's tap; false when none runs.
    bool deliverMicrophone(const float *samples, uint32_t frames, std::optional<double> hostTime);
    // Renders frames (at most 480) from the running output into out (frames x 2 floats);
    // false when none runs. Takes no lock and allocates nothing around the render call.
    bool renderOutput(float *out, uint32_t frames, const OutputTimestamp *timestamp);

    AudioDeviceList devices() override;
    std::unique_ptr<MicrophoneCapture> createMicrophoneCapture() override;
    std::unique_ptr<ProgramOutput> createProgramOutput(OutputRenderer *renderer) override;

private:
    class FakeCapture;
    class FakeOutput;
    friend class FakeCapture;
    friend class FakeOutput;

    mutable std::mutex m_mutex;
    std::vector<AudioDevice> m_devices;
    QString m_defaultInputId;
    Failures m_failures;
    CaptureFormat m_captureFormat{48000.0, 1};
    FakeCapture *m_runningCapture = nullptr;
    int m_microphonesStarted = 0;
    std::atomic<FakeOutput *> m_runningOutput{nullptr};
    int m_outputsStarted = 0;
};
