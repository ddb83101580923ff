// The embedded pages' audio end to end (run inside scripts/media-stack): real Chromium
// talks to the stack's pulse server with real devices (no fake media), the program goes
// out through "Varnow Audio Mix", and the test listens with PipeWire captures of its own.
#include "AppInfo.h"
#include "FakeVirtualCamera.h"
#include "Models/AudioSetupPreferences.h"
#include "Models/ProgramMediaEngine.h"
#include "PipeWireTestSupport.h"
#include "Platform/Audio/AlertSoundInMemory.h"
#include "Platform/Audio/PipeWireAudioSystem.h"
#include "Platform/Camera/FakeCameraFeed.h"
#include "Platform/Clock/HostClock.h"
#include "Platform/Permissions/PermissionService.h"
#include "Platform/Settings/UserDefaults.h"
#include "RunTask.h"
#include "Services/HostLineSession.h"
#include "Services/HostVideoConnection.h"
#include "Services/NativeProgramAudio.h"
#include "Services/VirtualCameraOutput.h"
#include "Views/NativeHostAudioControls.h"
#include "WebTestSupport.h"

#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <atomic>
#include <csignal>
#include <gtest/gtest.h>
#include <limits>
#include <mutex>
#include <numbers>
#include <thread>
#include <unistd.h>

namespace {

using media_test::pause;
using media_test::toneAmplitude;
using Recorder = media_test::PipeWireRecorder;

constexpr double microphoneTone = 1000; // the test microphone
constexpr double callerTone = 440;      // the stand-in host-line page's callers
constexpr double participantTone = 880; // the video page's participant
constexpr double beepTone = 660;        // the recording beep

// The video page as far as the bridge goes, with one participant, silent until the test
// raises participantGain.
const QByteArray videoPage = R"(
<canvas id='program-output' width='640' height='480'></canvas>
<audio id='pat' data-participant-id='p7' data-participant-name='Pat' autoplay></audio>
<script>
const c = document.getElementById('program-output').getContext('2d');
c.fillStyle = 'rgb(20, 200, 40)';
c.fillRect(0, 0, 640, 480);
window.call = { status: () => 'open' };
window.hostVRNFrameRegions = () => ({});
const audio = new AudioContext({ sampleRate: 48000 });
const tone = audio.createOscillator();
tone.frequency.value = 880;
const gain = audio.createGain();
gain.gain.value = 0;
window.participantGain = gain;
const out = audio.createMediaStreamDestination();
tone.connect(gain).connect(out);
tone.start();
document.getElementById('pat').srcObject = out.stream;
</script>)";

