// The program engine on a real PipeWire (run inside scripts/media-stack): callers' audio
// goes on air through "Varnow Audio Mix" after the delay, the dump button silences what
// was not yet aired, and the alert sound plays on the default output.
#include "Models/ProgramMediaEngine.h"
#include "Platform/Audio/AlertSoundPipeWire.h"
#include "Platform/Audio/PipeWireAudioSystem.h"
#include "Platform/Clock/HostClock.h"
#include "Platform/Settings/UserDefaults.h"
#include "Services/NativeProgramAudio.h"
#include "Services/VirtualAudioInstaller.h"

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>
#include <QThread>
#include <cmath>
#include <gtest/gtest.h>
#include <mutex>
#include <numbers>
#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>

namespace {

// Records a node as mono 48 kHz float, each buffer stamped with its host time.
class Recorder {
public:
    explicit Recorder(const char *target) {
        pw_init(nullptr, nullptr);
        m_loop = pw_thread_loop_new("engine-test-recorder", nullptr);
        pw_thread_loop_start(m_loop);
        pw_thread_loop_lock(m_loop);
        static const pw_stream_events events = [] {
            pw_stream_events e{};
            e.version = PW_VERSION_STREAM_EVENTS;
            e.process = [](void *data) { static_cast<Recorder *>(data)->process(); };
            return e;
        }();
        m_stream = pw_stream_new_simple(
            pw_thread_loop_get_loop(m_loop), "Broadcaster capture",
            pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture",
                              PW_KEY_TARGET_OBJECT, target, PW_KEY_NODE_LATENCY, "256/48000",
                              nullptr),
            &events, this);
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
    ~Recorder() {
        pw_thread_loop_lock(m_loop);
        pw_stream_destroy(m_stream);
        pw_thread_loop_unlock(m_loop);
        pw_thread_loop_stop(m_loop);
        pw_thread_loop_destroy(m_loop);
    }

    // RMS over [start, start + seconds) in host time; -1 when that stretch was not recorded.
    double rms(double start, double seconds) {
        std::lock_guard lock(m_mutex);
        double sum = 0;
        int count = 0;
        for (const Block &block : m_blocks) {
            for (size_t i = 0; i < block.samples.size(); ++i) {
                const double t = block.hostTime + double(i) / 48000;
                if (t >= start && t < start + seconds) {
                    sum += block.samples[i] * block.samples[i];
                    ++count;
                }
            }
        }
        return count > seconds * 48000 * 0.9 ? std::sqrt(sum / count) : -1;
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
            m_blocks.push_back({double(time.now) / 1e9 - double(frames) / 48000,
                                std::vector<float>(samples, samples + frames)});
        }
        pw_stream_queue_buffer(m_stream, buffer);
    }

    pw_thread_loop *m_loop = nullptr;
    pw_stream *m_stream = nullptr;
    std::mutex m_mutex;
    std::vector<Block> m_blocks;
};

void pause(double seconds) {
    const double until = HostClock::monotonicNow() + seconds;
    while (HostClock::monotonicNow() < until) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(5);
    }
}

QByteArray tone(double frequency, int firstSample, int count) {
    QByteArray bytes(count * int(sizeof(float)), Qt::Uninitialized);
    auto *samples = reinterpret_cast<float *>(bytes.data());
    for (int i = 0; i < count; ++i)
        samples[i] =
            0.5f * float(std::sin(2 * std::numbers::pi * frequency * (firstSample + i) / 48000.0));
    return bytes;
}

class ProgramEnginePipeWireTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        // The device's installer copies land in this test's folders, not the user's.
        ASSERT_TRUE(s_temp.isValid());
        ASSERT_TRUE(QDir(s_temp.path()).mkpath(QStringLiteral("tmp")));
        qputenv("TMPDIR", QFile::encodeName(s_temp.path() + QStringLiteral("/tmp")));
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(s_temp.path() + QStringLiteral("/config")));
        if (!VirtualAudioInstaller::isRegistered())
            VirtualAudioInstaller::open();
        ASSERT_TRUE(VirtualAudioInstaller::isRegistered());
    }
    static QTemporaryDir s_temp;
};
QTemporaryDir ProgramEnginePipeWireTest::s_temp;

} // namespace

TEST_F(ProgramEnginePipeWireTest, CallersGoOnAirAfterTheDelayExceptWhatWasDumped) {
    auto defaults = UserDefaults::inMemory();
    defaults->setNumber("program.delaySeconds", 3);
    defaults->setBoolean("program.beep", false);
    ProgramMediaEngine engine(*defaults, std::make_shared<PipeWireAudioSystem>(), nullptr);

    QCoro::waitFor(engine.startAudio(std::nullopt, false));
    ASSERT_TRUE(engine.audioRunning());
    ASSERT_FALSE(engine.error()) << engine.error()->toStdString();
    Recorder recorder(NativeProgramAudio::virtualDeviceId);
    pause(0.5);

    // One second of a caller at 1 kHz, written as the host-line page does, 10 ms a time.
    const double t0 = HostClock::now();
    for (int block = 0; block < 100; ++block)
        engine.audio().write(2, tone(1000, block * 480, 480), t0 + block * 0.01);
    pause(0.5);
    engine.dump(false, 2); // reaches back past t0: the first half second never airs
    ASSERT_TRUE(engine.lastDump());
    EXPECT_LE(engine.lastDump()->lower, t0);
    EXPECT_EQ(engine.dumpRegions().size(), 1);
    EXPECT_EQ(engine.censorNames({t0, t0 + 1}, true), QStringList{"Callers"});

    pause(0.2);
    EXPECT_GT(engine.inputWaveform().size(), 10);
    const double dumpedAt = engine.lastDump()->upper;
    pause(dumpedAt + 3.25 - HostClock::now());
    EXPECT_GT(engine.level(), 0.2) << "the meter hears the tone on air";
    pause(t0 + 4.3 - HostClock::now());

    EXPECT_LT(recorder.rms(t0 + 3.05, dumpedAt - t0 - 0.1), 0.01) << "dumped";
    EXPECT_GT(recorder.rms(dumpedAt + 3.05, t0 + 0.95 - dumpedAt - 0.1), 0.2) << "aired";

    QCoro::waitFor(engine.stopAudio());
    EXPECT_FALSE(engine.audioRunning());
    EXPECT_TRUE(engine.dumpRegions().isEmpty());
    EXPECT_EQ(engine.level(), 0);
    EXPECT_EQ(engine.audio().state(), NativeProgramAudio::State::stopped);
}

TEST_F(ProgramEnginePipeWireTest, AlertPlaysAsAShortStreamOnTheDefaultOutput) {
    AlertSoundPipeWire alert;
    alert.play();
    pause(0.1);
    EXPECT_TRUE(PipeWireAudioSystem::nodeExists(QStringLiteral("hostvrn-alert")));
    pause(double(alert.samples().size()) / 48000 + 0.6);
    EXPECT_FALSE(PipeWireAudioSystem::nodeExists(QStringLiteral("hostvrn-alert")))
        << "let go once heard";
    alert.play(); // again after release
    pause(0.1);
    EXPECT_TRUE(PipeWireAudioSystem::nodeExists(QStringLiteral("hostvrn-alert")));
}
