#pragma once
// PipeWire helpers for the media tests (run inside scripts/media-stack).
#include "Platform/Clock/HostClock.h"
#include "Services/VirtualAudioInstaller.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <algorithm>
#include <cmath>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <numbers>
#include <pipewire/pipewire.h>
#include <pthread.h>
#include <sched.h>
#include <spa/param/audio/format-utils.h>
#include <string>
#include <vector>

namespace media_test {

// The amplitude of one frequency in mono 48 kHz samples (Goertzel).
inline double toneAmplitude(const float *samples, size_t count, double frequency) {
    if (count == 0)
        return 0;
    const double w = 2 * std::numbers::pi * frequency / 48000;
    double s1 = 0, s2 = 0;
    for (size_t i = 0; i < count; ++i) {
        const double s0 = samples[i] + 2 * std::cos(w) * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    const double power = s1 * s1 + s2 * s2 - 2 * std::cos(w) * s1 * s2;
    return 2 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(count);
}

inline double toneAmplitude(const std::vector<float> &samples, double frequency) {
    return toneAmplitude(samples.data(), samples.size(), frequency);
}

// The index of the first 20 ms window of mono 48 kHz samples in which the tone is stronger
// than `level`; -1 when it never is.
inline std::ptrdiff_t toneOnsetIndex(const float *samples, size_t count, double frequency,
                                     double level) {
    constexpr size_t window = 960, step = 120;
    for (size_t i = 0; i + window <= count; i += step) {
        if (toneAmplitude(samples + i, window, frequency) > level)
            return static_cast<std::ptrdiff_t>(i);
    }
    return -1;
}

// Runs of exact silence in mono samples as [first, end) pairs: those of whole cycles of a
// device (`cycle` samples) are the cycles it lost on its own, where nothing was played.
inline std::vector<std::pair<size_t, size_t>> silentRuns(const std::vector<float> &samples,
                                                         size_t cycle) {
    std::vector<std::pair<size_t, size_t>> runs;
    size_t first = 0;
    for (size_t i = 0; i <= samples.size(); ++i) {
        if (i < samples.size() && samples[i] == 0.0f)
            continue;
        if (i - first >= cycle && (i - first) % cycle == 0)
            runs.emplace_back(first, i);
        first = i + 1;
    }
    return runs;
}

// How a steady tone holds up in mono 48 kHz samples. The samples are cut into windows of
// whole cycles of the tone, each fitted with it (amplitude and phase). A gap or a jump
// shows as a sample far from the fit, or as a phase that steps away from the one before.
// Windows that touch an `ignored` range are left out; the phase is compared across them.
struct ToneContinuity {
    size_t windows = 0;         // windows judged
    double amplitude = 0;       // the tone's median amplitude
    double worstResidual = 0;   // the largest distance of a sample from the fit, / amplitude
    double worstPhaseStep = 0;  // radians, against the usual step (a tone a little off pitch)
    size_t broken = 0;          // windows with a residual or phase step beyond the limits
    std::vector<double> breaks; // seconds from the start of each broken window
};

inline ToneContinuity toneContinuity(const std::vector<float> &samples, double frequency,
                                     size_t window,
                                     const std::vector<std::pair<size_t, size_t>> &ignored = {},
                                     double residualLimit = 0.2, double phaseLimit = 0.2) {
    const double w = 2 * std::numbers::pi * frequency / 48000;
    const auto wrapped = [](double a) { return std::remainder(a, 2 * std::numbers::pi); };
    struct Fit {
        size_t index;
        double amplitude, phase, residual;
    };
    std::vector<Fit> fits;
    for (size_t start = 0, k = 0; start + window <= samples.size(); start += window, ++k) {
        const bool skip = std::any_of(ignored.begin(), ignored.end(), [&](const auto &run) {
            return run.first < start + window && run.second > start;
        });
        if (skip)
            continue;
        double in = 0, quadrature = 0;
        for (size_t n = start; n < start + window; ++n) {
            in += samples[n] * std::cos(w * double(n));
            quadrature += samples[n] * std::sin(w * double(n));
        }
        const double amplitude = 2 * std::hypot(in, quadrature) / double(window);
        const double phase = std::atan2(-quadrature, in);
        double residual = 0;
        for (size_t n = start; n < start + window; ++n)
            residual = std::max(
                residual, std::fabs(samples[n] - amplitude * std::cos(w * double(n) + phase)));
        fits.push_back({k, amplitude, phase, residual});
    }
    ToneContinuity result;
    result.windows = fits.size();
    if (fits.size() < 2)
        return result;
    const auto median = [](std::vector<double> values) {
        std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
        return values[values.size() / 2];
    };
    std::vector<double> amplitudes, steps;
    for (size_t i = 0; i < fits.size(); ++i) {
        amplitudes.push_back(fits[i].amplitude);
        if (i > 0 && fits[i].index == fits[i - 1].index + 1)
            steps.push_back(wrapped(fits[i].phase - fits[i - 1].phase));
    }
    result.amplitude = median(amplitudes);
    const double usualStep = steps.empty() ? 0 : median(steps);
    for (size_t i = 0; i < fits.size(); ++i) {
        const double residual = fits[i].residual / result.amplitude;
        const double step =
            i == 0 ? 0
                   : std::fabs(wrapped(fits[i].phase - fits[i - 1].phase -
                                       usualStep * double(fits[i].index - fits[i - 1].index)));
        result.worstResidual = std::max(result.worstResidual, residual);
        result.worstPhaseStep = std::max(result.worstPhaseStep, step);
        if (residual > residualLimit || step > phaseLimit) {
            ++result.broken;
            result.breaks.push_back(double(fits[i].index * window) / 48000);
        }
    }
    return result;
}

// A mono 48 kHz float stream with a thread loop of its own. A subclass opens it last in its
// constructor and closes it first in its destructor: `process` runs on the loop's thread
// (on the graph's real-time thread where the subclass asks for that).
class MonoTestStream {
public:
    MonoTestStream(const MonoTestStream &) = delete;
    MonoTestStream &operator=(const MonoTestStream &) = delete;

protected:
    MonoTestStream() = default;
    virtual ~MonoTestStream() { close(); }
    virtual void process() = 0;

    void open(const char *name, pw_properties *props, pw_direction direction,
              pw_stream_flags flags) {
        pw_init(nullptr, nullptr);
        m_loop = pw_thread_loop_new(name, nullptr);
        pw_thread_loop_start(m_loop);
        pw_thread_loop_lock(m_loop);
        static const pw_stream_events events = [] {
            pw_stream_events e{};
            e.version = PW_VERSION_STREAM_EVENTS;
            e.process = [](void *data) { static_cast<MonoTestStream *>(data)->process(); };
            return e;
        }();
        m_stream =
            pw_stream_new_simple(pw_thread_loop_get_loop(m_loop), name, props, &events, this);
        uint8_t buffer[512];
        spa_pod_builder builder{};
        spa_pod_builder_init(&builder, buffer, sizeof buffer);
        spa_audio_info_raw info{};
        info.format = SPA_AUDIO_FORMAT_F32;
        info.rate = 48000;
        info.channels = 1;
        info.position[0] = SPA_AUDIO_CHANNEL_MONO;
        const spa_pod *params[1] = {
            spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
        pw_stream_connect(m_stream, direction, PW_ID_ANY, flags, params, 1);
        pw_thread_loop_unlock(m_loop);
    }
    void close() {
        if (!m_loop)
            return;
        pw_thread_loop_lock(m_loop);
        pw_stream_destroy(m_stream);
        pw_thread_loop_unlock(m_loop);
        pw_thread_loop_stop(m_loop);
        pw_thread_loop_destroy(m_loop);
        m_loop = nullptr;
    }

    pw_thread_loop *m_loop = nullptr;
    pw_stream *m_stream = nullptr;
};

// Records a node as mono 48 kHz float with the host time of every buffer's first frame;
// a sink is recorded from its monitor when sink is set; no target records the default input,
// as an application that names no device does.
class PipeWireRecorder final : public MonoTestStream {
public:
    explicit PipeWireRecorder(const char *target, bool sink = false) {
        pw_properties *props =
            pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture",
                              PW_KEY_APP_NAME, "Broadcaster", PW_KEY_NODE_LATENCY, "256/48000",
                              PW_KEY_STREAM_CAPTURE_SINK, sink ? "true" : "false", nullptr);
        if (target)
            pw_properties_set(props, PW_KEY_TARGET_OBJECT, target);
        // Recorded in the graph's own cycle, on the real-time thread, as a broadcaster's
        // capture is: a recorder left at normal priority misses buffers on a busy machine,
        // and one read late would stamp them by a later cycle.
        open("Broadcaster capture", props, PW_DIRECTION_INPUT,
             static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                          PW_STREAM_FLAG_RT_PROCESS));
    }
    ~PipeWireRecorder() override { close(); }

    // RMS of the recording over [start, start + seconds) in host time; -1 when not recorded.
    double rms(double start, double seconds) {
        std::lock_guard lock(m_mutex);
        double sum = 0;
        int count = 0;
        for (const Block &block : m_blocks) {
            for (size_t i = 0; i < block.samples.size(); ++i) {
                const double t = block.hostTime + static_cast<double>(i) / 48000;
                if (t >= start && t < start + seconds) {
                    sum += block.samples[i] * block.samples[i];
                    ++count;
                }
            }
        }
        return count > seconds * 48000 * 0.9 ? std::sqrt(sum / count) : -1;
    }

    // The recorded samples over [start, start + seconds) in host time.
    std::vector<float> samples(double start, double seconds) {
        return collect(start, seconds, false);
    }

    // The same, with silence where this recorder missed buffers (it was not run in time),
    // so that every sample stays at its own time.
    std::vector<float> timeline(double start, double seconds) {
        return collect(start, seconds, true);
    }

    // The host time where a tone first sounds louder than `level` over [start, start +
    // seconds), by 20 ms windows; -1 when it never does. Gaps in the recording are skipped.
    double toneOnset(double start, double seconds, double frequency, double level) {
        std::vector<float> samples;
        std::vector<double> times;
        {
            std::lock_guard lock(m_mutex);
            for (const Block &block : m_blocks) {
                for (size_t i = 0; i < block.samples.size(); ++i) {
                    const double t = block.hostTime + static_cast<double>(i) / 48000;
                    if (t >= start && t < start + seconds) {
                        samples.push_back(block.samples[i]);
                        times.push_back(t);
                    }
                }
            }
        }
        const std::ptrdiff_t at = toneOnsetIndex(samples.data(), samples.size(), frequency, level);
        return at < 0 ? -1 : times[static_cast<size_t>(at)];
    }

    // The first host time at or after `from` where a 10 ms window is louder than `level`.
    double onset(double from, double until, double level) {
        for (double t = from; t < until; t += 0.005) {
            if (rms(t, 0.01) > level)
                return t;
        }
        return -1;
    }

    // The host time where the last buffer recorded ends; -1 before the first.
    double recordedUntil() {
        std::lock_guard lock(m_mutex);
        if (m_blocks.empty())
            return -1;
        return m_blocks.back().hostTime +
               static_cast<double>(m_blocks.back().samples.size()) / 48000;
    }

    std::string describe() {
        std::lock_guard lock(m_mutex);
        if (m_blocks.empty())
            return "no blocks";
        float peak = 0;
        size_t total = 0;
        for (const Block &b : m_blocks) {
            total += b.samples.size();
            for (float s : b.samples)
                peak = std::max(peak, std::fabs(s));
        }
        std::string loud;
        for (const Block &b : m_blocks) {
            float p = 0;
            for (float s : b.samples)
                p = std::max(p, std::fabs(s));
            if (p > 0.1f)
                loud += std::to_string(b.hostTime) + " ";
        }
        return loud + "blocks " + std::to_string(m_blocks.size()) + " frames " +
               std::to_string(total) + " first " + std::to_string(m_blocks.front().hostTime) +
               " last " + std::to_string(m_blocks.back().hostTime) + " now " +
               std::to_string(HostClock::now()) + " peak " + std::to_string(peak);
    }

private:
    struct Block {
        double hostTime;
        std::vector<float> samples;
    };

    std::vector<float> collect(double start, double seconds, bool fillMissed) {
        std::lock_guard lock(m_mutex);
        std::vector<float> result;
        double expected = -1;
        for (const Block &block : m_blocks) {
            const double duration = static_cast<double>(block.samples.size()) / 48000;
            if (block.hostTime + duration <= start || block.hostTime >= start + seconds)
                continue;
            if (fillMissed && expected >= start && block.hostTime - expected > duration / 2)
                result.resize(result.size() + static_cast<size_t>(std::lround(
                                                  (block.hostTime - expected) * 48000)));
            for (size_t i = 0; i < block.samples.size(); ++i) {
                const double t = block.hostTime + static_cast<double>(i) / 48000;
                if (t >= start && t < start + seconds)
                    result.push_back(block.samples[i]);
            }
            expected = block.hostTime + duration;
        }
        return result;
    }

    void process() override {
        if (!m_realTime) {
            // The graph's own clients run at this priority (where the system allows it).
            sched_param param{};
            param.sched_priority = 88;
            pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
            m_realTime = true;
        }
        pw_buffer *buffer = pw_stream_dequeue_buffer(m_stream);
        if (!buffer)
            return;
        spa_data &data = buffer->buffer->datas[0];
        pw_time time{};
        pw_stream_get_time_n(m_stream, &time, sizeof time);
        if (data.data && data.chunk && time.now > 0) {
            const uint32_t frames = data.chunk->size / sizeof(float);
            const auto *samples =
                static_cast<const float *>(SPA_PTROFF(data.data, data.chunk->offset, void));
            std::lock_guard lock(m_mutex);
            m_blocks.push_back(
                {static_cast<double>(time.now) / 1e9 - static_cast<double>(frames) / 48000,
                 std::vector<float>(samples, samples + frames)});
        }
        pw_stream_queue_buffer(m_stream, buffer);
    }

    std::mutex m_mutex;
    std::vector<Block> m_blocks;
    bool m_realTime = false;
};

// A mono stream that plays a sine tone for as long as it lives.
class PipeWireToneStream : public MonoTestStream {
protected:
    PipeWireToneStream(double frequency, double amplitude)
        : m_step(2 * std::numbers::pi * frequency / 48000), m_amplitude(amplitude) {}

private:
    void process() override {
        pw_buffer *buffer = pw_stream_dequeue_buffer(m_stream);
        if (!buffer)
            return;
        spa_data &data = buffer->buffer->datas[0];
        if (data.data) {
            uint32_t frames = data.maxsize / sizeof(float);
            if (buffer->requested > 0)
                frames = std::min<uint32_t>(frames, static_cast<uint32_t>(buffer->requested));
            auto *out = static_cast<float *>(data.data);
            for (uint32_t i = 0; i < frames; ++i, m_phase += m_step)
                out[i] = static_cast<float>(m_amplitude * std::sin(m_phase));
            data.chunk->offset = 0;
            data.chunk->stride = sizeof(float);
            data.chunk->size = frames * sizeof(float);
        }
        pw_stream_queue_buffer(m_stream, buffer);
    }

