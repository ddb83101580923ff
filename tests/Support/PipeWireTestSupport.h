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
#include <gtest/gtest.h>
#include <mutex>
#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>
#include <string>
#include <vector>

namespace media_test {

// Records a node as mono 48 kHz float with the host time of every buffer's first frame;
// a sink is recorded from its monitor when sink is set.
class PipeWireRecorder {
public:
    explicit PipeWireRecorder(const char *target, bool sink = false) {
        pw_init(nullptr, nullptr);
        m_loop = pw_thread_loop_new("test-recorder", nullptr);
        pw_thread_loop_start(m_loop);
        pw_thread_loop_lock(m_loop);
        pw_properties *props = pw_properties_new(
            PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_TARGET_OBJECT,
            target, PW_KEY_APP_NAME, "Broadcaster", PW_KEY_NODE_LATENCY, "256/48000",
            PW_KEY_STREAM_CAPTURE_SINK, sink ? "true" : "false", nullptr);
        static const pw_stream_events events = [] {
            pw_stream_events e{};
            e.version = PW_VERSION_STREAM_EVENTS;
            e.process = [](void *data) { static_cast<PipeWireRecorder *>(data)->process(); };
            return e;
        }();
        m_stream = pw_stream_new_simple(pw_thread_loop_get_loop(m_loop), "Broadcaster capture",
                                        props, &events, this);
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
        pw_stream_connect(
            m_stream, PW_DIRECTION_INPUT, PW_ID_ANY,
            static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS),
            params, 1);
        pw_thread_loop_unlock(m_loop);
    }
    ~PipeWireRecorder() {
        pw_thread_loop_lock(m_loop);
        pw_stream_destroy(m_stream);
        pw_thread_loop_unlock(m_loop);
        pw_thread_loop_stop(m_loop);
        pw_thread_loop_destroy(m_loop);
    }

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
        std::lock_guard lock(m_mutex);
        std::vector<float> result;
        for (const Block &block : m_blocks) {
            for (size_t i = 0; i < block.samples.size(); ++i) {
                const double t = block.hostTime + static_cast<double>(i) / 48000;
                if (t >= start && t < start + seconds)
                    result.push_back(block.samples[i]);
            }
        }
        return result;
    }

    // The first host time at or after `from` where a 10 ms window is louder than `level`.
    double onset(double from, double until, double level) {
        for (double t = from; t < until; t += 0.005) {
            if (rms(t, 0.01) > level)
                return t;
        }
        return -1;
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

    void process() {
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

    pw_thread_loop *m_loop = nullptr;
    pw_stream *m_stream = nullptr;
    std::mutex m_mutex;
    std::vector<Block> m_blocks;
};

// Waits while the main thread's events keep running.
inline void pause(double seconds) {
    const double until = HostClock::monotonicNow() + seconds;
    while (HostClock::monotonicNow() < until) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(5);
    }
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
