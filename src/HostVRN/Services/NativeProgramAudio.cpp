#include "Services/NativeProgramAudio.h"

#include "MicrophonePCMConverter.h"
#include "Platform/Clock/HostClock.h"
#include "ProgramDelay.h"
#include "Services/CameraError.h"
#include "Services/MicrophoneStreamFollower.h"
#include "Services/ProgramOutputTiming.h"
#include "Services/WorkerThread.h"

#include <QFuture>
#include <QLoggingCategory>
#include <QTimer>
#include <QVarLengthArray>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <qcoro/qcorofuture.h>
#include <vector>

// What page audio lost at its source and where it left the gap; for a host's support.
Q_LOGGING_CATEGORY(pageAudioLog, "com.varnow.host.PageAudio", QtWarningMsg)
// The program output's late cycles and what made them late.
Q_LOGGING_CATEGORY(programOutputLog, "com.varnow.host.ProgramOutput", QtWarningMsg)

namespace {

constexpr double rate = ProgramDelay::sampleRate;
constexpr uint32_t outputBufferFrames = 480;
constexpr uint32_t outputBufferBytes = outputBufferFrames * 8;
constexpr uint32_t outputBufferCount = 4;
constexpr double minimumDeviceRate = 8000;
constexpr double maximumDeviceRate = 384000;

using ProgramDelay::roundedFrames;
using ProgramDelay::truncatedFrames;

template <typename T> QString shortest(T value) {
    char text[64];
    const auto result = std::to_chars(text, text + sizeof text, value);
    return QString::fromLatin1(text, result.ptr - text);
}

QString key(QString name) {
    return name.remove(QStringLiteral("Default - "))
        .remove(QStringLiteral(" (Built-in)"))
        .toLower();
}

// Where a stream's placed samples go: never past the room the ring has ahead of the
// render, where they would replace the source's own audio not yet aired. What lies beyond
// is dropped, as audio too old for the window is.
struct TimelineSink {
    VRNMediaTimeline *timeline;
    uint32_t source;
    int64_t limit = std::numeric_limits<int64_t>::max();

    // The room as the timeline's delay and render leave it at host time now.
    void bound(double now) noexcept {
        limit = static_cast<int64_t>(std::min<uint64_t>(
            VRNMediaTimelineWriteLimit(timeline, ProgramDelay::roundedFrames(now)),
            std::numeric_limits<int64_t>::max()));
    }

    static void write(void *context, int64_t position, const float *samples, uint32_t count) {
        const auto *sink = static_cast<const TimelineSink *>(context);
        if (position < 0 || position >= sink->limit)
            return;
        const auto room = static_cast<uint64_t>(sink->limit - position);
        VRNMediaTimelineWrite(sink->timeline, sink->source, static_cast<uint64_t>(position),
                              samples, static_cast<uint32_t>(std::min<uint64_t>(count, room)));
    }
};

} // namespace

struct NativeProgramAudio::StartResult {
    std::optional<QString> warning;
    std::optional<QString> error;
};

class NativeProgramAudio::Renderer : public OutputRenderer {
public:
    explicit Renderer(ProgramOutputTiming &timing) : m_timing(timing) {}
    void render(float *interleavedStereo, uint32_t frames,
                const OutputTimestamp *timestamp) noexcept override {
        m_timing.fill(interleavedStereo, frames, timestamp);
    }
    OutputCycleMonitor *cycleMonitor() noexcept override { return &monitor; }

    OutputCycleMonitor monitor;

private:
    ProgramOutputTiming &m_timing;
};

// The microphone tap's state, held by the capture callback only weakly. Made whole on the
// control thread: the capture thread only converts and places into what is here.
struct NativeProgramAudio::Tap {
    Tap(VRNMediaTimeline *timeline, const CaptureFormat &format,
        std::unique_ptr<MicrophonePCMConverter> converter)
        : sink{timeline, 0}, channels(format.channels), inputRate(format.sampleRate),
          converter(std::move(converter)),
          converted(this->converter->outputCapacityFor(MicrophonePCMConverter::maxInputFrames)) {}

    TimelineSink sink;
    uint32_t channels;
    double inputRate;
    std::unique_ptr<MicrophonePCMConverter> converter;
    std::vector<float> converted;
    MicrophoneStreamFollower follower;
    // Converted frames less the input's, in output frames: the resampler's output is
    // aligned with its input, so this says when each converted sample was heard.
    double outputLead = 0;

