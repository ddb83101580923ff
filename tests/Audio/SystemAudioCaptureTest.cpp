/*
 * Tests system audio capture against an in-memory audio system and process table, with our process
 * as pid 4000 and two web engine processes beneath it. The fixture starts the capture with two
 * consumers: a native receiver that records every PCM buffer and its time, and a Page that
 * collects what would go to the web view and can hold each send open to count overlaps. Stream
 * linking happens after a process lookup off the audio thread, so tests poll for it with
 * linkedOnceSettled. Calls that must outlive a destroyed or stopped capture are wrapped in record
 * and driven by runUntil, so their exceptions can be checked afterwards.
 */
#include "Services/SystemAudioCapture.h"

#include "Platform/Audio/InMemoryAudioSystem.h"
#include "Platform/Process/InMemoryProcessTable.h"
#include "RunTask.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QTimer>
#include <algorithm>
#include <future>
#include <gtest/gtest.h>
#include <qcoro/qcorosignal.h>
#include <thread>

namespace {

// Passed to the capture as its own pid. Streams of this process and of its descendants (webHelper,
// then webRenderer under it) are the ones the tests expect never to be linked.
constexpr int64_t self = 4000;
constexpr int64_t webHelper = 4001; // our child, as the web engine's processes are
constexpr int64_t webRenderer = 4002;
constexpr int64_t player = 500;
constexpr int64_t radio = 600;

// Field order is id, pid, binary, name. A pid of 0 or an empty binary or name stands for a stream
// whose process or label is unknown.
ApplicationStream stream(uint32_t id, int64_t pid, const char *binary, const char *name) {
    return {id, pid, QString::fromLatin1(binary), QString::fromLatin1(name)};
}

// Holds every send until opened, counting how many are under way at once.
class Page : public QObject {
    Q_OBJECT
public:
    // Each send is base64 text. It is decoded here, so a batch compares byte for byte with what
    // the native receiver got.
    QList<QByteArray> batches;
    bool holding = false;
    int inFlight = 0;
    int maxInFlight = 0;

