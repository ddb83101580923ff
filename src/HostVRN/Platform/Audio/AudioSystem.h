#pragma once

#include "Platform/Audio/OutputCycleMonitor.h"
#include "Platform/Audio/OutputTimestamp.h"

#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QObject;

// The audio layer: the devices of the system, the microphone capture and the program
// output. Backends: PipeWireAudioSystem (the real one) and InMemoryAudioSystem (tests).

struct AudioDevice {
    QString uniqueId;           // PipeWire node.name
    QString name;               // PipeWire node.description; empty when unreadable
    uint32_t inputStreams = 0;  // capture streams this device offers (0: not a microphone)
    uint32_t outputStreams = 0; // playback streams it accepts
};

// The devices this application makes itself: "Varnow Audio Mix", which carries the program,
// and whatever a sound server lists under its name (a monitor of it). None is ever offered
// as a device of the host's, connected or not: as a microphone it would put the delayed
// program into the host's voice. A page's list knows a device by its name only.
namespace OwnAudioDevices {
inline constexpr const char *virtualDeviceId = "com.varnow.host.virtual-device.v1";
inline constexpr const char *virtualDeviceName = "Varnow Audio Mix";
bool contains(const QString &uniqueId, const QString &name);
} // namespace OwnAudioDevices

struct AudioDeviceList {
    enum class Status {
        ok,
        sizeUnavailable, // the system could not be asked at all
        listUnavailable, // the system answered, but not with a list
    };
    Status status = Status::ok;
    std::vector<AudioDevice> devices; // in the system's order
    QString defaultInputId;           // empty when the system names no default input
};

// Interleaved 32-bit float samples as the capture delivers them.
struct CaptureFormat {
    double sampleRate = 0;
    uint32_t channels = 0;
};

// One captured buffer: interleaved float samples in the capture's format, valid only during
// the call. hostTime is the host-clock seconds of its first frame, absent when unknown.
using CaptureCallback =
    std::function<void(const float *samples, uint32_t frames, std::optional<double> hostTime)>;

// A microphone capture ("audio engine" with its input node). Control calls come from one
// thread at a time; the callback runs on the capture thread.
class MicrophoneCapture {
public:
    virtual ~MicrophoneCapture() = default;

    // Chooses the device to capture; false when it cannot be selected.
    virtual bool selectDevice(const QString &uniqueId) = 0;
    // The format of the selected device's input (sampleRate 0 when unknown).
    virtual CaptureFormat format() const = 0;
    // Delivers buffers of about bufferFrames frames to the callback once started.
    virtual void installTap(uint32_t bufferFrames, CaptureCallback callback) = 0;
    virtual void removeTap() = 0;
    // Starts capturing; the system's error text when it refuses.
    virtual std::optional<QString> start() = 0;
    virtual bool isRunning() const = 0;
    // Stops capturing; no callback runs after it returns.
    virtual void stop() = 0;
};

// Renders program audio on the output's real-time thread: no lock, no allocation.
class OutputRenderer {
public:
    virtual ~OutputRenderer() = default;
    // Fills frames (at most 480) of interleaved stereo float at 48 kHz. timestamp is null
    // when the output cannot tell where it stands.
    virtual void render(float *interleavedStereo, uint32_t frames,
                        const OutputTimestamp *timestamp) noexcept = 0;
    // Where the output records its late cycles, if the renderer wants them; it outlives
    // the output as the renderer does.
    virtual OutputCycleMonitor *cycleMonitor() noexcept { return nullptr; }
};

// The program output ("output queue"): 48 kHz stereo float, pulled in 10 ms buffers.
class ProgramOutput {
public:
    virtual ~ProgramOutput() = default;

    // Targets the device with that unique id only; false when it is absent.
    virtual bool selectDevice(const QString &uniqueId) = 0;
    // Prepares the output's clock; false when it cannot be made.
    virtual bool createClock() = 0;
    // Prepares count buffers of bytes each; primes them through the renderer where the
    // output plays from queued buffers. false when they cannot be allocated.
    virtual bool allocateBuffers(uint32_t count, uint32_t bytes) = 0;
    // Starts playing at about startHostTime; false when it cannot start.
    virtual bool start(double startHostTime) = 0;
    // Stops at once; no render call runs after it returns.
    virtual void stop() = 0;
};

