/*
 * Provides an in-memory audio layer for tests. It hands out fake microphone captures, program
 * outputs, application captures and playbacks, which record what they are asked to do; the test
 * then drives them by calling their callbacks and renderers itself. Configuration, failures,
 * streams and counters live under m_mutex. The running output, playback and driven microphone
 * capture are also held in atomics, so the driving calls reach them without the lock, as a
 * real-time thread would. A fake registers itself with the system when it starts and clears that
 * on stop or destruction; a newer start of the same kind takes the registration over.
 */
#include "Platform/Audio/InMemoryAudioSystem.h"

#include <QObject>
#include <QPointer>
#include <set>
#include <utility>

// A microphone capture that records its device id and tap. The test feeds it through
// deliverMicrophone and deliverMicrophoneCycle.
class InMemoryAudioSystem::FakeCapture : public MicrophoneCapture {
public:
    explicit FakeCapture(InMemoryAudioSystem &system) : m_system(system) {}
    // Stopping on destruction clears the system's pointers, so they never outlive this capture.
    ~FakeCapture() override { stop(); }

    bool selectDevice(const QString &uniqueId) override {
        std::lock_guard lock(m_system.m_mutex);
        // Selection fails only when the failures say so; the id is otherwise accepted without
        // checking the device list.
        if (m_system.m_failures.selectMicrophone)
            return false;
        m_deviceId = uniqueId;
        return true;
    }
    CaptureFormat format() const override {
        std::lock_guard lock(m_system.m_mutex);
        return m_system.m_captureFormat;
    }
    void installTap(uint32_t, CaptureCallback callback) override {
        std::lock_guard lock(m_system.m_mutex);
        m_callback = std::move(callback);
    }
    void removeTap() override {
        std::lock_guard lock(m_system.m_mutex);
        m_callback = nullptr;
    }
    std::optional<QString> start() override {
        std::lock_guard lock(m_system.m_mutex);
        // A configured error text comes first. microphoneNotRunningAfterStart makes start report
        // success while leaving the capture stopped and unregistered.
        if (!m_system.m_failures.microphoneStartError.isEmpty())
            return m_system.m_failures.microphoneStartError;
        if (m_system.m_failures.microphoneNotRunningAfterStart)
            return std::nullopt;
        m_running = true;
        // Each start begins a new stamp stream and fixes the rate that deliverMicrophoneCycle
        // uses, so a later setCaptureFormat leaves a running capture alone.
        m_stamps.reset();
        m_sampleRate = m_system.m_captureFormat.sampleRate;
        // Registered twice: the plain pointer for calls that hold the lock, and the atomic for the
        // lock-free deliver calls.
        m_system.m_runningCapture = this;
        m_system.m_drivenCapture.store(this);
        ++m_system.m_microphonesStarted;
        return std::nullopt;
    }
    bool isRunning() const override {
        std::lock_guard lock(m_system.m_mutex);
        return m_running;
    }
    void stop() override {
        std::lock_guard lock(m_system.m_mutex);
        m_running = false;
        // Only the registered capture clears the registration, so stopping an older capture leaves
        // a newer one running.
        if (m_system.m_runningCapture == this) {
            m_system.m_runningCapture = nullptr;
            m_system.m_drivenCapture.store(nullptr);
        }
    }

    QString m_deviceId;
    CaptureCallback m_callback;
    bool m_running = false;
    CaptureStamps m_stamps;  // the drive's
    double m_sampleRate = 0; // as it started

private:
    InMemoryAudioSystem &m_system;
};

// A program output that records its device, buffers and start time, and keeps a rendered-frame
// count and clock from which playOutput builds timestamps.
class InMemoryAudioSystem::FakeOutput : public ProgramOutput {
public:
    FakeOutput(InMemoryAudioSystem &system, OutputRenderer *renderer)
        : m_system(system), m_renderer(renderer) {}
    ~FakeOutput() override { stop(); }

