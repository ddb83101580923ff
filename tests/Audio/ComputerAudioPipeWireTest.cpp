// Computer audio capture and the preview monitor on a real PipeWire (run inside
// scripts/media-stack). Players are paplay processes talking to the pulse server, as most
// applications do; the default output is WirePlumber's "auto_null" sink.
#include "PipeWireTestSupport.h"
#include "Platform/Audio/PipeWireAudioSystem.h"
#include "Platform/Clock/HostClock.h"
#include "RunTask.h"
#include "Services/NativeProgramAudio.h"
#include "Services/PreviewAudioMonitor.h"
#include "Services/SystemAudioCapture.h"

#include <QDataStream>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <cmath>
#include <csignal>
#include <gtest/gtest.h>
#include <numbers>

namespace {

using media_test::pause;
using media_test::toneAmplitude;

constexpr double rate = 48000;

// A 16-bit mono WAV file of a sine tone.
QString writeTone(const QString &folder, double frequency, double seconds) {
    const QString path = folder + QStringLiteral("/tone-%1.wav").arg(frequency);
    const auto frames = static_cast<uint32_t>(seconds * rate);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return {};
    QDataStream out(&file);
    out.setByteOrder(QDataStream::LittleEndian);
    out.writeRawData("RIFF", 4);
    out << quint32(36 + frames * 2);
    out.writeRawData("WAVEfmt ", 8);
    out << quint32(16) << quint16(1) << quint16(1) << quint32(48000) << quint32(96000) << quint16(2)
        << quint16(16);
    out.writeRawData("data", 4);
    out << quint32(frames * 2);
    for (uint32_t i = 0; i < frames; ++i)
        out << qint16(std::lround(16000 * std::sin(2 * std::numbers::pi * frequency * i / rate)));
    return path;
}

std::vector<float> floats(const QByteArray &bytes) {
    std::vector<float> samples(static_cast<size_t>(bytes.size()) / sizeof(float));
    std::memcpy(samples.data(), bytes.constData(), samples.size() * sizeof(float));
    return samples;
}

// A stream of our own, playing a tone that must never come back through the capture.
class ToneRenderer : public OutputRenderer {
public:
    explicit ToneRenderer(double frequency) : m_step(2 * std::numbers::pi * frequency / rate) {}
    void render(float *out, uint32_t frames, const OutputTimestamp *) noexcept override {
        for (uint32_t i = 0; i < frames; ++i, m_phase += m_step)
            out[2 * i] = out[2 * i + 1] = static_cast<float>(0.5 * std::sin(m_phase));
    }

private:
    double m_step;
    double m_phase = 0;
};

// What the capture's two consumers got since the last clear.
struct Consumers {
    QByteArray pcm;
    QByteArray batches;
    std::vector<double> times;

    SystemAudioCapture::ReceivePCM receiver() {
        return [this](const QByteArray &bytes, double time) {
            std::lock_guard lock(mutex);
            pcm += bytes;
            times.push_back(time);
        };
    }
    SystemAudioCapture::WebViewSend sender() {
        return [this](QString text) -> QCoro::Task<void> {
            batches += QByteArray::fromBase64(text.toLatin1());
            co_return;
        };
    }
    void clear() {
        std::lock_guard lock(mutex);
        pcm.clear();
        batches.clear();
        times.clear();
    }
    // The last `seconds` of the page's audio.
    std::vector<float> lastBatches(double seconds) const {
        const auto bytes = static_cast<qsizetype>(seconds * rate) * 4;
        return floats(batches.right(std::min(bytes, batches.size())));
    }
    std::mutex mutex;
};

class ComputerAudioPipeWireTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(folder.isValid());
        system = std::make_shared<PipeWireAudioSystem>();
    }
    void TearDown() override {
        for (qint64 pid : detached)
            ::kill(static_cast<pid_t>(pid), SIGTERM);
        if (child.state() != QProcess::NotRunning) {
            child.terminate();
            child.waitForFinished(3000);
        }
    }

    // A player that is not our descendant: started through a double fork.
    void playDetached(double frequency, const char *name) {
        qint64 pid = 0;
        ASSERT_TRUE(
            QProcess::startDetached(QStringLiteral("paplay"),
                                    {QStringLiteral("--client-name=%1").arg(QLatin1String(name)),
                                     writeTone(folder.path(), frequency, 20)},
                                    {}, &pid));
        detached.push_back(pid);
    }

    QTemporaryDir folder;
    std::shared_ptr<PipeWireAudioSystem> system;
    std::vector<qint64> detached;
    QProcess child; // stands in for one of the web engine's processes
};