    void deliver(const float *samples, uint32_t frames, std::optional<double> hostTime) noexcept {
        if (!hostTime || !std::isfinite(*hostTime) || *hostTime < 0)
            return;
        sink.bound(HostClock::now());
        for (uint32_t done = 0; done < frames;) {
            const uint32_t piece = std::min(frames - done, MicrophonePCMConverter::maxInputFrames);
            const uint32_t count = converter->convertInto(
                samples + static_cast<size_t>(done) * channels, piece, channels, converted.data(),
                static_cast<uint32_t>(converted.size()));
            const double stamp = (*hostTime + done / inputRate) * rate + outputLead;
            outputLead += count - piece * rate / inputRate;
            done += piece;
            if (count > 0)
                follower.place(stamp, converted.data(), count, &TimelineSink::write, &sink);
        }
    }
};

NativeProgramAudio::NativeProgramAudio(std::shared_ptr<AudioSystem> audioSystem, QObject *parent)
    : QObject(parent), m_audioSystem(std::move(audioSystem)) {
    m_timeline = VRNMediaTimelineCreate(ProgramDelay::audioCapacityFrames);
    if (!m_timeline)
        throw std::bad_alloc();
    m_timing = std::make_unique<ProgramOutputTiming>(m_timeline);
    m_renderer = std::make_unique<Renderer>(*m_timing);
    m_control = std::make_unique<WorkerThread>(QStringLiteral("com.varnow.host.program-audio"));
    // The output's real-time thread only counts; its late cycles are logged from here.
    auto *lateCycles = new QTimer(this);
    connect(lateCycles, &QTimer::timeout, this, &NativeProgramAudio::logLateCycles);
    lateCycles->start(1000);
}

void NativeProgramAudio::logLateCycles() {
    OutputCycleMonitor &monitor = m_renderer->monitor;
    LateOutputCycle cycle;
    while (monitor.take(cycle)) {
        const auto ms = [](int64_t nanoseconds) { return double(nanoseconds) / 1e6; };
        qCWarning(
            programOutputLog,
            "late cycle at %.3f s (%s): waited %.1f ms and ran %.1f ms of a %.1f ms "
            "cycle, %.1f ms after the previous; ready but not running %.1f ms; page "
            "faults %lld minor and %lld major in it, %lld and %lld before it; "
            "%lld preemptions; %lld frames lost",
            double(cycle.cycleStart) / 1e9, lateCycleCause(cycle), ms(cycle.waited), ms(cycle.busy),
            ms(cycle.cycle), ms(cycle.sincePrevious),
            cycle.runDelay < 0 ? -1.0 : ms(cycle.runDelay),
            static_cast<long long>(cycle.minorFaults), static_cast<long long>(cycle.majorFaults),
            static_cast<long long>(cycle.minorFaultsBefore),
            static_cast<long long>(cycle.majorFaultsBefore),
            static_cast<long long>(cycle.preemptions), static_cast<long long>(cycle.lostFrames));
    }
    if (++m_lateCycleChecks % 60 == 0)
        qCInfo(programOutputLog, "%llu cycles, %llu of them late",
               static_cast<unsigned long long>(monitor.cycles()),
               static_cast<unsigned long long>(monitor.lateCycles()));
    if (const uint64_t unrecorded = monitor.unrecorded(); unrecorded > m_lateCyclesUnlogged) {
        qCWarning(programOutputLog, "%llu more late cycles, not recorded",
                  static_cast<unsigned long long>(unrecorded - m_lateCyclesUnlogged));
        m_lateCyclesUnlogged = unrecorded;
    }
}

// The likeliest reason, from what the thread went through: memory the system had taken back
// (page faults), a processor it did not get (ready but not running, or preempted), or a
// callback that ran long with neither (the machine's processor stolen, or slow work).
const char *NativeProgramAudio::lateCycleCause(const LateOutputCycle &cycle) {
    const int64_t half = cycle.cycle / 2;
    if (cycle.majorFaults + cycle.majorFaultsBefore > 0 ||
        cycle.minorFaults + cycle.minorFaultsBefore >= lateCycleFaults)
        return "page faults";
    if (cycle.runDelay > half || cycle.preemptions > 0)
        return "not scheduled";
    if (cycle.busy > half)
        return "slow callback";
    if (cycle.waited > half || cycle.sincePrevious > cycle.cycle + half)
        return "called late";
    return "device dropout";
}