    bool selectDevice(const QString &uniqueId) override {
        std::lock_guard lock(m_system.m_mutex);
        for (const AudioDevice &device : m_system.m_devices) {
            // Only a listed device that accepts output streams can be chosen; any other id returns
            // false and keeps the earlier choice.
            if (device.uniqueId == uniqueId && device.outputStreams > 0) {
                m_deviceId = uniqueId;
                return true;
            }
        }
        return false;
    }
    bool createClock() override {
        std::lock_guard lock(m_system.m_mutex);
        return !m_system.m_failures.createClock;
    }
    bool allocateBuffers(uint32_t count, uint32_t bytes) override {
        {
            std::lock_guard lock(m_system.m_mutex);
            if (m_system.m_failures.allocateBuffers)
                return false;
        }
        m_bufferCount = count;
        m_bufferBytes = bytes;
        // Prime like a queue that plays from filled buffers: each gets rendered once.
        std::vector<float> buffer(bytes / sizeof(float));
        for (uint32_t i = 0; i < count; ++i)
            m_renderer->render(buffer.data(), bytes / 8, nullptr);
        m_renderedFrames = int64_t{count} * (bytes / 8);
        return true;
    }
    bool start(double startHostTime) override {
        std::lock_guard lock(m_system.m_mutex);
        if (m_system.m_failures.startOutput)
            return false;
        m_startHostTime = startHostTime;
        ++m_system.m_outputsStarted;
        // Replaces any output registered earlier.
        m_system.m_runningOutput.store(this);
        return true;
    }
    void stop() override {
        // The compare-exchange clears the registration only if it still points here, without
        // taking the lock.
        FakeOutput *self = this;
        m_system.m_runningOutput.compare_exchange_strong(self, nullptr);
    }

    InMemoryAudioSystem &m_system;
    OutputRenderer *m_renderer;
    QString m_deviceId;
    double m_startHostTime = 0;
    uint32_t m_bufferCount = 0;
    uint32_t m_bufferBytes = 0;
    int64_t m_renderedFrames = 0;
    // Host time of frame 0 and frames a second for playOutput's stamps, set by setOutputClock and
    // moved on by loseOutput.
    double m_clockStart = 0;
    double m_clockRate = 48000;
    int64_t m_lostFrames = 0;
};

// An application capture that asks its filter about each offered stream and records the links and
// the streams answered later.
class InMemoryAudioSystem::FakeApplicationCapture : public ApplicationCapture {
public:
    FakeApplicationCapture(InMemoryAudioSystem &system, ApplicationStreamFilter filter,
                           CapturedAudioCallback callback)
        : m_system(system), m_filter(std::move(filter)), m_callback(std::move(callback)) {}
    ~FakeApplicationCapture() override { stop(); }

    std::optional<QString> start() override {
        std::unique_lock lock(m_system.m_mutex);
        // Blocks while holdApplicationCaptureStart(true) holds; the wait releases m_mutex, so
        // other calls go on meanwhile.
        m_system.m_holdChanged.wait(lock,
                                    [this] { return !m_system.m_holdApplicationCaptureStart; });
        if (!m_system.m_failures.applicationCaptureStartError.isEmpty())
            return m_system.m_failures.applicationCaptureStartError;
        m_running = true;
        m_system.m_runningApplicationCapture = this;
        ++m_system.m_applicationCapturesStarted;
        // Every stream present now is offered with the lock held, as offerLocked requires.
        for (const ApplicationStream &stream : m_system.m_applicationStreams)
            m_system.offerLocked(stream);
        return std::nullopt;
    }
    void stop() override {
        std::lock_guard lock(m_system.m_mutex);
        m_running = false;
        // Links and pending answers are forgotten, so a restart offers every stream afresh.
        m_linked.clear();
        m_later.clear();
        if (m_system.m_runningApplicationCapture == this)
            m_system.m_runningApplicationCapture = nullptr;
    }
    void reconsider() override {
        std::lock_guard lock(m_system.m_mutex);
        if (!m_running)
            return;
        // The pending set is emptied first; offerLocked puts back any stream answered later again,
        // and ids of streams no longer present drop out.
        const std::set<uint32_t> later = std::exchange(m_later, {});
        for (const ApplicationStream &stream : m_system.m_applicationStreams) {
            if (later.contains(stream.id))
                m_system.offerLocked(stream);
        }
    }

    InMemoryAudioSystem &m_system;
    ApplicationStreamFilter m_filter;
    CapturedAudioCallback m_callback;
    std::vector<uint32_t> m_linked;
    std::set<uint32_t> m_later; // streams the filter will answer later
    bool m_running = false;
};

// A playback that records its device id; renderPlayback drives its renderer.
class InMemoryAudioSystem::FakePlayback : public AudioPlayback {
public:
    FakePlayback(InMemoryAudioSystem &system, OutputRenderer *renderer, QString deviceId)
        : m_system(system), m_renderer(renderer), m_deviceId(std::move(deviceId)) {}
    ~FakePlayback() override { stop(); }