TEST_F(ComputerAudioPipeWireTest, CapturesOtherApplicationsButNeverOurs) {
    ToneRenderer ours(2000);
    auto playback = system->createPlayback(&ours);
    ASSERT_TRUE(playback);
    ASSERT_EQ(playback->start(), std::nullopt);
    child.start(QStringLiteral("paplay"),
                {QStringLiteral("--client-name=Helper"), writeTone(folder.path(), 1000, 20)});
    ASSERT_TRUE(child.waitForStarted());

    SystemAudioCapture capture(system);
    Consumers consumers;
    // Started before the player: its stream is linked when it appears.
    runTask(capture.start(SystemAudioMode::all, {}, consumers.receiver(), consumers.sender()));
    playDetached(440, "Tone Player");
    // The player's stream appears and is linked when the machine gets to it.
    const auto hearsTone = [&] {
        const std::vector<float> last = consumers.lastBatches(0.5);
        return last.size() == 24000 && toneAmplitude(last, 440) > 0.1;
    };
    EXPECT_TRUE(media_test::waitUntil(hearsTone)) << "the player was never heard";

    const std::vector<float> heard = consumers.lastBatches(0.5);
    ASSERT_GT(heard.size(), 20000u);
    // The tone is at 0.49; a loaded machine may drop a few quanta of it.
    EXPECT_GT(toneAmplitude(heard, 440), 0.1);
    EXPECT_LT(toneAmplitude(heard, 1000), 0.01);
    EXPECT_LT(toneAmplitude(heard, 2000), 0.01);
    {
        std::lock_guard lock(consumers.mutex);
        // The page got every buffer in order, but for those still on their way.
        EXPECT_TRUE(consumers.pcm.startsWith(consumers.batches));
        EXPECT_LT(consumers.pcm.size() - consumers.batches.size(), 48000);
        ASSERT_FALSE(consumers.times.empty());
        EXPECT_NEAR(consumers.times.back(), HostClock::now(), 0.5);
        EXPECT_TRUE(std::is_sorted(consumers.times.begin(), consumers.times.end()));
    }

    const QList<HostAudioDevice> apps = runTask(capture.applications());
    QStringList listed;
    for (const HostAudioDevice &app : apps)
        listed.append(app.id + u'=' + app.name);
    // paplay is pacat under another name: its client reports the executable's.
    EXPECT_EQ(listed.join(u',').toStdString(), "pacat=Tone Player");

    // Another application chosen: nothing of the player comes through.
    runTask(capture.stop());
    consumers.clear();
    runTask(capture.start(SystemAudioMode::selected, {"pipewire"}, consumers.receiver(),
                          consumers.sender()));
    // Nothing is captured then, so there is no event to wait for: what should not come
    // through is given a while to.
    pause(0.5);
    EXPECT_LT(toneAmplitude(floats(consumers.batches), 440), 0.01);

    // The player chosen while it plays: linked at once.
    runTask(capture.stop());
    consumers.clear();
    runTask(capture.start(SystemAudioMode::selected, {"pacat"}, consumers.receiver(),
                          consumers.sender()));
    EXPECT_TRUE(media_test::waitUntil(hearsTone)) << "the chosen player was never heard";
    EXPECT_LT(toneAmplitude(consumers.lastBatches(0.5), 1000), 0.01);
    runTask(capture.stop());
    playback->stop();
}

TEST_F(ComputerAudioPipeWireTest, MonitorPlaysTheDelayedProgramOrTheLiveSources) {
    media_test::PipeWireRecorder recorder("auto_null", true);
    NativeProgramAudio audio(system);
    constexpr double delay = 1.0;
    audio.setDelay(delay, 0);
    PreviewAudioMonitor monitor;
    std::vector<float> burst(9600);
    for (size_t i = 0; i < burst.size(); ++i)
        burst[i] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 440 * i / rate));
    const auto writeBurst = [&](double at) {
        for (size_t done = 0; done < burst.size(); done += 4800)
            audio.write(2,
                        QByteArrayView(reinterpret_cast<const char *>(burst.data() + done), 19200),
                        at + static_cast<double>(done) / rate);
    };

    struct Case {
        PreviewAudioMonitor::Mode mode;
        double lag;
    };
    for (const Case c : {Case{PreviewAudioMonitor::Mode::output, delay},
                         Case{PreviewAudioMonitor::Mode::input, 0.1}}) {
        SCOPED_TRACE(PreviewAudioMonitor::rawValue(c.mode).toStdString());
        monitor.select(c.mode, &audio);
        ASSERT_EQ(monitor.error(), QString());
        ASSERT_EQ(monitor.mode(), c.mode);
        pause(0.3);
        const double written = HostClock::now() + 0.2;
        writeBurst(written);
        // Until the recording holds where the burst should have sounded.
        ASSERT_TRUE(media_test::waitUntil([&] {
            return recorder.recordedUntil() >= written + c.lag + 0.45;
        })) << recorder.describe();
        const double heard = recorder.onset(written - 0.05, written + c.lag + 0.4, 0.1);
        EXPECT_NEAR(heard - written, c.lag, 0.04) << recorder.describe();
        monitor.stop();
    }
}

} // namespace