NativeProgramAudio::~NativeProgramAudio() {
    emit releasing();
    // The owner stops first; this only guards against an output still rendering.
    m_control->runAndWait([this] { stopIO(true); });
    m_control.reset();
    VRNMediaTimelineDestroy(m_timeline);
}

QCoro::Task<std::optional<QString>> NativeProgramAudio::start(std::optional<QString> microphone,
                                                              bool allowBufferOnly) {
    QFuture<StartResult> future = m_control->run([this, microphone, allowBufferOnly] {
        return startOnControl(microphone, allowBufferOnly);
    });
    const StartResult result = co_await future;
    if (result.error)
        throw CameraError(*result.error);
    co_return result.warning;
}

QCoro::Task<void> NativeProgramAudio::stop() {
    QFuture<bool> future = m_control->run([this] {
        stopIO(true);
        m_state.store(State::stopped, std::memory_order_relaxed);
        return true;
    });
    co_await future;
}

QCoro::Task<void> NativeProgramAudio::pauseOutput() {
    QFuture<bool> future = m_control->run([this] {
        if (m_queue) {
            stopOutput();
            m_state.store(State::bufferOnly, std::memory_order_relaxed);
        }
        return true;
    });
    co_await future;
}

NativeProgramAudio::StartResult
NativeProgramAudio::startOnControl(std::optional<QString> microphone, bool allowBufferOnly) {
    const State previous = m_state.load(std::memory_order_relaxed);
    // Only a start from stopped begins a new program; a buffer-only program keeps its audio.
    if (previous == State::stopped)
        VRNMediaTimelineClear(m_timeline);
    try {
        if (microphone) {
            if (!(m_engine && m_microphoneName == *microphone))
                startMicrophone(*microphone);
        } else {
            stopMicrophone();
        }
    } catch (const std::exception &error) {
        stopIO(true);
        m_state.store(State::stopped, std::memory_order_relaxed);
        return {std::nullopt, errorText(error)};
    }
    if (m_queue || !m_outputEnabled.load()) {
        m_state.store(State::running, std::memory_order_relaxed);
        return {};
    }
    try {
        startOutput();
        m_state.store(State::running, std::memory_order_relaxed);
        return {};
    } catch (const std::exception &error) {
        const bool bufferOnly = !microphone && allowBufferOnly;
        stopIO(!(bufferOnly && previous == State::bufferOnly));
        m_state.store(bufferOnly ? State::bufferOnly : State::stopped, std::memory_order_relaxed);
        if (bufferOnly)
            return {errorText(error), std::nullopt};
        return {std::nullopt, errorText(error)};
    }
}

QString NativeProgramAudio::errorText(const std::exception &error) {
    if (const auto *userFacing = dynamic_cast<const UserFacingError *>(&error))
        return userFacing->message();
    return QString::fromLocal8Bit(error.what());
}

void NativeProgramAudio::startMicrophone(const QString &name) {
    stopMicrophone();
    const QString deviceId = inputDevice(name);
    std::unique_ptr<MicrophoneCapture> engine = m_audioSystem->createMicrophoneCapture();
    if (!engine)
        throw CameraError(QStringLiteral("The microphone audio unit is unavailable."));
    if (!engine->selectDevice(deviceId))
        throw CameraError(QStringLiteral("Could not select the program microphone."));
    const CaptureFormat format = engine->format();
    const PCMFormat captureFormat{PCMCommonFormat::float32, format.sampleRate,
                                  static_cast<int>(format.channels), true};
    std::unique_ptr<MicrophonePCMConverter> converter;
    // A device's own word for its rate is not trusted: at 1 Hz one buffer would resample
    // to hundreds of megabytes.
    if (format.sampleRate >= minimumDeviceRate && format.sampleRate <= maximumDeviceRate)
        converter = MicrophonePCMConverter::create(captureFormat, rate);
    if (!converter)
        throw CameraError(QStringLiteral("The program microphone format is unsupported."));

    auto tap = std::make_shared<Tap>(m_timeline, format, std::move(converter));
    std::weak_ptr<Tap> weakTap = tap;
    engine->installTap(outputBufferFrames, [weakTap](const float *samples, uint32_t frames,
                                                     std::optional<double> hostTime) {
        if (const std::shared_ptr<Tap> held = weakTap.lock())
            held->deliver(samples, frames, hostTime);
    });
    if (std::optional<QString> error = engine->start()) {
        engine->removeTap();
        throw CameraError(*error);
    }
    if (!engine->isRunning()) {
        engine->removeTap();
        throw CameraError(QStringLiteral("The program microphone did not start."));
    }
    m_engine = std::move(engine);
    m_tap = std::move(tap);
    m_microphoneName = name;
}