    std::optional<QString> start() override {
        std::lock_guard lock(m_system.m_mutex);
        if (!m_system.m_failures.playbackStartError.isEmpty())
            return m_system.m_failures.playbackStartError;
        ++m_system.m_playbacksStarted;
        // Replaces any playback registered earlier; stop clears the registration only if it still
        // points here.
        m_system.m_runningPlayback.store(this);
        return std::nullopt;
    }
    void stop() override {
        FakePlayback *self = this;
        m_system.m_runningPlayback.compare_exchange_strong(self, nullptr);
    }

    InMemoryAudioSystem &m_system;
    OutputRenderer *m_renderer;
    QString m_deviceId;
};

InMemoryAudioSystem::InMemoryAudioSystem() = default;
InMemoryAudioSystem::~InMemoryAudioSystem() = default;

// The handle watchDevices returns. The system keeps only weak references to it, so dropping the
// handle ends the notifications.
struct InMemoryAudioSystem::DeviceWatch {
    // A QPointer turns null once the context is destroyed, so nothing is queued to a dead object.
    QPointer<QObject> context;
    std::function<void()> changed;
};

void InMemoryAudioSystem::setDevices(std::vector<AudioDevice> devices, QString defaultInputId) {
    {
        std::lock_guard lock(m_mutex);
        m_devices = std::move(devices);
        m_defaultInputId = std::move(defaultInputId);
    }
    // devicesChanged takes m_mutex itself, so it must run after this lock is released.
    devicesChanged();
}

void InMemoryAudioSystem::addDevice(AudioDevice device) {
    {
        std::lock_guard lock(m_mutex);
        m_devices.push_back(std::move(device));
    }
    devicesChanged();
}

std::shared_ptr<void> InMemoryAudioSystem::watchDevices(QObject *context,
                                                        std::function<void()> changed) {
    auto watch = std::make_shared<DeviceWatch>(DeviceWatch{context, std::move(changed)});
    std::lock_guard lock(m_mutex);
    m_deviceWatches.push_back(watch);
    return watch;
}

void InMemoryAudioSystem::devicesChanged() {
    std::vector<std::shared_ptr<DeviceWatch>> watches;
    {
        std::lock_guard lock(m_mutex);
        // Expired handles are pruned here. Live ones are copied out, so the calls are queued
        // without the lock.
        std::erase_if(m_deviceWatches, [](const auto &watch) { return watch.expired(); });
        for (const auto &watch : m_deviceWatches)
            if (auto alive = watch.lock())
                watches.push_back(std::move(alive));
    }
    // Each call runs later on its context's thread and locks the handle again then, so a handle
    // dropped in between gets no call.
    for (const auto &watch : watches)
        if (watch->context)
            QMetaObject::invokeMethod(
                watch->context,
                [held = std::weak_ptr<DeviceWatch>(watch)] {
                    // Not once the handle has gone.
                    if (const auto alive = held.lock())
                        alive->changed();
                },
                Qt::QueuedConnection);
}

void InMemoryAudioSystem::setFailures(Failures failures) {
    std::lock_guard lock(m_mutex);
    // Failures apply only to later calls; fakes already running are untouched.
    m_failures = std::move(failures);
}

void InMemoryAudioSystem::setCaptureFormat(CaptureFormat format) {
    std::lock_guard lock(m_mutex);
    m_captureFormat = format;
}

bool InMemoryAudioSystem::microphoneRunning() const {
    std::lock_guard lock(m_mutex);
    return m_runningCapture != nullptr;
}

QString InMemoryAudioSystem::microphoneDeviceId() const {
    std::lock_guard lock(m_mutex);
    return m_runningCapture ? m_runningCapture->m_deviceId : QString();
}

int InMemoryAudioSystem::microphonesStarted() const {
    std::lock_guard lock(m_mutex);
    return m_microphonesStarted;
}

bool InMemoryAudioSystem::outputRunning() const {
    return m_runningOutput.load() != nullptr;
}

QString InMemoryAudioSystem::outputDeviceId() const {
    FakeOutput *output = m_runningOutput.load();
    return output ? output->m_deviceId : QString();
}

int InMemoryAudioSystem::outputsStarted() const {
    std::lock_guard lock(m_mutex);
    return m_outputsStarted;
}

double InMemoryAudioSystem::outputStartHostTime() const {
    FakeOutput *output = m_runningOutput.load();
    return output ? output->m_startHostTime : 0;
}

uint32_t InMemoryAudioSystem::outputBufferCount() const {
    FakeOutput *output = m_runningOutput.load();
    return output ? output->m_bufferCount : 0;
}