    double m_step;
    double m_amplitude;
    double m_phase = 0;
};

// A microphone for the page: a source node, with no session priority, playing a sine tone
// for as long as it lives.
class PipeWireToneSource final : public PipeWireToneStream {
public:
    PipeWireToneSource(const char *nodeName, const char *description, double frequency,
                       double amplitude = 0.5)
        : PipeWireToneStream(frequency, amplitude) {
        // Never suspended for being idle: WirePlumber 0.4 can crash when a suspended node
        // goes away. Unlike a sound card it drives nothing itself: it asks to be scheduled by
        // a driver and to run always, or a default source that its readers leave and rejoin
        // can sit in a group no driver runs and give them silence.
        open(nodeName,
             pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CLASS, "Audio/Source",
                               PW_KEY_NODE_NAME, nodeName, PW_KEY_NODE_DESCRIPTION, description,
                               PW_KEY_NODE_LATENCY, "256/48000", "session.suspend-timeout-seconds",
                               "0", PW_KEY_NODE_WANT_DRIVER, "true", PW_KEY_NODE_ALWAYS_PROCESS,
                               "true", nullptr),
             PW_DIRECTION_OUTPUT,
             static_cast<pw_stream_flags>(PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS));
    }
    ~PipeWireToneSource() override { close(); }
};