class PageAudioPipeWireTest : public media_test::VirtualDeviceTest {
protected:
    static void SetUpTestSuite() {
        VirtualDeviceTest::SetUpTestSuite();
        // Chromium would otherwise take the virtual device as its default microphone.
        s_microphone = std::make_unique<media_test::PipeWireToneSource>(
            "hostvrn-test.microphone", "Test Microphone", microphoneTone);
        // Speakers the local page can choose; heard from their monitor. They stay until the
        // stack goes, never suspended (see PipeWireToneSource).
        ASSERT_TRUE(PipeWireAudioSystem::createObjectFromFragment(R"(
            context.objects = [ { factory = adapter args = {
                factory.name = support.null-audio-sink
                node.name = "hostvrn-test.speakers"
                node.description = "Test Speakers"
                media.class = Audio/Sink
                object.linger = true
                session.suspend-timeout-seconds = 0
                audio.position = [ FL FR ] } } ])"));
    }
    static void TearDownTestSuite() { s_microphone.reset(); }

    void SetUp() override {
        AppInfo::overrideForTesting("HostVRNServerProduction", standIn.server.baseAddress());
        defaults->setBoolean("program.beep", false);
        defaults->setNumber("program.delaySeconds", 3);
        engine = std::make_unique<ProgramMediaEngine>(*defaults, audioSystem,
                                                      std::make_shared<AlertSoundInMemory>());
        preferences = std::make_unique<AudioSetupPreferences>(*defaults);
        preferences->setSystemMode(SystemAudioMode::off);
    }
    void TearDown() override {
        if (session)
            runTask(session->shutdown());
        session.reset();
        connection.reset();
        if (engine->audioRunning())
            runTask(engine->stopAudio());
        AppInfo::overrideForTesting("HostVRNServerProduction", QJsonValue(QJsonValue::Undefined));
    }

    void openSession(std::optional<qint64> show) {
        HostLineSession::Services services;
        services.permissions = std::make_shared<FakePermissionService>();
        services.audioSystem = audioSystem;
        session = std::make_shared<HostLineSession>(
            BackendClient::Server::production, show,
            show ? std::optional<QString>("tok") : std::nullopt, *preferences, *engine, services);
    }
    // The stand-in host line, prepared, at the shortest program delay (1 s).
    void prepareHostLine() {
        standIn.page(HostLineSession::entryPointPath,
                     ServiceStandIn::fixturePage("HostLinePage.html"));
        engine->setDumpDelayEnabled(false);
        openSession(42);
        perform("prepare");
        ASSERT_EQ(session->phase(), "ready");
    }
    void perform(const QString &action, QJsonValue value = QString()) {
        runTask(session->perform(action, value));
        ASSERT_FALSE(session->error().has_value())
            << action.toStdString() << ": " << session->error().value_or("").toStdString();
    }
    static QString idNamed(const QList<HostAudioDevice> &devices, const QString &name) {
        for (const HostAudioDevice &device : devices) {
            if (device.name == name)
                return device.id;
        }
        return {};
    }
    // Where a tone first sounds in a timeline source over [from, from + seconds).
    double onsetInSource(uint32_t source, double from, double seconds, double frequency) {
        const QVector<float> samples = engine->audio().recognitionSamples(source, from, seconds);
        const std::ptrdiff_t at =
            media_test::toneOnsetIndex(samples.data(), size_t(samples.size()), frequency, 0.1);
        return at < 0 ? -1 : from + double(at) / 48000;
    }
    // Once the program has started, `raise` lets a page's tone sound; the tone comes out of
    // Varnow Audio Mix exactly one program delay after it was written into the source.
    void expectOnAirOneDelayLater(Recorder &onAir, uint32_t source, double frequency,
                                  const QString &raise) {
        ASSERT_TRUE(engine->audioStartedAt());
        pause(*engine->audioStartedAt() + 0.3 - HostClock::now());
        // The page's clock is mapped to the host's within a few milliseconds.
        const double from = HostClock::now() - 0.1;
        ASSERT_TRUE(runTask(page().evaluate(raise + ", true")).toBool());
        double written = -1;
        ASSERT_TRUE(eventually([&] {
            written = onsetInSource(source, from, HostClock::now() - from, frequency);
            return written > 0;
        })) << "the tone never reached the timeline";
        const double delay = engine->playbackDelay(HostClock::now());
        // Until the recording holds where the tone should have aired, however late a busy
        // machine's graph hands it over.
        ASSERT_TRUE(media_test::waitUntil([&] {
            return onAir.recordedUntil() >= written + delay + 0.7;
        })) << onAir.describe();
        const double aired = onAir.toneOnset(from, HostClock::now() - from, frequency, 0.1);
        ASSERT_GT(aired, 0) << "the tone never reached Varnow Audio Mix: " << onAir.describe();
        // The recorder stamps whole buffers by the graph's latest cycle; on a loaded machine
        // that was seen up to 60 ms off (the program engine's own tests allow 0.1 s too).
        EXPECT_NEAR(aired - written, delay, 0.1);
        // Loud, not a trace; a page busy drawing may leave gaps in it.
        const std::vector<float> heard = onAir.samples(aired, 0.5);
        double loudest = 0;
        for (size_t i = 0; i + 960 <= heard.size(); i += 480)
            loudest = std::max(loudest, toneAmplitude(heard.data() + i, 960, frequency));
        EXPECT_GT(loudest, 0.3);
    }
    WebPage &page() { return session ? session->page() : connection->page(); }

    inline static std::unique_ptr<media_test::PipeWireToneSource> s_microphone;
    TrustedStandIn standIn;
    std::unique_ptr<UserDefaults> defaults = UserDefaults::inMemory();
    std::shared_ptr<PipeWireAudioSystem> audioSystem = std::make_shared<PipeWireAudioSystem>();
    std::unique_ptr<ProgramMediaEngine> engine;
    std::unique_ptr<AudioSetupPreferences> preferences;
    std::shared_ptr<HostLineSession> session;
    std::shared_ptr<FakeCameraFeed::State> feed = std::make_shared<FakeCameraFeed::State>();
    std::unique_ptr<VirtualCameraOutput> cameraOutput;
    std::unique_ptr<HostVideoConnection> connection;
};

} // namespace

TEST_F(PageAudioPipeWireTest, TheCallersOfAHostLineGoOnAirOneDelayLater) {
    ASSERT_NO_FATAL_FAILURE(prepareHostLine());
    EXPECT_FALSE(idNamed(session->inputs(), "Test Microphone").isEmpty())
        << "the page sees the stack's microphones";

    Recorder onAir(NativeProgramAudio::virtualDeviceId);
    runTask(session->page().evaluate("window.callersSilent = true"));
    perform("connect");
    ASSERT_TRUE(eventually([&] { return session->connected() && engine->audioRunning(); }));
    expectOnAirOneDelayLater(onAir, 2, callerTone, "window.callerGain.gain.value = 0.5");
}

// The setup of a connected host line follows the system's microphones as the local setup
// does: one plugged in while it is open shows in its picker, and goes when it is unplugged.
// "Varnow Audio Mix", which the page's browser lists as a microphone too, never shows.
TEST_F(PageAudioPipeWireTest, TheConnectedSetupFollowsAMicrophonePluggedInAndOut) {
    ASSERT_NO_FATAL_FAILURE(prepareHostLine());
    perform("connect");
    ASSERT_TRUE(eventually([&] { return session->connected(); }));
    NativeHostAudioControls setup(session, false);
    setup.show();
    // The system has answered once: from then on the setup watches its devices.
    ASSERT_TRUE(eventually([&] { return setup.systemDevicesDetected(); }));
    const auto shown = [&] {
        QStringList names;
        for (int i = 0; i < setup.microphonePicker()->count(); ++i)
            names.append(setup.microphonePicker()->itemText(i));
        return names;
    };
    ASSERT_TRUE(eventually([&] { return shown().contains("Test Microphone"); }))
        << shown().join(", ").toStdString();
    {
        const media_test::PipeWireToneSource plugged("hostvrn-test.plugged-microphone",
                                                     "Plugged Microphone", 440);
        EXPECT_TRUE(eventually([&] { return shown().contains("Plugged Microphone"); }))
            << shown().join(", ").toStdString();
    }
    EXPECT_TRUE(eventually([&] { return !shown().contains("Plugged Microphone"); }))
        << shown().join(", ").toStdString();
    EXPECT_TRUE(shown().contains("Test Microphone"));
    for (const QString &name : shown())
        EXPECT_FALSE(name.contains("Varnow Audio Mix")) << name.toStdString();
    EXPECT_TRUE(session->connected());
}