uint32_t InMemoryAudioSystem::outputBufferBytes() const {
    FakeOutput *output = m_runningOutput.load();
    return output ? output->m_bufferBytes : 0;
}

bool InMemoryAudioSystem::deliverMicrophone(const float *samples, uint32_t frames,
                                            std::optional<double> hostTime) {
    // Called in place, as a capture thread would: a copy of the callback would allocate,
    // and the lock would be taken around the tap.
    FakeCapture *capture = m_drivenCapture.load();
    // Returns false when no started capture has a tap, so a test can tell its buffer went nowhere.
    if (!capture || !capture->m_callback)
        return false;
    capture->m_callback(samples, frames, hostTime);
    return true;
}

bool InMemoryAudioSystem::deliverMicrophoneCycle(const float *samples, uint32_t frames,
                                                 const CaptureCycle &cycle) {
    FakeCapture *capture = m_drivenCapture.load();
    if (!capture || !capture->m_callback)
        return false;
    // Stamps the buffer as a real capture would, at the rate fixed by start: 480 frames at 48 kHz
    // land 0.01 s before the cycle's host time, less its delay.
    capture->m_callback(samples, frames,
                        capture->m_stamps.stamp(cycle, frames, capture->m_sampleRate));
    return true;
}

bool InMemoryAudioSystem::renderOutput(float *out, uint32_t frames,
                                       const OutputTimestamp *timestamp) {
    FakeOutput *output = m_runningOutput.load();
    if (!output)
        return false;
    output->m_renderer->render(out, frames, timestamp);
    // Counting plain renders keeps playOutput's positions continuous after them.
    output->m_renderedFrames += frames;
    return true;
}

bool InMemoryAudioSystem::setOutputClock(double hostTime, double framesPerSecond) {
    FakeOutput *output = m_runningOutput.load();
    if (!output)
        return false;
    output->m_clockStart = hostTime;
    output->m_clockRate = framesPerSecond;
    return true;
}

bool InMemoryAudioSystem::playOutput(float *out, uint32_t frames) {
    FakeOutput *output = m_runningOutput.load();
    if (!output)
        return false;
    // The stamp carries the first frame's position, its host time clockStart + next / clockRate
    // and the frames lost so far: 1440 frames rendered at 48 kHz put the buffer 0.03 s after
    // clockStart.
    const int64_t next = output->m_renderedFrames;
    const OutputTimestamp stamp{
        next, output->m_clockStart + static_cast<double>(next) / output->m_clockRate,
        output->m_lostFrames};
    output->m_renderer->render(out, frames, &stamp);
    output->m_renderedFrames += frames;
    return true;
}

bool InMemoryAudioSystem::loseOutput(uint32_t frames) {
    FakeOutput *output = m_runningOutput.load();
    if (!output)
        return false;
    // Lost frames are never rendered but move the clock on by their length: 480 frames at 48 kHz
    // push later stamps 0.01 s later, and the loss is added to the count the stamps carry.
    output->m_clockStart += frames / output->m_clockRate;
    output->m_lostFrames += frames;
    return true;
}

AudioDeviceList InMemoryAudioSystem::allDevices() {
    std::lock_guard lock(m_mutex);
    AudioDeviceList list;
    // A failure status comes with an empty device list and no default input.
    list.status = m_failures.deviceList;
    if (list.status == AudioDeviceList::Status::ok) {
        list.devices = m_devices;
        list.defaultInputId = m_defaultInputId;
    }
    return list;
}

std::unique_ptr<MicrophoneCapture> InMemoryAudioSystem::createMicrophoneCapture() {
    {
        std::lock_guard lock(m_mutex);
        if (m_failures.createCapture)
            return nullptr;
    }
    return std::make_unique<FakeCapture>(*this);
}

std::unique_ptr<ProgramOutput> InMemoryAudioSystem::createProgramOutput(OutputRenderer *renderer) {
    {
        std::lock_guard lock(m_mutex);
        if (m_failures.createOutput)
            return nullptr;
    }
    return std::make_unique<FakeOutput>(*this, renderer);
}

// Must be called with m_mutex held. It runs the running capture's filter under that lock and does
// nothing when no application capture is running; each filter call counts as one offer.
void InMemoryAudioSystem::offerLocked(const ApplicationStream &stream) {
    FakeApplicationCapture *capture = m_runningApplicationCapture;
    if (!capture)
        return;
    ++m_applicationStreamOffers;
    switch (capture->m_filter(stream)) {
    case StreamChoice::link:
        capture->m_linked.push_back(stream.id);
        break;
    case StreamChoice::later:
        capture->m_later.insert(stream.id);
        break;
    case StreamChoice::skip:
        break;
    }
}

