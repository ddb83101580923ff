// Program audio end to end on a real PipeWire (run inside scripts/media-stack): the virtual
// device is installed, the program plays into it, and a separate recording stream hears it
// as any other application would.
#include "PipeWireTestSupport.h"
#include "Platform/Audio/PipeWireAudioSystem.h"
#include "Platform/Clock/HostClock.h"
#include "Services/CameraError.h"
#include "Services/NativeProgramAudio.h"
#include "Services/VirtualAudioInstaller.h"
#include "StartOutcome.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>

namespace {

const QString deviceId = QStringLiteral("com.varnow.host.virtual-device.v1");

using media_test::pause;
using Recorder = media_test::PipeWireRecorder;

// Removes a lingering node this test created, so later tests in the stack never see it.
void destroyNode(const char *nodeName) {
    struct Search {
        pw_registry *registry;
        const char *name;
        bool done = false;
    };
    pw_main_loop *loop = pw_main_loop_new(nullptr);
    pw_context *context = pw_context_new(pw_main_loop_get_loop(loop), nullptr, 0);
    pw_core *core = pw_context_connect(context, nullptr, 0);
    if (core) {
        Search search{pw_core_get_registry(core, PW_VERSION_REGISTRY, 0), nodeName};
        static const pw_registry_events registryEvents = [] {
            pw_registry_events e{};
            e.version = PW_VERSION_REGISTRY_EVENTS;
            e.global = [](void *data, uint32_t id, uint32_t, const char *type, uint32_t,
                          const spa_dict *props) {
                auto *search = static_cast<Search *>(data);
                const char *name = props ? spa_dict_lookup(props, PW_KEY_NODE_NAME) : nullptr;
                if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0 && name &&
                    std::strcmp(name, search->name) == 0)
                    pw_registry_destroy(search->registry, id);
            };
            return e;
        }();
        static const pw_core_events coreEvents = [] {
            pw_core_events e{};
            e.version = PW_VERSION_CORE_EVENTS;
            e.done = [](void *data, uint32_t, int) { static_cast<Search *>(data)->done = true; };
            return e;
        }();
        spa_hook registryListener{}, coreListener{};
        pw_registry_add_listener(search.registry, &registryListener, &registryEvents, &search);
        pw_core_add_listener(core, &coreListener, &coreEvents, &search);
        pw_core_sync(core, PW_ID_CORE, 0);
        while (!search.done)
            pw_loop_iterate(pw_main_loop_get_loop(loop), 100);
        search.done = false;
        pw_core_sync(core, PW_ID_CORE, 0);
        while (!search.done)
            pw_loop_iterate(pw_main_loop_get_loop(loop), 100);
        spa_hook_remove(&registryListener);
        spa_hook_remove(&coreListener);
        pw_proxy_destroy(reinterpret_cast<pw_proxy *>(search.registry));
        pw_core_disconnect(core);
    }
    pw_context_destroy(context);
    pw_main_loop_destroy(loop);
}

QStringList installFolders() {
    return QDir(QDir::tempPath())
        .entryList({QStringLiteral("hostvrn-install-*")}, QDir::Dirs | QDir::NoDotAndDotDot);
}

class ProgramAudioPipeWireTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(s_temp.isValid());
        ASSERT_TRUE(media_test::redirectInstallerFolders(s_temp.path()));
    }
    static void ensureInstalled() { ASSERT_TRUE(media_test::ensureVirtualDevice()); }
    StartOutcome start(NativeProgramAudio &audio, std::optional<QString> microphone,
                       bool allowBufferOnly = false) {
        return QCoro::waitFor(startTask(audio, std::move(microphone), allowBufferOnly));
    }

    static QTemporaryDir s_temp;
};
QTemporaryDir ProgramAudioPipeWireTest::s_temp;

TEST_F(ProgramAudioPipeWireTest, InstallerCreatesTheDeviceAtOnceAndLeavesNoTemporaryFolder) {
    // Before: program audio cannot open its output, and says why.
    if (!VirtualAudioInstaller::isRegistered()) {
        NativeProgramAudio audio(std::make_shared<PipeWireAudioSystem>());
        EXPECT_EQ(
            start(audio, std::nullopt, true).warning,
            QStringLiteral("Varnow Audio Mix is unavailable. Install or enable the audio device."));
        QCoro::waitFor(audio.stop());
    }

    const QStringList before = installFolders();
    VirtualAudioInstaller::open();
    EXPECT_TRUE(VirtualAudioInstaller::isRegistered());
    VirtualAudioInstaller::open();
    EXPECT_EQ(installFolders(), before);
    // Installed where PipeWire reads it at its next start.
    QFile installed(s_temp.path() +
                    QStringLiteral("/config/pipewire/pipewire.conf.d/Varnow Audio Mix.conf"));
    ASSERT_TRUE(installed.open(QIODevice::ReadOnly));
    EXPECT_TRUE(installed.readAll().contains("node.description        = \"Varnow Audio Mix\""));
}