QString NativeProgramAudio::inputDevice(const QString &name) {
    const AudioDeviceList list = m_audioSystem->devices();
    if (list.status == AudioDeviceList::Status::sizeUnavailable)
        throw CameraError(QStringLiteral("Could not enumerate microphone devices."));
    if (list.status == AudioDeviceList::Status::listUnavailable)
        throw CameraError(QStringLiteral("Microphone discovery failed."));

    std::vector<const AudioDevice *> candidates;
    for (const AudioDevice &device : list.devices) {
        if (device.inputStreams > 0)
            candidates.push_back(&device);
    }
    if (!name.isEmpty()) {
        const QString wanted = key(name);
        for (const AudioDevice *device : candidates) {
            if (key(device->name) == wanted)
                return device->uniqueId;
        }
        throw CameraError(QStringLiteral("The selected program microphone is unavailable: ") +
                          name);
    }
    if (candidates.empty())
        throw CameraError(QStringLiteral("No microphone is available for program output."));
    for (const AudioDevice *device : candidates) {
        if (!list.defaultInputId.isEmpty() && device->uniqueId == list.defaultInputId)
            return device->uniqueId;
    }
    return candidates.front()->uniqueId;
}

void NativeProgramAudio::startOutput() {
    m_queue = m_audioSystem->createProgramOutput(m_renderer.get());
    if (!m_queue)
        throw CameraError(QStringLiteral("Could not create program audio output."));
    if (!m_queue->selectDevice(QLatin1String(virtualDeviceId)))
        throw CameraError(deviceUnavailableText());
    if (!m_queue->createClock())
        throw CameraError(QStringLiteral("Could not create the program audio clock."));
    m_timing->setClockAvailable(true);
    m_timing->prepare(HostClock::now() + 0.1);
    m_renderer->monitor.restart();
    if (!m_queue->allocateBuffers(outputBufferCount, outputBufferBytes))
        throw CameraError(QStringLiteral("Could not allocate program audio buffers."));
    if (!m_queue->start(m_timing->anchorHostTime()))
        throw CameraError(QStringLiteral("Could not start program audio output."));
}

void NativeProgramAudio::stopMicrophone() {
    if (m_engine) {
        m_engine->stop();
        m_engine->removeTap();
        m_engine.reset();
    }
    m_tap.reset();
    m_microphoneName.clear();
}

void NativeProgramAudio::stopOutput() {
    if (m_queue) {
        m_queue->stop();
        m_timing->setClockAvailable(false);
        m_queue.reset();
    }
}

void NativeProgramAudio::stopIO(bool clearTimeline) {
    stopOutput();
    stopMicrophone();
    if (clearTimeline)
        VRNMediaTimelineClear(m_timeline);
}

void NativeProgramAudio::write(uint32_t source, QByteArrayView data, double time) {
    writePlaced(source, data, time, nullptr, std::nullopt);
}

void NativeProgramAudio::write(uint32_t source, QByteArrayView data, double time,
                               PageStreamFollower &stream, std::optional<int64_t> frame) {
    writePlaced(source, data, time, &stream, frame);
}