void InMemoryAudioSystem::setApplicationStreams(std::vector<ApplicationStream> streams) {
    std::lock_guard lock(m_mutex);
    // Replaces the streams without offering them; only addApplicationStream offers a stream to a
    // running capture.
    m_applicationStreams = std::move(streams);
}

void InMemoryAudioSystem::addApplicationStream(ApplicationStream stream) {
    std::lock_guard lock(m_mutex);
    m_applicationStreams.push_back(stream);
    offerLocked(stream);
}

void InMemoryAudioSystem::removeApplicationStream(uint32_t id) {
    std::lock_guard lock(m_mutex);
    std::erase_if(m_applicationStreams, [id](const auto &stream) { return stream.id == id; });
    // A removed stream leaves the running capture's links and pending set too.
    if (m_runningApplicationCapture) {
        std::erase(m_runningApplicationCapture->m_linked, id);
        m_runningApplicationCapture->m_later.erase(id);
    }
}

void InMemoryAudioSystem::holdApplicationCaptureStart(bool hold) {
    {
        std::lock_guard lock(m_mutex);
        m_holdApplicationCaptureStart = hold;
    }
    // Notifying after the flag is set under the lock wakes any blocked start() to check it again.
    m_holdChanged.notify_all();
}

bool InMemoryAudioSystem::applicationCaptureRunning() const {
    std::lock_guard lock(m_mutex);
    return m_runningApplicationCapture != nullptr;
}

int InMemoryAudioSystem::applicationCapturesStarted() const {
    std::lock_guard lock(m_mutex);
    return m_applicationCapturesStarted;
}

int InMemoryAudioSystem::applicationStreamOffers() const {
    std::lock_guard lock(m_mutex);
    return m_applicationStreamOffers;
}

std::vector<uint32_t> InMemoryAudioSystem::linkedApplicationStreams() const {
    std::lock_guard lock(m_mutex);
    return m_runningApplicationCapture ? m_runningApplicationCapture->m_linked
                                       : std::vector<uint32_t>{};
}

bool InMemoryAudioSystem::deliverApplicationAudio(const CapturedAudio &audio) {
    CapturedAudioCallback callback;
    {
        std::lock_guard lock(m_mutex);
        if (!m_runningApplicationCapture)
            return false;
        // The callback is copied out so it runs without the lock, unlike the microphone's in-place
        // call.
        callback = m_runningApplicationCapture->m_callback;
    }
    callback(audio);
    return true;
}

bool InMemoryAudioSystem::playbackRunning() const {
    return m_runningPlayback.load() != nullptr;
}

QString InMemoryAudioSystem::playbackDeviceId() const {
    FakePlayback *playback = m_runningPlayback.load();
    return playback ? playback->m_deviceId : QString();
}

int InMemoryAudioSystem::playbacksStarted() const {
    std::lock_guard lock(m_mutex);
    return m_playbacksStarted;
}

bool InMemoryAudioSystem::renderPlayback(float *out, uint32_t frames,
                                         const OutputTimestamp *timestamp) {
    FakePlayback *playback = m_runningPlayback.load();
    if (!playback)
        return false;
    // The timestamp is passed through as given, and no frame count is kept.
    playback->m_renderer->render(out, frames, timestamp);
    return true;
}

std::optional<std::vector<ApplicationStream>> InMemoryAudioSystem::applicationStreams() {
    std::lock_guard lock(m_mutex);
    if (m_failures.applicationStreams)
        return std::nullopt;
    // The applicationStreams failure makes the system look unreachable.
    return m_applicationStreams;
}

std::unique_ptr<ApplicationCapture>
InMemoryAudioSystem::createApplicationCapture(ApplicationStreamFilter filter,
                                              CapturedAudioCallback callback) {
    {
        std::lock_guard lock(m_mutex);
        if (m_failures.createApplicationCapture)
            return nullptr;
    }
    return std::make_unique<FakeApplicationCapture>(*this, std::move(filter), std::move(callback));
}

std::unique_ptr<AudioPlayback> InMemoryAudioSystem::createPlayback(OutputRenderer *renderer,
                                                                   const QString &deviceId) {
    {
        std::lock_guard lock(m_mutex);
        // A null renderer gets no playback, as does a configured failure.
        if (m_failures.createPlayback || !renderer)
            return nullptr;
    }
    return std::make_unique<FakePlayback>(*this, renderer, deviceId);
}