// An application's audio output stream (a PipeWire Stream/Output/Audio node) with what its
// node or its client tells about the process behind it.
struct ApplicationStream {
    uint32_t id = 0;       // node id, unique while the stream exists
    int64_t processId = 0; // application.process.id; 0 when unknown
    QString binary;        // application.process.binary; empty when unknown
    QString name;          // application.name; empty when unknown
};

// A filter's answer for one stream: link it, leave it out, or ask again after the
// capture's reconsider() (what decides it is still being looked up).
enum class StreamChoice { link, skip, later };

// Decides which application streams a capture links. Called on the audio layer's own thread
// for every stream present at start and every one that appears later; it must not wait
// on anything, as that thread also carries the microphone.
using ApplicationStreamFilter = std::function<StreamChoice(const ApplicationStream &)>;

// One buffer of captured application audio, valid only during the call. The PipeWire
// backend always delivers 48 kHz mono 32-bit float; the format travels with the buffer so
// the consumer can refuse anything else.
struct CapturedAudio {
    const void *data = nullptr;
    uint32_t bytes = 0;
    double sampleRate = 0;
    uint32_t channels = 0;
    uint32_t bitsPerSample = 0;
    bool isFloat = false;
    std::optional<double> hostTime; // host-clock seconds of the first frame
};

using CapturedAudioCallback = std::function<void(const CapturedAudio &)>;

// A capture of other applications' audio: one stream into which the layer links the chosen
// applications' output streams, following streams that appear and go while it runs.
class ApplicationCapture {
public:
    virtual ~ApplicationCapture() = default;
    // Starts capturing; the system's error text when it refuses.
    virtual std::optional<QString> start() = 0;
    // Stops capturing; no callback runs after it returns.
    virtual void stop() = 0;
    // Offers the streams whose answer was `later` to the filter again. Any thread but the
    // audio layer's own.
    virtual void reconsider() = 0;
};

// A playback stream on an output device, linked by the session manager. The renderer is
// called on the real-time thread in chunks of at most 480 frames.
class AudioPlayback {
public:
    virtual ~AudioPlayback() = default;
    // Starts playing; the system's error text when it refuses.
    virtual std::optional<QString> start() = 0;
    // Stops at once; no render call runs after it returns.
    virtual void stop() = 0;
};

class AudioSystem {
public:
    virtual ~AudioSystem() = default;

    // The system's devices, without the application's own: every list of devices offered to
    // the host comes from here. Any thread (it may wait for the sound server).
    AudioDeviceList devices();
    // Calls changed on context's thread, soon after the system's devices or its default
    // input changed (a microphone plugged in or out), for as long as the returned handle
    // lives; the handle goes before context does. Null when the system cannot be watched.
    // Any thread (it may wait for the sound server).
    virtual std::shared_ptr<void> watchDevices(QObject *context, std::function<void()> changed) = 0;
    // A capture object (no device chosen yet); null when none can be made.
    virtual std::unique_ptr<MicrophoneCapture> createMicrophoneCapture() = 0;
    // A program output rendering through renderer, which must outlive it; null when none
    // can be made.
    virtual std::unique_ptr<ProgramOutput> createProgramOutput(OutputRenderer *renderer) = 0;

    // The application output streams present now; nullopt when the system cannot be asked.
    virtual std::optional<std::vector<ApplicationStream>> applicationStreams() = 0;
    // A capture linking the streams that filter accepts, delivering to callback on the
    // capture thread; null when none can be made.
    virtual std::unique_ptr<ApplicationCapture>
    createApplicationCapture(ApplicationStreamFilter filter, CapturedAudioCallback callback) = 0;
    // A 48 kHz stereo float playback rendering through renderer (which must outlive it) on
    // the output device with that unique id, or on the default output when it is empty;
    // null when none can be made.
    virtual std::unique_ptr<AudioPlayback> createPlayback(OutputRenderer *renderer,
                                                          const QString &deviceId = {}) = 0;

protected:
    // Every device the system has, the application's own included, in the system's order.
    virtual AudioDeviceList allDevices() = 0;
};