void NativeProgramAudio::writePlaced(uint32_t source, QByteArrayView data, double time,
                                     PageStreamFollower *stream, std::optional<int64_t> frame) {
    if (data.size() % 4 != 0)
        return;
    const qsizetype count = data.size() / 4;
    const double now = HostClock::now();
    if (!std::isfinite(time) || time < 0 || count < 1 || count > static_cast<qsizetype>(rate))
        return;
    // A numbered block goes to its stream however late it comes (within an hour, which keeps
    // its frames far from overflowing): its samples are delivered, and the stream places
    // what can still air and counts the rest as held up. Dropped here, the next block's
    // index would read as samples the page lost.
    const bool numbered = stream && frame;
    if (std::fabs(now - time) >= (numbered ? 3600 : 3))
        return;
    const auto stamp = static_cast<int64_t>(roundedFrames(time));
    // The page's bytes carry no alignment promise.
    QVarLengthArray<float, 4800> samples(count);
    std::memcpy(samples.data(), data.data(), static_cast<size_t>(count) * sizeof(float));
    TimelineSink sink{m_timeline, source};
    sink.bound(now);
    if (stream) {
        const int64_t gaps = stream->gapFrames();
        const int64_t shifts = stream->shiftFrames();
        const auto nowFrame = static_cast<int64_t>(roundedFrames(now));
        const int64_t delay = pageDelayFrames(nowFrame);
        stream->setRoom(pageRoomFrames(delay));
        // A stamp comes late, never early: a block stamped after it came (a page whose stamps
        // went on by a hold-up and the samples came all the same) was made by the time it
        // came. Followed to where its stamps say, the stream would land beyond where page
        // audio may, and nothing of it would air.
        const int64_t made = std::min(stamp, nowFrame - static_cast<int64_t>(count));
        stream->place(made, samples.data(), static_cast<uint32_t>(count), &TimelineSink::write,
                      &sink, {frame, nowFrame, sink.limit, nowFrame - pageAirFrames(delay)});
        if (stream->gapFrames() > gaps)
            qCInfo(pageAudioLog,
                   "source %u: the page lost %.1f ms of its audio (its track stalled), left as "
                   "silence at %.3f s",
                   source, static_cast<double>(stream->gapFrames() - gaps) * 1000 / rate,
                   static_cast<double>(stream->lastGapAt()) / rate);
        // Audio held up beyond the room, in one line: how much, how long after its stamps it
        // came, and whether any was dropped. A recording can then tell audio dropped for coming
        // too late from audio dropped although it came in time; a gap the stream moves over
        // drops nothing.
        const auto sayHeldUp = [&](int64_t frames, int64_t came, int64_t at, bool dropped) {
            qCInfo(pageAudioLog,
                   "source %u: the page's audio was held up %.1f ms more than the program "
                   "delay leaves room for (%.1f s; this computer did not run it in time; it came "
                   "%s%.3f s after its stamps; %s), left as silence at %.3f s",
                   source, static_cast<double>(frames) * 1000 / rate,
                   static_cast<double>(stream->room()) / rate, dropped ? "up to " : "",
                   static_cast<double>(came) / rate, dropped ? "dropped" : "none of it dropped",
                   static_cast<double>(at) / rate);
        };
        if (stream->shiftFrames() > shifts)
            sayHeldUp(stream->shiftFrames() - shifts, stream->lastShiftCame(),
                      stream->lastShiftAt(), false);
        // Blocks that came after their turn on air, said once the stream is placed again.
        if (const std::optional<PageStreamFollower::LateRun> late = stream->takeLateRun())
            sayHeldUp(late->frames, late->came, late->at, true);
        // The blocks that came silent tell a page that sent silence from audio lost here.
        PlacedBlocks &placed = m_placedBlocks[source];
        ++placed.blocks;
        placed.silent += std::all_of(samples.begin(), samples.end(),
                                     [](float sample) { return sample == 0.0f; });
        // Where a page's stream lies against its stamps, every half minute, to tell a page
        // that loses time from a clock that drifts.
        double &logged = m_placingLoggedAt[source];
        if (now - logged >= 30) {
            logged = now;
            qCInfo(pageAudioLog,
                   "source %u: placed %.1f ms later than its stamps (of which %.1f ms glided "
                   "over; room %.1f s), its clock %+.4f %% against the host's, read %+.4f %% "
                   "faster; %d blocks came since, %d of them silent",
                   source, stream->lastError() * 1000 / rate + stream->glide() * 1000 / rate,
                   stream->glide() * 1000 / rate, static_cast<double>(stream->room()) / rate,
                   (stream->rate() - 1) * 100, (stream->step() - 1) * 100, placed.blocks,
                   placed.silent);
            placed = {};
        }
    } else {
        TimelineSink::write(&sink, stamp, samples.data(), static_cast<uint32_t>(count));
    }
}