TEST_F(ProgramAudioPipeWireTest, InstallerWithoutPackageCreatesNoFolder) {
    VirtualAudioInstaller::setPackagePathForTesting(QStringLiteral("/nonexistent/Varnow.conf"));
    const QStringList before = installFolders();
    try {
        VirtualAudioInstaller::open();
        ADD_FAILURE() << "no error";
    } catch (const VirtualAudioInstaller::InstallerError &error) {
        EXPECT_EQ(error.kind(), VirtualAudioInstaller::InstallerError::Kind::missingPackage);
        EXPECT_EQ(error.message(),
                  QStringLiteral("The audio device installer is missing from this build."));
    }
    VirtualAudioInstaller::setPackagePathForTesting({});
    EXPECT_EQ(installFolders(), before);
}

TEST_F(ProgramAudioPipeWireTest, DeviceListHasTheTestMicrophoneButTheMicrophoneIsNeverTheDevice) {
    ensureInstalled();
    // The node goes idle when the program stops and is removed right after. WirePlumber 0.4
    // suspends a node 5 s after it went idle, forgets to cancel that when the node is removed
    // first, and crashes when the 5 s are up: the links it made vanish with it and later tests
    // in the stack find nobody linking their streams. This node is never suspended for being
    // idle, so its removal leaves nothing pending.
    ASSERT_TRUE(PipeWireAudioSystem::createObjectFromFragment(R"(
        context.objects = [ { factory = adapter args = {
            factory.name = support.null-audio-sink
            node.name = "hostvrn-test.microphone"
            node.description = "Test Microphone"
            media.class = Audio/Source/Virtual
            object.linger = true
            session.suspend-timeout-seconds = 0
            audio.position = [ MONO ] } } ])"));
    struct RemoveMicrophone {
        ~RemoveMicrophone() { destroyNode("hostvrn-test.microphone"); }
    } removeMicrophone;

    auto system = std::make_shared<PipeWireAudioSystem>();
    const AudioDeviceList list = system->devices();
    ASSERT_EQ(list.status, AudioDeviceList::Status::ok);
    const auto find = [&](const QString &id) {
        return std::find_if(list.devices.begin(), list.devices.end(),
                            [&](const AudioDevice &d) { return d.uniqueId == id; });
    };
    const auto microphone = find(QStringLiteral("hostvrn-test.microphone"));
    ASSERT_NE(microphone, list.devices.end());
    EXPECT_EQ(microphone->name, QStringLiteral("Test Microphone"));
    EXPECT_GT(microphone->inputStreams, 0u);
    // The program's own device is there, but listed as no device of the host's.
    ASSERT_TRUE(PipeWireAudioSystem::nodeExists(deviceId));
    EXPECT_EQ(find(deviceId), list.devices.end());

    // Other applications see the device as a microphone; program audio never takes it as one.
    NativeProgramAudio audio(system);
    EXPECT_EQ(start(audio, QStringLiteral("Varnow Audio Mix")).error,
              QStringLiteral("The selected program microphone is unavailable: Varnow Audio Mix"));
    const double started = HostClock::now();
    const StartOutcome outcome = start(audio, QStringLiteral("test microphone"));
    ASSERT_FALSE(outcome.error) << outcome.error->toStdString();
    // The microphone tap writes source 0 stamped on the host clock: what it wrote lies
    // between the start and now, however late a busy machine ran it.
    const auto lastWrite = [&] {
        return static_cast<double>(VRNMediaTimelineLastWrite(audio.timeline(), 0)) / 48000;
    };
    ASSERT_TRUE(media_test::waitUntil([&] { return lastWrite() > started; }))
        << lastWrite() - started;
    EXPECT_LE(lastWrite(), HostClock::now() + 0.05);
    QCoro::waitFor(audio.stop());
}

// A device that comes or goes while the list is watched is told, once its burst of changes
// is through; nothing is told once the watch has gone.
TEST_F(ProgramAudioPipeWireTest, AWatchedDeviceListHearsAMicrophoneComeAndGo) {
    auto system = std::make_shared<PipeWireAudioSystem>();
    QObject context;
    int changes = 0;
    std::shared_ptr<void> watch = system->watchDevices(&context, [&] { ++changes; });
    ASSERT_TRUE(watch);
    media_test::pause(0.3);
    const int before = changes;
    const auto listed = [&] {
        const AudioDeviceList list = system->devices();
        return std::any_of(list.devices.begin(), list.devices.end(), [](const AudioDevice &d) {
            return d.uniqueId == QStringLiteral("hostvrn-test.plugged-microphone");
        });
    };
    {
        media_test::PipeWireToneSource plugged("hostvrn-test.plugged-microphone",
                                               "Plugged Microphone", 440);
        ASSERT_TRUE(media_test::waitUntil([&] { return changes > before; }));
        EXPECT_TRUE(listed());
    }
    const int whilePlugged = changes;
    ASSERT_TRUE(media_test::waitUntil([&] { return changes > whilePlugged; }));
    EXPECT_FALSE(listed());

    watch.reset();
    const int after = changes;
    {
        media_test::PipeWireToneSource again("hostvrn-test.plugged-microphone",
                                             "Plugged Microphone", 440);
        media_test::pause(0.5);
    }
    media_test::pause(0.3);
    EXPECT_EQ(changes, after);
}

TEST_F(ProgramAudioPipeWireTest, ToneWrittenByAPageIsHeardOneSecondLaterExceptWhereDumped) {
    ensureInstalled();
    NativeProgramAudio audio(std::make_shared<PipeWireAudioSystem>());
    audio.setDelay(1, 0);
    const StartOutcome outcome = start(audio, std::nullopt);
    ASSERT_FALSE(outcome.error) << outcome.error->toStdString();
    ASSERT_FALSE(outcome.warning) << outcome.warning->toStdString();
    ASSERT_EQ(audio.state(), NativeProgramAudio::State::running);

    // Chosen by name, as a sound server client picking a microphone does.
    Recorder recorder("com.varnow.host.virtual-device.v1");
    ASSERT_TRUE(media_test::waitUntil([&] { return recorder.recordedUntil() > 0; }))
        << qPrintable(audio.diagnostic());

    // Half a second of 1 kHz written as a page would, 10 ms at a time, at its capture times.
    const double t0 = HostClock::now();
    for (int block = 0; block < 50; ++block) {
        std::vector<float> samples(480);
        for (int i = 0; i < 480; ++i)
            samples[i] = 0.5f * std::sin(2 * M_PI * 1000 * (block * 480 + i) / 48000.0);
        audio.write(2,
                    QByteArrayView(reinterpret_cast<const char *>(samples.data()),
                                   static_cast<qsizetype>(samples.size() * sizeof(float))),
                    t0 + block * 0.01);
    }
    // The dump button over 0.2 s in the middle of it.
    const uint64_t dumpStart = std::llround((t0 + 0.15) * 48000);
    EXPECT_EQ(VRNMediaTimelineDump(audio.timeline(), dumpStart, dumpStart + 9600,
                                   VRNMediaTimelineModeSilence),
              dumpStart);
    ASSERT_TRUE(media_test::waitUntil([&] { return recorder.recordedUntil() > t0 + 1.8; }))
        << recorder.describe();

    // Judged by the recording's own times: the level of what was recorded in a stretch,
    // so that buffers the recorder missed on a busy machine are neither tone nor silence.
    const auto level = [&](double start, double seconds) {
        const auto samples = recorder.samples(start, seconds);
        if (samples.size() < 480) // less than 10 ms of it recorded
            return -1.0;
        double sum = 0;
        for (const float s : samples)
            sum += double(s) * s;
        return std::sqrt(sum / double(samples.size()));
    };
    const double heard = recorder.toneOnset(t0 + 0.5, 1.3, 1000, 0.1);
    ASSERT_GT(heard, 0) << "the tone never reached Varnow Audio Mix: " << recorder.describe() << " "
                        << qPrintable(audio.diagnostic());
    // It starts one delay after it was written: nothing before, the tone right after.
    EXPECT_GT(heard - t0, 0.9) << "t0 " << std::to_string(t0) << " " << recorder.describe() << " "
                               << qPrintable(audio.diagnostic());
    EXPECT_GE(level(t0 + 0.5, 0.45), 0);
    EXPECT_LT(level(t0 + 0.5, 0.45), 0.01);
    EXPECT_GT(level(t0 + 1.03, 0.1), 0.2); // before the dump
    EXPECT_GE(level(t0 + 1.19, 0.12), 0);
    EXPECT_LT(level(t0 + 1.19, 0.12), 0.01); // dumped
    EXPECT_GT(level(t0 + 1.38, 0.1), 0.2);   // after it
    EXPECT_GE(level(t0 + 1.6, 0.2), 0);
    EXPECT_LT(level(t0 + 1.6, 0.2), 0.01); // after the tone

    QCoro::waitFor(audio.stop());
    EXPECT_EQ(audio.state(), NativeProgramAudio::State::stopped);
}

// The send switched off and on again within the delay: the output goes and comes back, and
// what was written while it was off still airs one delay after it was captured.
TEST_F(ProgramAudioPipeWireTest, APausedOutputResumesTheBufferedProgram) {
    ensureInstalled();
    NativeProgramAudio audio(std::make_shared<PipeWireAudioSystem>());
    audio.setDelay(2, 0);
    const StartOutcome outcome = start(audio, std::nullopt);
    ASSERT_FALSE(outcome.error) << outcome.error->toStdString();
    Recorder recorder("com.varnow.host.virtual-device.v1");
    ASSERT_TRUE(media_test::waitUntil([&] { return recorder.recordedUntil() > 0; }))
        << qPrintable(audio.diagnostic());

    QCoro::waitFor(audio.pauseOutput());
    EXPECT_EQ(audio.state(), NativeProgramAudio::State::bufferOnly);
    const double t0 = HostClock::now();
    for (int block = 0; block < 50; ++block) {
        std::vector<float> samples(480);
        for (int i = 0; i < 480; ++i)
            samples[i] = 0.5f * std::sin(2 * M_PI * 1000 * (block * 480 + i) / 48000.0);
        audio.write(2,
                    QByteArrayView(reinterpret_cast<const char *>(samples.data()),
                                   static_cast<qsizetype>(samples.size() * sizeof(float))),
                    t0 + block * 0.01);
    }
    QThread::msleep(500);
    const StartOutcome resumed = start(audio, std::nullopt);
    ASSERT_FALSE(resumed.error) << resumed.error->toStdString();
    EXPECT_EQ(audio.state(), NativeProgramAudio::State::running);

    ASSERT_TRUE(media_test::waitUntil([&] { return recorder.recordedUntil() > t0 + 2.8; }))
        << recorder.describe();
    const double heard = recorder.toneOnset(t0 + 0.6, 2.0, 1000, 0.1);
    ASSERT_GT(heard, 0) << "the buffered tone never aired: " << recorder.describe() << " "
                        << qPrintable(audio.diagnostic());
    EXPECT_NEAR(heard - t0, 2.0, 0.1) << recorder.describe();
    QCoro::waitFor(audio.stop());
}

TEST_F(ProgramAudioPipeWireTest, RendersInBuffersOfAtMost480FramesWhateverTheQuantum) {
    ensureInstalled();
    const auto forceQuantum = [](const char *frames) {
        QProcess metadata;
        metadata.start(QStringLiteral("pw-metadata"),
                       {QStringLiteral("-n"), QStringLiteral("settings"), QStringLiteral("0"),
                        QStringLiteral("clock.force-quantum"), QString::fromLatin1(frames)});
        return metadata.waitForFinished(5000) && metadata.exitCode() == 0;
    };
    ASSERT_TRUE(forceQuantum("2048"));
    struct Restore {
        std::function<bool(const char *)> force;
        ~Restore() { force("0"); }
    } restore{forceQuantum};

    // Counts what each render call is given; one cycle is the calls that share a stamp.
    struct ChunkCounter : OutputRenderer {
        void render(float *out, uint32_t frames, const OutputTimestamp *stamp) noexcept override {
            std::fill(out, out + 2 * static_cast<size_t>(frames), 0.0f);
            largestChunk.store(std::max(largestChunk.load(), frames));
            if (!stamp)
                return;
            if (stamp->sampleTime != cycleStart) {
                cycleStart = stamp->sampleTime;
                cycleFrames = 0;
            }
            cycleFrames += frames;
            largestCycle.store(std::max(largestCycle.load(), cycleFrames));
        }
        std::atomic<uint32_t> largestChunk{0};
        std::atomic<int64_t> largestCycle{0};
        int64_t cycleStart = -1; // real-time thread only
        int64_t cycleFrames = 0;
    } counter;

    PipeWireAudioSystem system;
    std::unique_ptr<ProgramOutput> output = system.createProgramOutput(&counter);
    ASSERT_TRUE(output && output->selectDevice(deviceId) && output->createClock() &&
                output->allocateBuffers(4, 3840) && output->start(HostClock::now() + 0.1));
    Recorder recorder("com.varnow.host.virtual-device.v1");
    // Until a whole forced cycle was rendered (the deadline only ends a broken run).
    const double deadline = HostClock::monotonicNow() + 10;
    while (counter.largestCycle.load() < 2048 && HostClock::monotonicNow() < deadline)
        pause(0.05);
    output->stop();
    EXPECT_EQ(counter.largestCycle.load(), 2048);
    EXPECT_EQ(counter.largestChunk.load(), 480u);
}

} // namespace