namespace {

// Where a busy machine's page stalled, its audio lost the time: the program leaves a gap
// exactly as long (never written). With the gaps closed up, the tone is as the page made it.
struct PageGaps {
    std::vector<std::pair<size_t, size_t>> runs;
    size_t frames = 0;
    std::vector<float> closed;
};

PageGaps pageGaps(const std::vector<float> &written) {
    PageGaps gaps;
    size_t from = 0;
    for (const auto &run : media_test::silentRuns(written, 1)) {
        if (run.second - run.first < 32)
            continue;
        gaps.runs.push_back(run);
        gaps.frames += run.second - run.first;
        gaps.closed.insert(gaps.closed.end(), written.begin() + from, written.begin() + run.first);
        from = run.second;
    }
    gaps.closed.insert(gaps.closed.end(), written.begin() + from, written.end());
    return gaps;
}

} // namespace

// The callers' tone, 20 s of it while the page's main thread stalls twice for half a second
// (as it does for garbage collection): the program gets it without a gap or a phase jump,
// and Varnow Audio Mix plays it one delay later (how well is printed).
TEST_F(PageAudioPipeWireTest, ACallersToneStaysContinuousThroughPageStalls) {
    ASSERT_NO_FATAL_FAILURE(prepareHostLine());
    // The host's microphone would be mixed in too: only the callers' tone is judged.
    ASSERT_TRUE(runTask(session->page().evaluate("window.VarnowHostLine.hostStream.getAudioTracks()"
                                                 ".forEach((t) => { t.enabled = false; }), true"))
                    .toBool());

    Recorder onAir(NativeProgramAudio::virtualDeviceId);
    perform("connect");
    ASSERT_TRUE(eventually([&] { return session->connected() && engine->audioRunning(); }));
    ASSERT_TRUE(engine->audioStartedAt());
    pause(*engine->audioStartedAt() + 1.5 - HostClock::now());
    const double start = HostClock::now();
    // The callers' audio clock against the page's: a machine too busy to run audio in time
    // makes the tone itself come short, and no placement can make that up.
    const auto pageClocks = [&] {
        return runTask(session->page().evaluate(
                           "(({contextTime, performanceTime}) => [contextTime, performanceTime "
                           "/ 1000])(window.callerContext.getOutputTimestamp())"))
            .toArray();
    };
    const QJsonArray clocksBefore = pageClocks();
    // The callers' stream is read off its track, with no audio clock of the tap's own.
    EXPECT_EQ(runTask(session->page().evaluate("window.__hostvrnAudioTapKind")).toString(),
              "track");
    std::vector<double> stalls;
    const auto stallPage = [&] {
        const double before = HostClock::now();
        stalls.push_back(before - start);
        runTask(session->page().evaluate(
            "(() => { const end = performance.now() + 500; while (performance.now() < end); "
            "return true; })()"));
        EXPECT_GE(HostClock::now() - before, 0.5) << "the page was not held up";
    };
    pause(start + 5 - HostClock::now());
    stallPage();
    pause(start + 12 - HostClock::now());
    stallPage();
    const double seconds = 20;
    pause(start + seconds - HostClock::now());
    const QJsonArray clocksAfter = pageClocks();
    const double audioRate = (clocksAfter[0].toDouble() - clocksBefore[0].toDouble()) /
                             (clocksAfter[1].toDouble() - clocksBefore[1].toDouble());
    const double delay = engine->playbackDelay(HostClock::now());
    // Until the page's audio has reached the program and the recording its end on air.
    ASSERT_TRUE(media_test::waitUntil(
        [&] { return engine->audio().arrivedUntil(2) >= start + seconds + 0.25; }));
    ASSERT_TRUE(media_test::waitUntil([&] {
        return onAir.recordedUntil() >= start + seconds + delay;
    })) << onAir.describe();

    // 1,200 samples hold exactly 11 cycles of 440 Hz. As the page wrote it:
    const QVector<float> source = engine->audio().recognitionSamples(2, start, seconds);
    const std::vector<float> written(source.begin(), source.end());
    const PageGaps gaps = pageGaps(written);
    const media_test::ToneContinuity sent =
        media_test::toneContinuity(gaps.closed, callerTone, 1200);
    // As Varnow Audio Mix played it, less the whole cycles the device lost on its own (the
    // output's own dropouts: nothing was played there) and those the recording missed.
    const std::vector<float> heard = onAir.timeline(start + delay, seconds);
    ASSERT_GE(heard.size(), size_t((seconds - 1) * 48000)) << onAir.describe();
    const auto lostCycles = media_test::silentRuns(heard, 256);
    // What the device lost, and the page's own gaps as they air (one delay later, give or
    // take a few samples).
    std::vector<std::pair<size_t, size_t>> unheard = lostCycles;
    for (const auto &[first, end] : gaps.runs)
        unheard.emplace_back(first > 480 ? first - 480 : 0, end + 480);
    const media_test::ToneContinuity aired =
        media_test::toneContinuity(heard, callerTone, 1200, unheard);
    for (const auto &[name, tone] : {std::pair{"written", sent}, std::pair{"aired", aired}})
        std::printf("callers' tone %s: %zu windows of 25 ms judged, amplitude %.3f, worst "
                    "residual %.3f of it, worst phase step %.3f rad, %zu broken\n",
                    name, tone.windows, tone.amplitude, tone.worstResidual, tone.worstPhaseStep,
                    tone.broken);
    std::printf("output: %zu runs of whole 256-sample cycles lost by the device; the page lost "
                "%zu samples in %zu places; its audio clock ran at %.5f of its page clock\n",
                lostCycles.size(), gaps.frames, gaps.runs.size(), audioRate);
    // Whatever the machine's load: around each stall the program has the tone for most of
    // a second (a capture on the page's main thread loses the half second of the stall).
    for (double stall : stalls) {
        const size_t from = size_t((stall - 0.25) * 48000);
        size_t windows = 0, toned = 0;
        for (size_t i = from; i + 480 <= from + 48000 && i + 480 <= written.size(); i += 480) {
            ++windows;
            toned += toneAmplitude(written.data() + i, 480, callerTone) > 0.25;
        }
        std::printf("stall at %.2f s: the tone in %zu of %zu windows of 10 ms\n", stall, toned,
                    windows);
        EXPECT_GE(toned, windows * 7 / 10) << "stall at " << stall << " s";
    }
    // A page whose audio could not keep up lost more than a few renders: judged by the test
    // on a busy computer below.
    if (std::fabs(audioRate - 1) > 0.001)
        GTEST_SKIP() << "the machine could not run the page's audio in time (its clock ran at "
                     << audioRate << " of the page's), so the tone was not steady at its source";
    EXPECT_GE(sent.windows, 790u);
    EXPECT_GT(sent.amplitude, 0.3);
    EXPECT_EQ(sent.broken, 0u) << "first break at " << (sent.breaks.empty() ? -1 : sent.breaks[0]);
    // On air the tone is there and unbroken, but where it comes back after cycles the
    // device lost (the output goes on one cycle later, or where it stopped when the loss
    // looked like a late call) or after the page's own gaps.
    EXPECT_GE(aired.windows, 600u);
    EXPECT_GT(aired.amplitude, 0.3);
    for (double at : aired.breaks) {
        const bool afterLoss = std::any_of(unheard.begin(), unheard.end(), [&](auto run) {
            const double end = double(run.second) / 48000;
            return at + 0.025 >= end && at < end + 0.05;
        });
        EXPECT_TRUE(afterLoss) << "the aired tone breaks at " << at << " s" << [&] {
            // What the device lost nearest to it, to tell a loss the judgement missed.
            std::string near;
            for (const auto &[first, end] : lostCycles)
                if (std::fabs(double(first) / 48000 - at) < 0.5)
                    near += " " + std::to_string(double(first) / 48000) + "-" +
                            std::to_string(double(end) / 48000);
            return near.empty() ? std::string() : "; the device lost" + near + " s";
        }();
    }

    // The judgement hears what a host would: a 2.6 ms hole, or 2.6 ms skipped.
    std::vector<float> holed = written;
    std::fill_n(holed.begin() + 240'000, 125, 0.0f);
    EXPECT_GT(media_test::toneContinuity(holed, callerTone, 1200).broken, 0u);
    std::vector<float> skipped = written;
    skipped.erase(skipped.begin() + 480'000, skipped.begin() + 480'125);
    EXPECT_GT(media_test::toneContinuity(skipped, callerTone, 1200).broken, 0u);
}

namespace {

// The pitch of a steady tone over each second: the phase of each 25 ms window (11 whole
// cycles of 440 Hz) against the tone's, and its slope over 40 windows as a ratio off 1.
// Windows that touch an ignored run are left out, and the phase is not followed across
// them (a gap moves it): each run of windows between them has its own line, of one slope.
std::vector<double> pitchOffsets(const std::vector<float> &samples, double frequency,
                                 const std::vector<std::pair<size_t, size_t>> &ignored) {
    constexpr size_t window = 1200;
    const double w = 2 * std::numbers::pi * frequency / 48000;
    std::vector<double> offsets;
    for (size_t second = 0; second + 48000 <= samples.size(); second += 48000) {
        // (window start, unwrapped phase) in runs of windows
        std::vector<std::vector<std::pair<double, double>>> runs(1);
        for (size_t start = second; start + window <= second + 48000; start += window) {
            const bool skip = std::any_of(ignored.begin(), ignored.end(), [&](const auto &run) {
                return run.first < start + window && run.second > start;
            });
            if (skip) {
                if (!runs.back().empty())
                    runs.emplace_back();
                continue;
            }
            auto &phases = runs.back();
            double in = 0, quadrature = 0;
            for (size_t n = start; n < start + window; ++n) {
                in += samples[n] * std::cos(w * double(n));
                quadrature += samples[n] * std::sin(w * double(n));
            }
            double phase = std::atan2(-quadrature, in);
            if (!phases.empty())
                phase += 2 * std::numbers::pi *
                         std::round((phases.back().second - phase) / (2 * std::numbers::pi));
            phases.emplace_back(double(start), phase);
        }
        size_t judged = 0;
        double sxy = 0, sxx = 0;
        for (const auto &phases : runs) {
            if (phases.size() < 2)
                continue;
            judged += phases.size();
            double mx = 0, my = 0;
            for (const auto &[x, y] : phases) {
                mx += x;
                my += y;
            }
            mx /= double(phases.size());
            my /= double(phases.size());
            for (const auto &[x, y] : phases) {
                sxy += (x - mx) * (y - my);
                sxx += (x - mx) * (x - mx);
            }
        }
        if (judged < 20)
            continue;
        // Radians per sample beyond the tone's: the pitch is off by that over w.
        offsets.push_back(std::fabs(sxy / sxx / w));
    }
    std::sort(offsets.begin(), offsets.end());
    return offsets;
}

} // namespace

// What the program logged of its page streams' gaps: each move of the stamps further than
// their room, or audio held up beyond it, left a gap (at timeline seconds, of so many frames);
// so did samples the page lost.
class LoggedShifts {
public:
    LoggedShifts() {
        QLoggingCategory::setFilterRules(QStringLiteral("com.varnow.host.PageAudio.info=true"));
        s_self = this;
        m_previous = qInstallMessageHandler(&LoggedShifts::handle);
    }
    ~LoggedShifts() {
        qInstallMessageHandler(m_previous);
        s_self = nullptr;
        QLoggingCategory::setFilterRules(QString());
    }
    double framesBetween(uint32_t source, double from, double to) {
        return between(m_shifts, source, from, to);
    }
    // Frames logged as lost by the page, wherever they lay.
    double lost(uint32_t source) {
        return between(m_losses, source, 0, std::numeric_limits<double>::infinity());
    }

private:
    struct Shift {
        uint32_t source;
        double at;
        double frames;
    };
    double between(const std::vector<Shift> &gaps, uint32_t source, double from, double to) {
        const std::lock_guard lock(m_mutex);
        double frames = 0;
        for (const Shift &gap : gaps)
            frames += gap.source == source && gap.at >= from && gap.at < to ? gap.frames : 0;
        return frames;
    }
    static void handle(QtMsgType type, const QMessageLogContext &context, const QString &text) {
        static const QRegularExpression shift(
            QStringLiteral("source ([0-9]+): the page's audio was held up ([0-9.]+) ms more than "
                           "the program delay leaves room for .*, left as silence at ([0-9.]+) s"));
        static const QRegularExpression loss(
            QStringLiteral("source ([0-9]+): the page lost ([0-9.]+) ms of its audio .*, left as "
                           "silence at ([0-9.]+) s"));
        if (LoggedShifts *self = s_self) {
            for (auto [pattern, gaps] :
                 {std::pair{&shift, &self->m_shifts}, std::pair{&loss, &self->m_losses}}) {
                if (const auto match = pattern->match(text); match.hasMatch()) {
                    const std::lock_guard lock(self->m_mutex);
                    gaps->push_back({match.captured(1).toUInt(), match.captured(3).toDouble(),
                                     match.captured(2).toDouble() * 48});
                }
            }
            if (self->m_previous)
                self->m_previous(type, context, text);
        }
    }
    static inline std::atomic<LoggedShifts *> s_self{nullptr};
    QtMessageHandler m_previous = nullptr;
    std::mutex m_mutex;
    std::vector<Shift> m_shifts;
    std::vector<Shift> m_losses;
};

// A minute of the callers' tone on a busy computer: the page's main thread is busy in
// bursts and every core has a busy loop beside it, so the page's stamps come late and step,
// and its audio renders late. The program has the tone whole (a gap only for what a stalled
// track lost), with no phase step beyond the noise of a 25 ms window, and its pitch within
// 0.05 % (a second's at most 0.1 %). The aired figures are printed.
TEST_F(PageAudioPipeWireTest, ACallersToneStaysWholeAndInTuneOnABusyComputer) {
    LoggedShifts shifts;
    ASSERT_NO_FATAL_FAILURE(prepareHostLine());
    ASSERT_TRUE(runTask(session->page().evaluate("window.VarnowHostLine.hostStream.getAudioTracks()"
                                                 ".forEach((t) => { t.enabled = false; }), true"))
                    .toBool());
    Recorder onAir(NativeProgramAudio::virtualDeviceId);
    perform("connect");
    ASSERT_TRUE(eventually([&] { return session->connected() && engine->audioRunning(); }));
    ASSERT_TRUE(engine->audioStartedAt());
    pause(*engine->audioStartedAt() + 1.5 - HostClock::now());
    EXPECT_EQ(runTask(session->page().evaluate("window.__hostvrnAudioTapKind")).toString(),
              "track");
    const auto pageClocks = [&] {
        return runTask(session->page().evaluate(
                           "(({contextTime, performanceTime}) => [contextTime, performanceTime "
                           "/ 1000])(window.callerContext.getOutputTimestamp())"))
            .toArray();
    };
    // The page's main thread does nothing per chunk: a worker reads the track.
    EXPECT_TRUE(eventually([&] {
        return runTask(session->page().evaluate("window.__hostvrnAudioTapInWorker === true"))
            .toBool();
    }));

    // The load: busy loops at normal priority beside what the machine runs already, and the
    // page busy for 20 to 200 ms at a time, every 300 ms or so.
    std::atomic<bool> busy{true};
    std::vector<std::thread> loops;
    for (unsigned i = 0; i < std::max(2u, std::thread::hardware_concurrency() / 4); ++i)
        loops.emplace_back([&busy] {
            volatile double sink = 0;
            while (busy.load(std::memory_order_relaxed))
                sink = sink + 1;
        });
    ASSERT_TRUE(runTask(session->page().evaluate(
                            "window.busyBursts = setInterval(() => { const end = performance.now() "
                            "+ 20 + Math.random() * 180; while (performance.now() < end); }, 300), "
                            "true"))
                    .toBool());
    const double start = HostClock::now();
    const QJsonArray clocksBefore = pageClocks();
    const double seconds = 60;
    // The timeline holds 32 s: what the page wrote is read a third at a time.
    std::vector<float> written;
    for (int third = 0; third < 3; ++third) {
        // As soon as the page's audio has gone a little past the third's end (the last
        // samples of a block are placed with the next): the timeline has 12 s more before
        // the third's start is written over.
        ASSERT_TRUE(media_test::waitUntil(
            [&] { return engine->audio().arrivedUntil(2) >= start + 20 * (third + 1) + 0.25; }));
        const QVector<float> part = engine->audio().recognitionSamples(2, start + 20 * third, 20);
        written.insert(written.end(), part.begin(), part.end());
    }
    const QJsonArray clocksAfter = pageClocks();
    const bool inWorker =
        runTask(session->page().evaluate("window.__hostvrnAudioTapInWorker === true")).toBool();
    // What the callers' stream lost at its source (a track that stalled).
    const double lost =
        runTask(session->page().evaluate(
                    "(window.__hostvrnAudioTapLost || {})[(window.__hostvrnTrackTaps.streamOf("
                    "window.VarnowHostLine.programStream.getAudioTracks()[0]) || {}).id] || 0"))
            .toDouble();
    runTask(session->page().evaluate("clearInterval(window.busyBursts), true"));
    busy = false;
    for (std::thread &loop : loops)
        loop.join();
    const double audioRate = (clocksAfter[0].toDouble() - clocksBefore[0].toDouble()) /
                             (clocksAfter[1].toDouble() - clocksBefore[1].toDouble());
    const double delay = engine->playbackDelay(HostClock::now());
    ASSERT_TRUE(media_test::waitUntil([&] {
        return onAir.recordedUntil() >= start + seconds + delay;
    })) << onAir.describe();

    const PageGaps gaps = pageGaps(written);
    const media_test::ToneContinuity sent =
        media_test::toneContinuity(gaps.closed, callerTone, 1200);
    const std::vector<float> heard = onAir.timeline(start + delay, seconds);
    ASSERT_GE(heard.size(), size_t((seconds - 1) * 48000)) << onAir.describe();
    const auto lostCycles = media_test::silentRuns(heard, 256);
    const media_test::ToneContinuity aired =
        media_test::toneContinuity(heard, callerTone, 1200, lostCycles);
    const std::vector<double> pitch = pitchOffsets(heard, callerTone, lostCycles);
    ASSERT_FALSE(pitch.empty());
    const std::vector<double> writtenPitch = pitchOffsets(written, callerTone, gaps.runs);
    ASSERT_FALSE(writtenPitch.empty());
    for (const auto &[name, tone] : {std::pair{"written", sent}, std::pair{"aired", aired}})
        std::printf("callers' tone %s under load: %zu windows of 25 ms judged, amplitude %.3f, "
                    "worst residual %.3f of it, worst phase step %.3f rad, %zu broken\n",
                    name, tone.windows, tone.amplitude, tone.worstResidual, tone.worstPhaseStep,
                    tone.broken);
    std::printf("pitch off by %.4f %% written, %.4f %% aired (median of %zu seconds), %.4f %% "
                "and %.4f %% at worst; the page lost %.0f samples at its source, %zu left as "
                "gaps in %zu places; the device lost %zu runs of cycles; the page's audio clock "
                "ran at %.5f of its page clock; the track was read %s\n",
                100 * writtenPitch[writtenPitch.size() / 2], 100 * pitch[pitch.size() / 2],
                pitch.size(), 100 * writtenPitch.back(), 100 * pitch.back(), lost, gaps.frames,
                gaps.runs.size(), lostCycles.size(), audioRate,
                inWorker ? "in a worker" : "on the page");
    EXPECT_GE(sent.windows, 2000u);
    EXPECT_GT(sent.amplitude, 0.3);
    EXPECT_EQ(sent.broken, 0u) << "first break at " << (sent.breaks.empty() ? -1 : sent.breaks[0]);
    // What a stalled track lost is a gap exactly as long (the clock's drift and a block's
    // rounding apart); stamps that stepped ahead of whole samples leave none, but where a
    // page's audio fell behind by more than a glide takes, and that is logged.
    const double shifted = shifts.framesBetween(2 /* the callers, as read above */, start,
                                                start + seconds);
    std::printf("the program logged %.0f frames of its stamps going further than their room "
                "allows (the minute from %.3f s)\n",
                shifted, start);
    EXPECT_NEAR(double(gaps.frames), lost + shifted, 64 + 0.01 * (lost + shifted));
    // The pitch follows a clock's drift, never the lag or steps of the stamps under load
    // (nor the page's own report of its audio clock, which under load moves with its output
    // latency).
    EXPECT_LT(writtenPitch[writtenPitch.size() / 2], 0.0005);
    EXPECT_LT(writtenPitch.back(), 0.001);
    // The output device, under this test's own load, loses and shifts cycles of its own,
    // which the program's output does not yet hide on a busy computer: the aired figures
    // are printed.
    EXPECT_GT(aired.amplitude, 0.3);
}

TEST_F(PageAudioPipeWireTest, TheLocalMicrophoneTestPlaysTheRecordingOnTheChosenOutput) {
    openSession(std::nullopt);
    perform("prepare");
    ASSERT_EQ(session->phase(), "ready");
    const QString microphone = idNamed(session->inputs(), "Test Microphone");
    const QString speakers = idNamed(session->outputs(), "Test Speakers");
    ASSERT_FALSE(microphone.isEmpty());
    ASSERT_FALSE(speakers.isEmpty());
    perform("input", microphone);
    perform("output", speakers);

    Recorder heard("hostvrn-test.speakers", true);
    pause(0.3);
    const double beeping = HostClock::now();
    perform("testMicrophone");
    ASSERT_TRUE(eventually([&] { return session->phase() == "recordingSample"; }));
    const double beep = heard.toneOnset(beeping, 0.5, beepTone, 0.05);
    EXPECT_GT(beep, 0) << "the beep plays on the chosen output";
    // A second of the microphone, by the page's own clock.
    runTask(session->page().call("await new Promise((done) => setTimeout(done, 1000));", {}));

    const double stopping = HostClock::now();
    perform("stopAndPlayback");
    const double played = HostClock::now();
    EXPECT_EQ(session->phase(), "ready");
    // The page's capture levels the microphone down (its gain control, which a busy machine
    // leaves lower still), so the tone is softer than the source's but plainly there, twice
    // what counts as silence below, alone, for about the second recorded.
    const double start = heard.toneOnset(stopping, played - stopping, microphoneTone, 0.02);
    ASSERT_GT(start, 0) << "the recording never played on Test Speakers: " << heard.describe();
    const std::vector<float> recording = heard.samples(start + 0.1, 0.7);
    EXPECT_GT(toneAmplitude(recording, microphoneTone), 0.01);
    EXPECT_LT(toneAmplitude(recording, beepTone), 0.005);
    EXPECT_LT(toneAmplitude(heard.samples(start + 1.4, 0.2), microphoneTone), 0.005)
        << "played once";
}

TEST_F(PageAudioPipeWireTest, AVideoParticipantGoesOnAirOneDelayLater) {
    standIn.server.setPage(
        "/hostcenter/app-console.php",
        ServiceStandIn::Page{
            302, {}, "text/html", {{"Location", "/hostcenter/current_session.php"}}});
    standIn.page("/hostcenter/current_session.php", "<p>session</p>");
    standIn.page("/hostcenter/video/", videoPage);
    cameraOutput = makeFakeVirtualCamera(*defaults, [this] { return feed; });
    HostVideoConnection::Environment environment;
    environment.permissions = std::make_shared<FakePermissionService>();
    environment.defaults = defaults.get();
    environment.externalApplication = std::optional<ExternalVideoLaunch>();

    Recorder onAir(NativeProgramAudio::virtualDeviceId);
    connection = std::make_unique<HostVideoConnection>(
        HostShow{7, "Late Show", "live", {}, {}, {}, {}, {}, {}}, standIn.server.baseAddress(),
        "tok", *engine, *cameraOutput, "", "", "", CameraCaptureSize{1280, 720}, environment);
    ASSERT_TRUE(eventually([&] { return connection->connected(); }));
    ASSERT_TRUE(eventually([&] { return !engine->videoParticipants().entries().isEmpty(); }));
    const VideoAudioParticipant pat = engine->videoParticipants().entries().value("p7");
    EXPECT_EQ(pat.name, "Pat");
    ASSERT_GE(pat.source, VideoParticipantRegistry::firstRemoteSource);

    // The longer delay: a page drawing the program picture in software on a loaded machine
    // can send its audio later than the shortest delay.
    EXPECT_EQ(engine->playbackDelay(HostClock::now()), 3);
    expectOnAirOneDelayLater(onAir, pat.source, participantTone,
                             "window.participantGain.gain.value = 0.5");
}

namespace {

// Accepts a 2xx response only, as the application's owners do.
struct AcceptsSuccess : WebPageDelegate {
    std::vector<std::pair<QString, int>> responses;

    bool allowNavigation(const WebNavigation &) const override { return true; }
    bool allowResponse(const QUrl &url, int status) override {
        responses.emplace_back(url.path(), status);
        return status >= 200 && status <= 299;
    }
    bool told(const QString &path, int status) const {
        return std::find(responses.begin(), responses.end(), std::pair{path, status}) !=
               responses.end();
    }
};

} // namespace

// A page a page goes to by itself plays a tone at once, with no gesture, while its image
// never comes. Accepted, it is heard on the speakers the engine plays to (the control);
// refused (403), nothing of it sounds there over the same span: it never became a document.
TEST_F(PageAudioPipeWireTest, ARefusedPageGoneToWithAHangingImageIsNeverHeard) {
    constexpr double pageTone = 550;
    constexpr double span = 3;
    const QByteArray speaks =
        "<script>const tone = new AudioContext(); const oscillator = tone.createOscillator();"
        "oscillator.frequency.value = 550; oscillator.connect(tone.destination);"
        "oscillator.start();</script><img src='/app-controls/image'>";
    standIn.server.holdReplies("image", true);
    standIn.page("/entry", "<p>entry</p>");
    standIn.page("/good", "<p>accepted</p>" + speaks);
    standIn.page("/bad", "<p>refused</p>" + speaks, 403);

    AcceptsSuccess delegate;
    std::unique_ptr<WebPage> shown = createWebEnginePage();
    shown->setDelegate(&delegate);
    const std::unique_ptr<QWidget> view(shown->createView(nullptr));
    view->resize(400, 300);
    view->show();
    // The engine plays a page's sound to the default output: Test Speakers, the stack's only
    // sink.
    Recorder heard("hostvrn-test.speakers", true);

    struct Case {
        const char *path;
        int status;
        bool audible;
    };
    const Case cases[] = {{"/good", 200, true}, {"/bad", 403, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        shown->load(WebRequest::get(standIn.url("/entry")));
        ASSERT_TRUE(eventually([&] { return delegate.told("/entry", 200); }));
        ASSERT_TRUE(eventually([&] {
            return runTask(shown->evaluate("document.body && document.body.innerText"))
                       .toString() == "entry";
        }));
        // Quiet before the page goes on (the control's tone ended with its page).
        ASSERT_TRUE(eventually([&] {
            const double now = HostClock::now();
            const double level = heard.rms(now - 0.5, 0.4);
            return level >= 0 && level < 0.001;
        })) << heard.describe();
        const double from = HostClock::now();
        runTask(shown->evaluate("location.href = '" + QString(c.path) + "', true"));
        // Heard or not, the span runs from the navigation to a second past the verdict (had
        // the page been shown until then, it was heard all that time).
        const bool told = eventually([&] { return delegate.told(c.path, c.status); });
        const double seconds = std::max(span, HostClock::now() + 1 - from);
        ASSERT_TRUE(media_test::waitUntil([&] { return heard.rms(from, seconds) >= 0; }, 30))
            << heard.describe();
        const std::vector<float> recorded = heard.samples(from, seconds);
        double peak = 0;
        for (size_t i = 0; i + 960 <= recorded.size(); i += 480)
            peak = std::max(peak, toneAmplitude(recorded.data() + i, 960, pageTone));
        const double level = heard.rms(from, seconds);
        std::printf("%s (%d): the page's tone at its loudest %.4f, RMS %.4f over %.1f s\n", c.path,
                    c.status, peak, level, seconds);
        EXPECT_TRUE(told) << "the response was never judged";
        if (c.audible) {
            EXPECT_GT(peak, 0.05) << "the control is not heard: " << heard.describe();
        } else {
            EXPECT_LT(peak, 0.002);
            EXPECT_LT(level, 0.001);
        }
        while (standIn.server.heldCount() > 0)
            standIn.server.releaseHeld(0);
    }
}

namespace {

// The engine's page processes started by this test (the engine's zygote stands between).
std::vector<pid_t> enginePageProcesses() {
    std::vector<pid_t> found;
    const pid_t self = getpid();
    const auto parentOf = [](pid_t pid) -> pid_t {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly))
            return 0;
        const QByteArray text = stat.readAll();
        // After the name in parentheses: the state, then the parent.
        return text.mid(text.lastIndexOf(')') + 2).split(' ').value(1).toInt();
    };
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool number = false;
        const pid_t pid = entry.toInt(&number);
        QFile command(QStringLiteral("/proc/%1/cmdline").arg(pid));
        if (!number || !command.open(QIODevice::ReadOnly) ||
            !command.readAll().contains("--type=renderer"))
            continue;
        for (pid_t at = parentOf(pid); at > 1; at = parentOf(at)) {
            if (at == self) {
                found.push_back(pid);
                break;
            }
        }
    }
    return found;
}

} // namespace