// Plays a sine tone into a node: a sink, or a virtual source through its inputs.
class PipeWireTonePlayer final : public PipeWireToneStream {
public:
    PipeWireTonePlayer(const char *target, double frequency, double amplitude = 0.5)
        : PipeWireToneStream(frequency, amplitude) {
        open("Tone player",
             pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Playback",
                               PW_KEY_TARGET_OBJECT, target, PW_KEY_NODE_LATENCY, "256/48000",
                               nullptr),
             PW_DIRECTION_OUTPUT,
             static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                          PW_STREAM_FLAG_RT_PROCESS));
    }
    ~PipeWireTonePlayer() override { close(); }
};

// Waits while the main thread's events keep running.
inline void pause(double seconds) {
    const double until = HostClock::monotonicNow() + seconds;
    while (HostClock::monotonicNow() < until) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(5);
    }
}

// Waits for a state while the main thread's events keep running; false when `seconds` passed
// without it. The limit only ends a broken run: a busy machine may take long.
inline bool waitUntil(const std::function<bool()> &done, double seconds = 60) {
    const double until = HostClock::monotonicNow() + seconds;
    while (!done()) {
        if (HostClock::monotonicNow() >= until)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(5);
    }
    return true;
}

// Sends the installer's temporary copies and configuration into `folder`, not the user's.
inline bool redirectInstallerFolders(const QString &folder) {
    if (!QDir(folder).mkpath(QStringLiteral("tmp")))
        return false;
    qputenv("TMPDIR", QFile::encodeName(folder + QStringLiteral("/tmp")));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(folder + QStringLiteral("/config")));
    return true;
}

// Installs the virtual audio device unless it is already there; true when it is.
inline bool ensureVirtualDevice() {
    if (!VirtualAudioInstaller::isRegistered())
        VirtualAudioInstaller::open();
    return VirtualAudioInstaller::isRegistered();
}

// Tests that play into the virtual audio device, installed once for the suite into a
// folder of its own.
class VirtualDeviceTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(s_temp.isValid());
        ASSERT_TRUE(redirectInstallerFolders(s_temp.path()));
        ASSERT_TRUE(ensureVirtualDevice());
    }
    inline static QTemporaryDir s_temp;
};

} // namespace media_test