    // inFlight rises before the wait on opened and falls after it. A second send started while one
    // is held pushes maxInFlight to 2, which is how the backlog test proves sends never overlap.
    SystemAudioCapture::WebViewSend sender() {
        return [this](QString text) -> QCoro::Task<void> {
            ++inFlight;
            maxInFlight = std::max(maxInFlight, inFlight);
            batches.append(QByteArray::fromBase64(text.toLatin1()));
            if (holding)
                co_await qCoro(this, &Page::opened);
            --inFlight;
        };
    }
    // holding is cleared before the signal, so sends that arrive after opening pass straight
    // through, while the ones already waiting resume on opened.
    void open() {
        holding = false;
        emit opened();
    }

signals:
    void opened();
};

// A buffer in the one format the capture passes on: 48 kHz, mono, 32-bit float. Bytes are samples
// times 4, so 48,000 samples give 192,000 bytes. The result points into samples, which must
// outlive it. A nullopt time means the buffer carries no timestamp.
CapturedAudio mono(const std::vector<float> &samples, std::optional<double> time = 10.0) {
    return {samples.data(),
            static_cast<uint32_t>(samples.size() * sizeof(float)),
            48000,
            1,
            32,
            true,
            time};
}

// Runs five event-loop passes so that work the capture queued to the main thread, such as web view
// sends, happens before the checks.
void settle() {
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
}

// Streams are linked as each one's process is looked up, so in no set order: compared
// sorted.
std::vector<uint32_t> linkedSorted(const InMemoryAudioSystem &audio) {
    std::vector<uint32_t> linked = audio.linkedApplicationStreams();
    std::sort(linked.begin(), linked.end());
    return linked;
}

// Streams of processes not yet known link once their lookup, off the audio thread, ends.
std::vector<uint32_t> linkedOnceSettled(InMemoryAudioSystem &audio,
                                        std::vector<uint32_t> expected) {
    std::sort(expected.begin(), expected.end());
    // Polls every millisecond for up to 5 s, then returns the final sorted list, so on a timeout
    // the mismatch shows in the caller's EXPECT.
    QDeadlineTimer deadline(5000);
    while (linkedSorted(audio) != expected && !deadline.hasExpired())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return linkedSorted(audio);
}

// Runs the event loop until every flag is set (or 5 s have passed).
void runUntil(const std::vector<const bool *> &flags) {
    QDeadlineTimer deadline(5000);
    // Flags are read through pointers, so the check sees values the tasks set while the loop runs.
    const auto done = [&] {
        return std::all_of(flags.begin(), flags.end(), [](const bool *flag) { return *flag; });
    };
    while (!done() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

// Runs a task to its end without a nested loop, keeping what it threw.
struct Outcome {
    bool done = false;
    std::exception_ptr error;
};
// Awaits the task and keeps any exception rather than letting it escape the coroutine. done is set
// either way, so runUntil can stop on failure as well as success.
template <typename T> QCoro::Task<void> record(QCoro::Task<T> task, Outcome &outcome) {
    try {
        co_await task;
    } catch (...) {
        outcome.error = std::current_exception();
    }
    outcome.done = true;
}

class SystemAudioCaptureTest : public ::testing::Test {
protected:
    SystemAudioCaptureTest() {
        // Each entry is pid, parent pid and the process's names. player has two names, and radio
        // has no stream until a test adds one.
        processes->setProcesses({{1, 0, {"systemd"}},
                                 {self, 1, {"hostvrn"}},
                                 {webHelper, self, {"QtWebEngineProcess"}},
                                 {webRenderer, webHelper, {"QtWebEngineProcess"}},
                                 {player, 1, {"player", "player-bin"}},
                                 {radio, 1, {"radio"}}});
        // Streams 10, 11 and 13 belong to our own process tree, so of these only 12 (player) is
        // eligible.
        audio->setApplicationStreams({stream(10, self, "hostvrn", "HostVRN"),
                                      stream(11, webRenderer, "QtWebEngineProcess", "Chromium"),
                                      stream(12, player, "player", "Player"),
                                      stream(13, webHelper, "QtWebEngineProcess", "Chromium")});
    }

    // runTask drives the start to its end, so whatever start throws propagates to the test.
    void start(SystemAudioMode mode, QSet<QString> selected = {}) {
        runTask(capture.start(mode, std::move(selected), receiver(), page.sender()));
    }
    // The native consumer: it appends each buffer and its time as delivered.
    SystemAudioCapture::ReceivePCM receiver() {
        return [this](const QByteArray &bytes, double time) {
            received.append(bytes);
            times.append(time);
        };
    }

    std::shared_ptr<InMemoryAudioSystem> audio = std::make_shared<InMemoryAudioSystem>();
    std::shared_ptr<InMemoryProcessTable> processes = std::make_shared<InMemoryProcessTable>();
    SystemAudioCapture capture{audio, processes, self};
    Page page;
    QList<QByteArray> received;
    QList<double> times;
};

// Stream 15 has pid 0, an unknown process, and is still linked. Stream 16's process was added
// after the capture started, but it is a child of self, so it is left out.
TEST_F(SystemAudioCaptureTest, AllLinksEveryStreamButOursAlsoLaterOnes) {
    start(SystemAudioMode::all);
    EXPECT_EQ(audio->linkedApplicationStreams(), std::vector<uint32_t>{12});

    audio->addApplicationStream(stream(14, radio, "radio", "Radio"));
    audio->addApplicationStream(stream(15, 0, "", "Unknown process"));
    // A process started after the capture: its parent is ours.
    processes->add({4100, self, {"QtWebEngineProcess"}});
    audio->addApplicationStream(stream(16, 4100, "QtWebEngineProcess", "Chromium"));
    EXPECT_EQ(linkedOnceSettled(*audio, {12, 14, 15}), (std::vector<uint32_t>{12, 14, 15}));

    // Removal unlinks at once: no polling is needed here, unlike for additions.
    audio->removeApplicationStream(12);
    EXPECT_EQ(linkedSorted(*audio), (std::vector<uint32_t>{14, 15}));
}

// Selection matches the process's binary name. Stream 15's pid 700 has no entry in the process
// table, and its binary is not selected.
TEST_F(SystemAudioCaptureTest, SelectedLinksOnlyChosenApplications) {
    start(SystemAudioMode::selected, {"player", "radio"});
    EXPECT_EQ(audio->linkedApplicationStreams(), std::vector<uint32_t>{12});
    audio->addApplicationStream(stream(14, radio, "radio", "Radio"));
    audio->addApplicationStream(stream(15, 700, "other", "Other"));
    EXPECT_EQ(linkedOnceSettled(*audio, {12, 14}), (std::vector<uint32_t>{12, 14}));
}

// A selection with a running process but no stream yet still starts the capture, which then links
// the stream when it appears.
TEST_F(SystemAudioCaptureTest, SelectedApplicationThatRunsWithoutAStreamYetIsLinkedWhenItPlays) {
    start(SystemAudioMode::selected, {"radio"});
    EXPECT_TRUE(audio->linkedApplicationStreams().empty());
    EXPECT_TRUE(capture.isRunning());
    audio->addApplicationStream(stream(14, radio, "radio", "Radio"));
    EXPECT_EQ(linkedOnceSettled(*audio, {14}), std::vector<uint32_t>{14});
}

// Our own binary and the web engine processes are not eligible even when named, so each of these
// selections throws NoSourceError and leaves neither the capture nor the system capture running.
TEST_F(SystemAudioCaptureTest, SelectionWithoutAnEligibleApplicationHasNoSource) {
    const QList<QSet<QString>> selections = {
        {"hostvrn"}, {"QtWebEngineProcess"}, {"hostvrn", "QtWebEngineProcess"}, {"absent"}};
    for (const QSet<QString> &selection : selections) {
        SCOPED_TRACE(selection.values().join(u',').toStdString());
        EXPECT_THROW(start(SystemAudioMode::selected, selection),
                     SystemAudioCapture::NoSourceError);
        EXPECT_FALSE(capture.isRunning());
        EXPECT_FALSE(audio->applicationCaptureRunning());
    }
    try {
        start(SystemAudioMode::selected, {"absent"});
    } catch (const SystemAudioCapture::NoSourceError &error) {
        EXPECT_EQ(error.message(), "No eligible audio source is available. Choose running "
                                   "applications or select Off.");
    }
}

// Only 48 kHz mono float buffers with data, holding at most one second, reach the consumers.
// 48,001 samples make 192,004 bytes and are dropped. deliverApplicationAudio still returns true
// for a rejected buffer, because the capture is running.
TEST_F(SystemAudioCaptureTest, BuffersOutsideTheFormatOrSizeReachNeitherConsumer) {
    start(SystemAudioMode::all);
    const std::vector<float> second(48000, 0.25f); // 192,000 bytes
    const std::vector<float> tooLong(48001, 0.25f);
    const std::vector<float> shortBuffer(4, 0.5f);
    struct Case {
        const char *what;
        CapturedAudio audio;
        bool delivered;
    };
    CapturedAudio stereo = mono(shortBuffer), rate441 = mono(shortBuffer),
                  integer = mono(shortBuffer), empty = mono(shortBuffer), null = mono(shortBuffer);
    stereo.channels = 2;
    rate441.sampleRate = 44100;
    integer.isFloat = false;
    integer.bitsPerSample = 16;
    empty.bytes = 0;
    null.data = nullptr;
    const Case cases[] = {{"one second", mono(second), true},
                          {"one second and a sample", mono(tooLong), false},
                          {"stereo", stereo, false},
                          {"44.1 kHz", rate441, false},
                          {"16-bit integer", integer, false},
                          {"empty", empty, false},
                          {"no data", null, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        received.clear();
        page.batches.clear();
        // State from the previous case is cleared first, so each case counts only its own
        // delivery.
        ASSERT_TRUE(audio->deliverApplicationAudio(c.audio));
        settle();
        EXPECT_EQ(received.size(), c.delivered ? 1 : 0);
        EXPECT_EQ(page.batches.size(), c.delivered ? 1 : 0);
        if (c.delivered) {
            EXPECT_EQ(received[0].size(), 192000);
            EXPECT_EQ(page.batches[0], received[0]);
        }
    }
}

// The native receiver is called within deliverApplicationAudio: times is checked without running
// the event loop. A buffer with no time gets a positive stamp, while 12.5 is kept as given.
TEST_F(SystemAudioCaptureTest, BufferWithoutATimeIsStampedWhenItEnds) {
    start(SystemAudioMode::all);
    const std::vector<float> samples(480, 0.1f);
    audio->deliverApplicationAudio(mono(samples, 12.5));
    audio->deliverApplicationAudio(mono(samples, std::nullopt));
    ASSERT_EQ(times.size(), 2);
    EXPECT_EQ(times[0], 12.5);
    EXPECT_GT(times[1], 0);
}

TEST_F(SystemAudioCaptureTest, OneSendAtATimeAndTheBacklogStaysUnderAQuarterSecond) {
    start(SystemAudioMode::all);
    page.holding = true;
    std::vector<std::vector<float>> buffers;
    for (int i = 0; i < 14; ++i)
        buffers.emplace_back(1024, static_cast<float>(i)); // 4,096 bytes each
    audio->deliverApplicationAudio(mono(buffers[0]));
    settle();
    ASSERT_EQ(page.batches.size(), 1);
    // While the page is busy: 11 buffers gather (45,056 bytes); the 12th would pass 48,000
    // bytes, so the backlog is dropped and only the newest stays; the 13th joins it.
    for (int i = 1; i < 14; ++i)
        audio->deliverApplicationAudio(mono(buffers[i]));
    settle();
    EXPECT_EQ(page.batches.size(), 1);
    // Opening releases the held first send. The backlog then goes out as one batch built from
    // buffers 12 and 13, 8,192 bytes.
    page.open();
    settle();
    ASSERT_EQ(page.batches.size(), 2);
    EXPECT_EQ(page.maxInFlight, 1);
    const QByteArray expected =
        QByteArray(reinterpret_cast<const char *>(buffers[12].data()), 4096) +
        QByteArray(reinterpret_cast<const char *>(buffers[13].data()), 4096);
    EXPECT_EQ(page.batches[1], expected);
    EXPECT_EQ(received.size(), 14); // the native consumer gets everything
}

// The first buffer's send is held, and the second sits in the backlog when stop runs. After stop,
// the system refuses deliveries, and the backlog is never sent even once the page opens. The
// native receiver still got both buffers.
TEST_F(SystemAudioCaptureTest, StopDuringASendEndsTheSenderAndTheNativeConsumer) {
    start(SystemAudioMode::all);
    page.holding = true;
    const std::vector<float> samples(1024, 0.5f);
    audio->deliverApplicationAudio(mono(samples));
    settle();
    audio->deliverApplicationAudio(mono(samples));
    runTask(capture.stop());
    EXPECT_FALSE(audio->applicationCaptureRunning());
    EXPECT_FALSE(audio->deliverApplicationAudio(mono(samples)));
    page.open();
    settle();
    EXPECT_EQ(page.batches.size(), 1);
    EXPECT_EQ(received.size(), 2);
}

TEST_F(SystemAudioCaptureTest, StartOvertakenByStopIsCancelledAndLeavesNothingRunning) {
    // The system holds the capture start, so stop is issued while start is still waiting on it.
    audio->holdApplicationCaptureStart(true);
    std::exception_ptr outcome;
    bool done = false;
    auto starting = [&]() -> QCoro::Task<void> {
        try {
            co_await capture.start(SystemAudioMode::all, {}, receiver(), page.sender());
        } catch (...) {
            outcome = std::current_exception();
        }
        done = true;
    }();
    // The stop task is kept in a variable. The 5 s timer sets done so the WaitForMoreEvents loop
    // cannot block forever if start never finishes.
    auto stopping = capture.stop();
    audio->holdApplicationCaptureStart(false);
    QTimer::singleShot(5000, QCoreApplication::instance(), [&] { done = true; });
    while (!done)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    ASSERT_TRUE(outcome);
    EXPECT_THROW(std::rethrow_exception(outcome), SystemAudioCapture::Cancelled);
    EXPECT_FALSE(capture.isRunning());
    EXPECT_FALSE(audio->applicationCaptureRunning());
    // The system capture was started exactly once and is not left running after the cancelled
    // start.
    EXPECT_EQ(audio->applicationCapturesStarted(), 1);
}

// Destroying the capture while one start is held and a second call waits behind it ends both calls
// with Cancelled, for a queued start and a queued applications call alike.
TEST_F(SystemAudioCaptureTest, ReleasedWithACallQueuedEndsEveryCallCancelled) {
    enum class Queued { start, applications };
    for (const Queued queued : {Queued::start, Queued::applications}) {
        SCOPED_TRACE(static_cast<int>(queued));
        auto doomed = std::make_unique<SystemAudioCapture>(audio, processes, self);
        audio->holdApplicationCaptureStart(true);
        Outcome first;
        Outcome second;
        auto starting =
            record(doomed->start(SystemAudioMode::all, {}, receiver(), page.sender()), first);
        auto queuing =
            queued == Queued::start
                ? record(doomed->start(SystemAudioMode::all, {}, receiver(), page.sender()), second)
                : record(doomed->applications(), second);
        // The held start goes on once the release waits for it.
        std::thread releasing([this] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            audio->holdApplicationCaptureStart(false);
        });
        doomed.reset();
        releasing.join();
        runUntil({&first.done, &second.done});
        ASSERT_TRUE(first.done && second.done);
        for (const Outcome *outcome : {&first, &second}) {
            ASSERT_TRUE(outcome->error);
            EXPECT_THROW(std::rethrow_exception(outcome->error), SystemAudioCapture::Cancelled);
        }
        EXPECT_FALSE(audio->applicationCaptureRunning());
    }
}

// While a process lookup is held, the thread that added the stream must already have returned, and
// a microphone buffer must still be delivered within 2 s. Together these show the lookup runs
// elsewhere.
TEST_F(SystemAudioCaptureTest, ProcessLookupNeverHoldsTheAudioThread) {
    start(SystemAudioMode::all);
    auto microphone = audio->createMicrophoneCapture();
    std::atomic<int> delivered{0};
    microphone->installTap(480,
                           [&](const float *, uint32_t, std::optional<double>) { ++delivered; });
    ASSERT_FALSE(microphone->start());

    processes->holdReadings(true);
    processes->add({700, 1, {"late"}});
    // The audio layer's thread meets a stream of a process nobody has looked up yet.
    auto appearing = std::async(std::launch::async, [this] {
        audio->addApplicationStream(stream(14, 700, "late", "Late"));
    });
    QDeadlineTimer deadline(5000);
    // Waits until the lookup for pid 700 is actually blocked in the process table before testing
    // the audio thread.
    while (processes->readingsHeld() == 0 && !deadline.hasExpired())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(processes->readingsHeld(), 1);
    const std::vector<float> samples(480, 0.25f);
    auto delivering = std::async(
        std::launch::async, [&] { return audio->deliverMicrophone(samples.data(), 480, 1.0); });
    const bool freeWhileLookingUp =
        delivering.wait_for(std::chrono::seconds(2)) == std::future_status::ready &&
        appearing.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    // The hold is released before the EXPECTs, so a failed check cannot leave the lookup blocked.
    processes->holdReadings(false);
    EXPECT_TRUE(freeWhileLookingUp);
    EXPECT_TRUE(delivering.get());
    EXPECT_EQ(delivered.load(), 1);
    EXPECT_EQ(linkedOnceSettled(*audio, {12, 14}), (std::vector<uint32_t>{12, 14}));
}

// Stream 15 belongs to self and must not be linked. Its process was already answered, so it adds
// no new lookup.
TEST_F(SystemAudioCaptureTest, EachProcessIsLookedUpOnceACapture) {
    start(SystemAudioMode::all);
    audio->addApplicationStream(stream(14, radio, "radio", "Radio"));
    audio->addApplicationStream(stream(15, self, "hostvrn", "HostVRN alert"));
    EXPECT_EQ(linkedOnceSettled(*audio, {12, 14}), (std::vector<uint32_t>{12, 14}));
    // The counts are taken once linking has settled. The 100 ms wait then shows that no reads or
    // stream offers repeat.
    const int settled = processes->readings();
    const int offers = audio->applicationStreamOffers();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Answers are kept: no process is read again, and no stream is asked about again.
    EXPECT_EQ(processes->readings(), settled);
    EXPECT_EQ(audio->applicationStreamOffers(), offers);
    EXPECT_LE(settled, 8); // the streams' processes and their parents, once each
}

// A second start replaces the first capture rather than adding one, so a buffer reaches the
// receiver once, not twice.
TEST_F(SystemAudioCaptureTest, StartStopsTheCaptureItStillHolds) {
    start(SystemAudioMode::all);
    start(SystemAudioMode::selected, {"player"});
    EXPECT_EQ(audio->applicationCapturesStarted(), 2);
    const std::vector<float> samples(16, 0.5f);
    audio->deliverApplicationAudio(mono(samples));
    EXPECT_EQ(received.size(), 1); // one consumer, not two
}

// The system's error text becomes the UserFacingError message unchanged. A failure to list streams
// makes both start and applications throw, and leaves nothing running.
TEST_F(SystemAudioCaptureTest, StartFailuresCarryTheSystemsText) {
    InMemoryAudioSystem::Failures failures;
    failures.applicationCaptureStartError = QStringLiteral("The graph refused the capture.");
    audio->setFailures(failures);
    try {
        start(SystemAudioMode::all);
        FAIL() << "started";
    } catch (const UserFacingError &error) {
        EXPECT_EQ(error.message(), "The graph refused the capture.");
    }
    failures = {};
    failures.applicationStreams = true;
    audio->setFailures(failures);
    EXPECT_THROW(start(SystemAudioMode::all), UserFacingError);
    EXPECT_THROW(runTask(capture.applications()), UserFacingError);
    EXPECT_FALSE(capture.isRunning());
}

// One entry per application key. Stream 16 has no binary, so its name serves as the key; stream 17
// has no name, so its binary does. player keeps the label Player from stream 12. Streams of our
// own tree are left out.
TEST_F(SystemAudioCaptureTest, ApplicationsListOneEntryPerKeySortedByNameWithoutOurs) {
    audio->addApplicationStream(stream(14, radio, "radio", "radio Player"));
    audio->addApplicationStream(stream(15, player, "player", "Player (second stream)"));
    audio->addApplicationStream(stream(16, 0, "", "Announcer"));
    audio->addApplicationStream(stream(17, 800, "mixer", ""));
    const QList<HostAudioDevice> apps = runTask(capture.applications());
    const QList<HostAudioDevice> expected = {{"Announcer", "Announcer"},
                                             {"mixer", "mixer"},
                                             {"player", "Player"},
                                             {"radio", "radio Player"}};
    EXPECT_EQ(apps, expected);
}

} // namespace

#include "SystemAudioCaptureTest.moc"