// The page's process stopped, as a loaded machine can hold it: the callers' audio is held
// back, not lost (part of it comes at once afterwards, the rest was never made). Stopped
// for 0.4 s, the program has their tone on with no silence, within the room the delay
// leaves; stopped for 4 s, longer than the delay, what comes too late to air is dropped as
// held up, and the callers are placed again as soon as fresh audio comes. Neither logs the
// page as having lost audio.
TEST_F(PageAudioPipeWireTest, AHeldBackPageLeavesNoSilenceInTheProgram) {
    LoggedShifts shifts;
    ASSERT_NO_FATAL_FAILURE(prepareHostLine());
    ASSERT_TRUE(runTask(session->page().evaluate("window.VarnowHostLine.hostStream.getAudioTracks()"
                                                 ".forEach((t) => { t.enabled = false; }), true"))
                    .toBool());
    perform("connect");
    ASSERT_TRUE(eventually([&] { return session->connected() && engine->audioRunning(); }));
    const auto sounding = [&](double from, double seconds) {
        const QVector<float> samples = engine->audio().recognitionSamples(2, from, seconds);
        return !samples.isEmpty() &&
               toneAmplitude(samples.data(), size_t(samples.size()), callerTone) > 0.25;
    };
    for (const double held : {0.4, 4.0}) {
        SCOPED_TRACE(held);
        const bool longer = held > 1;
        // A second of the callers' tone in the program before the page is stopped.
        const double from = HostClock::now();
        ASSERT_TRUE(media_test::waitUntil([&] { return sounding(HostClock::now() - 1.2, 0.2); }));
        ASSERT_TRUE(media_test::waitUntil([&] { return sounding(HostClock::now() - 2.2, 1); }));
        const std::vector<pid_t> pages = enginePageProcesses();
        ASSERT_FALSE(pages.empty());
        if (longer) {
            // The page's main thread busy as it is stopped: the blocks it made just before
            // wait there, and reach the program the whole stop late.
            ASSERT_TRUE(runTask(session->page().evaluate(
                                    "setTimeout(() => { const end = performance.now() + 300; "
                                    "while (performance.now() < end); }, 0), true"))
                            .toBool());
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        const double stopped = HostClock::now();
        for (const pid_t pid : pages)
            ASSERT_EQ(kill(pid, SIGSTOP), 0);
        std::this_thread::sleep_for(std::chrono::duration<double>(held));
        for (const pid_t pid : pages)
            kill(pid, SIGCONT);
        const double resumed = HostClock::now();
        // The page holds us up no more: evaluating waits for it.
        ASSERT_TRUE(runTask(session->page().evaluate("true")).toBool());
        // The tone written again, two seconds past the stop's end.
        ASSERT_TRUE(media_test::waitUntil([&] {
            return HostClock::now() > resumed + 2.6 && sounding(resumed + 2, 0.2);
        })) << "the callers were not placed again after "
            << held << " s";
        EXPECT_EQ(shifts.lost(2), 0) << "a page held up logged as having lost its audio";
        if (longer)
            continue;
        const QVector<float> source = engine->audio().recognitionSamples(2, stopped - 1, 3);
        const std::vector<float> written(source.begin(), source.end());
        const PageGaps gaps = pageGaps(written);
        std::string runs;
        for (const auto &[first, end] : gaps.runs)
            runs += " " + std::to_string(double(first) / 48000 - 1) + "+" +
                    std::to_string(double(end - first) / 48000);
        EXPECT_EQ(gaps.frames, 0u) << "silence in the program around the stop (s from it):" << runs;
        EXPECT_EQ(shifts.framesBetween(2, from, HostClock::now()), 0)
            << "the program dropped audio it held back";
        // The tone goes on: what came at once afterwards is the samples held back, whole.
        const media_test::ToneContinuity tone =
            media_test::toneContinuity(gaps.closed, callerTone, 1200);
        EXPECT_GT(tone.amplitude, 0.3);
        EXPECT_EQ(tone.broken, 0u)
            << "first break at " << (tone.breaks.empty() ? -1 : tone.breaks[0]);
    }
}