QVector<float> NativeProgramAudio::recognitionSamples(uint32_t source, double start,
                                                      double duration) const {
    const double count = std::trunc(duration * rate);
    if (!(start >= 0) || std::isinf(start) || !(count >= 1) ||
        count > ProgramDelay::audioCapacityFrames)
        return {};
    QVector<float> samples(static_cast<qsizetype>(count), 0.0f);
    VRNMediaTimelineReadSource(m_timeline, source, roundedFrames(start), samples.data(),
                               static_cast<uint32_t>(count));
    return samples;
}

double NativeProgramAudio::arrivedUntil(uint32_t source) const {
    return static_cast<double>(VRNMediaTimelineSourceWriteEnd(m_timeline, source)) / rate;
}

// The program delay page audio is placed by: the shorter one while a change is scheduled.
int64_t NativeProgramAudio::pageDelayFrames(int64_t now) {
    if (m_scheduledDelay && now >= m_scheduledDelay->at) {
        m_delayFrames = m_scheduledDelay->frames;
        m_scheduledDelay.reset();
    }
    int64_t delay = m_delayFrames;
    if (m_scheduledDelay)
        delay = std::min(delay, m_scheduledDelay->frames);
    return delay;
}

namespace {
// A block comes well within a second of its stamp.
constexpr int64_t arrivalFrames = static_cast<int64_t>(rate);
} // namespace

// How far before now page audio still airs: the delay, within the window the timeline takes
// page audio in (3 s), and never less than a block's arrival.
int64_t NativeProgramAudio::pageAirFrames(int64_t delay) {
    return std::clamp(delay, arrivalFrames, PageStreamFollower::windowFrames);
}

// Page audio placed this much inside the delay still airs, with a block's arrival to spare.
int64_t NativeProgramAudio::pageRoomFrames(int64_t delay) {
    return std::min(delay, PageStreamFollower::windowFrames) - arrivalFrames;
}

void NativeProgramAudio::setDelay(double seconds, double startingAt) {
    m_delayFrames = truncatedFrames<uint32_t>(seconds);
    m_scheduledDelay.reset();
    VRNMediaTimelineSetDelay(m_timeline, truncatedFrames<uint32_t>(seconds),
                             truncatedFrames<uint64_t>(startingAt));
}

void NativeProgramAudio::scheduleDelay(double seconds, double at) {
    m_scheduledDelay = ScheduledDelay{static_cast<int64_t>(roundedFrames(at)),
                                      static_cast<int64_t>(truncatedFrames<uint32_t>(seconds))};
    VRNMediaTimelineScheduleDelay(m_timeline, roundedFrames(at),
                                  truncatedFrames<uint32_t>(seconds));
}

void NativeProgramAudio::setCountdown(double start, double seconds) {
    VRNMediaTimelineSetCountdown(m_timeline, truncatedFrames<uint64_t>(start < 0 ? 0 : start),
                                 truncatedFrames<uint32_t>(seconds));
}

QString NativeProgramAudio::diagnostic() const {
    const auto seconds = [](uint64_t position) { return static_cast<double>(position) / rate; };
    return QStringLiteral("now=") + shortest(HostClock::now()) + QStringLiteral(" mic=") +
           shortest(seconds(VRNMediaTimelineLastWrite(m_timeline, 0))) +
           QStringLiteral(" system=") +
           shortest(seconds(VRNMediaTimelineLastWrite(m_timeline, 1))) + QStringLiteral(" read=") +
           shortest(seconds(VRNMediaTimelineLastRender(m_timeline))) + QStringLiteral(" micRMS=") +
           shortest(VRNMediaTimelineSourceLevel(m_timeline, 0)) + QStringLiteral(" sysRMS=") +
           shortest(VRNMediaTimelineSourceLevel(m_timeline, 1)) + QStringLiteral(" matches=") +
           QString::number(VRNMediaTimelineMatches(m_timeline)) + QStringLiteral(" renders=") +
           QString::number(VRNMediaTimelineRenderCount(m_timeline)) + QStringLiteral(" level=") +
           shortest(static_cast<double>(VRNMediaTimelineLevel(m_timeline)));
}
