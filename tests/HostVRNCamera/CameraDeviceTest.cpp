/*
 * Tests CameraDevice and CameraStream against the fakes in CameraFakes.h. The device has a source
 * stream that publishes frames at 30 per second, and a sink stream through which one authorised
 * client feeds frames. The fixture wires one device to fakes for clock, timers, feed, publisher,
 * credentials, verifier and log. It drives the device by advancing FakeClock and firing the single
 * repeating timer with tick, while deliver answers the device's outstanding pull. EventTallyTest
 * separately checks that a repeated event is reported at most once a period.
 */
#include "CameraFakes.h"
#include "ColourChecks.h"
#include "EventTally.h"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>

using namespace hostvrn::camera;
using namespace hostvrn::camera::testing;

namespace {

constexpr std::uint32_t kRed = 0xFFFF0000u;
constexpr std::uint32_t kBlack = 0xFF000000u;

class CameraDeviceTest : public ::testing::Test {
protected:
    FakeClock clock;
    FakeTimers timers;
    FakeSinkFeed feed;
    RecordingPublisher publisher;
    FakeCredentials credentials;
    FakeVerifier verifier;
    RecordingLog log;
    // Declared after every fake, so the fakes are built before the device and destroyed after it.
    CameraDevice device{{clock, timers, feed, publisher, credentials, verifier, log}};

    // The checks test shows the first two fields are the client id and process id: verifier calls
    // name 1, log lines name pid=4242.
    CameraClient app{1, 4242, 0, -1};
    CameraClient other{2, 4343, 0, -1};

    void startFeeding(const CameraClient &client = {1, 4242, 0, -1}) {
        ASSERT_TRUE(device.authorize(client, true));
        device.start(true);
    }
    // The clock moves before the timer fires, so the device sees the new time on that tick; with
    // no timer running the test fails instead.
    void tick(double advance = 0) {
        clock.time += advance;
        ASSERT_TRUE(timers.fire) << "no timer running";
        timers.fire();
    }
    // Answers the outstanding pull with a frame stamped `offset` seconds from now.
    void deliver(FrameRef image, double offset, std::uint64_t sequence = 1,
                 std::uint32_t pixelFormat = kPixelFormatBGRA) {
        feed.complete(
            {SinkSample{std::move(image), pixelFormat, clock.time + offset}, sequence, 0});
    }
};

TEST(CameraStreamTest, ReportsPropertiesPerStream) {
    CameraStream source(false), sink(true);
    auto s = source.properties();
    // A frame duration of 1/30 s in format 0 is the default, and only the sink reports buffer
    // queue sizes.
    EXPECT_EQ(s.frameDuration.value, 1);
    EXPECT_EQ(s.frameDuration.timescale, 30);
    EXPECT_EQ(s.activeFormatIndex, 0);
    EXPECT_FALSE(s.sinkBufferQueueSize);
    EXPECT_FALSE(s.sinkBuffersRequiredForStartup);
    auto k = sink.properties();
    EXPECT_EQ(k.sinkBufferQueueSize, 2);
    EXPECT_EQ(k.sinkBuffersRequiredForStartup, 1);
}

TEST(CameraStreamTest, AcceptsOnlyKnownFormatsAndThirtyFramesPerSecond) {
    struct Case {
        std::optional<int> index;
        std::optional<FrameDuration> duration;
        int status;
        int indexAfter; // starting from 1
    };
    // Each row first sets format 1, then applies its own values. Only formats 0 and 1 exist, so 2
    // and -1 fail. A duration must equal 1/30 s: 2/60 passes and 1/0 fails. Any bad value rejects
    // the whole call, index included, leaving format 1. An absent field leaves its current value.
    const Case cases[] = {
        {0, std::nullopt, 0, 0},
        {2, std::nullopt, kStatusInvalidParameter, 1},
        {-1, std::nullopt, kStatusInvalidParameter, 1},
        {0, FrameDuration{1, 60}, kStatusInvalidParameter, 1},
        {0, FrameDuration{1, 30}, 0, 0},
        {0, FrameDuration{2, 60}, 0, 0},
        {0, FrameDuration{1, 0}, kStatusInvalidParameter, 1},
        {std::nullopt, FrameDuration{1, 30}, 0, 1},
        {std::nullopt, std::nullopt, 0, 1},
    };
    for (const auto &c : cases) {
        CameraStream stream(false);
        ASSERT_EQ(stream.setProperties({1, std::nullopt}), 0);
        EXPECT_EQ(stream.setProperties({c.index, c.duration}), c.status)
            << "index " << c.index.value_or(99);
        EXPECT_EQ(stream.formatIndex(), c.indexAfter);
    }
}

TEST_F(CameraDeviceTest, SourceIsOpenToAnyClientWithoutChecks) {
    // Clearing the team would refuse any feeder, yet a source client (false) is still accepted
    // with no verifier call.
    credentials.team.reset();
    EXPECT_TRUE(device.authorize(other, false));
    EXPECT_TRUE(verifier.calls.empty());
}

TEST_F(CameraDeviceTest, BadTeamIdentifierRefusesEveryFeederSilently) {
    // Each team here fails the format check: missing, nine or eleven characters, a lowercase
    // letter, or a hyphen. The refusal comes before any verifier call or log line.
    for (std::optional<std::string> team :
         {std::optional<std::string>{}, std::optional<std::string>{"ABCDE1234"},
          std::optional<std::string>{"ABCDe12345"}, std::optional<std::string>{"ABCDE123456"},
          std::optional<std::string>{"ABCDE-2345"}}) {
        credentials.team = team;
        EXPECT_FALSE(device.authorize(app, true)) << team.value_or("<missing>");
    }
    credentials.team = "ABCDE12345";
    // With a valid team but no producer info, authorisation still fails and nothing is logged.
    credentials.info.reset();
    EXPECT_FALSE(device.authorize(app, true));
    EXPECT_TRUE(verifier.calls.empty());
    EXPECT_TRUE(log.lines.empty());
    EXPECT_FALSE(device.sinkClientId());
}

TEST_F(CameraDeviceTest, ChecksRunInOrderAndLogTheTwoFailures) {
    // Each step fails in turn, in the order the checks run: a non-zero lookup status, a lookup
    // yielding no code, no requirement created, a non-zero validation status. The failed
    // requirement is the only one that leaves no log line.
    verifier.lookupStatus = -3;
    EXPECT_FALSE(device.authorize(app, true));
    verifier.lookupStatus = 0;
    verifier.yieldsCode = false;
    EXPECT_FALSE(device.authorize(app, true));
    verifier.yieldsCode = true;
    verifier.requirementCreated = false;
    EXPECT_FALSE(device.authorize(app, true));
    verifier.requirementCreated = true;
    verifier.validateStatus = 207;
    EXPECT_FALSE(device.authorize(app, true));

    EXPECT_EQ(log.lines, (std::vector<std::string>{
                             "Producer identity lookup failed: status=-3 pid=4242",
                             "Producer identity lookup failed: status=0 pid=4242",
                             "Producer signature validation failed: status=207 pid=4242",
                         }));
    // Each attempt stops at its failing step: lookup alone twice, then lookup and requirement,
    // then all three.
    EXPECT_EQ(verifier.calls, (std::vector<std::string>{"lookup:1", "lookup:1", "lookup:1",
                                                        "requirement:ABCDE12345", "lookup:1",
                                                        "requirement:ABCDE12345", "validate"}));
    EXPECT_FALSE(device.sinkClientId());

    verifier.validateStatus = 0;
    EXPECT_TRUE(device.authorize(app, true));
    EXPECT_EQ(device.sinkClientId(), 1u);
}

TEST_F(CameraDeviceTest, SinkBelongsToOneClientUntilItStopsOrDisconnects) {
    startFeeding(app);
    verifier.calls.clear();
    EXPECT_FALSE(device.authorize(other, true));
    EXPECT_TRUE(verifier.calls.empty()) << "a second feeder is refused before any check";

    // The sink's own client is accepted again, but only after all three checks rerun.
    EXPECT_TRUE(device.authorize(app, true));
    EXPECT_EQ(verifier.calls.size(), 3u) << "the same client goes through the check again";

    device.disconnect(other); // never fed: changes nothing
    EXPECT_TRUE(device.sinkRunning());
    EXPECT_EQ(device.sinkClientId(), 1u);

    // Stopping the sink frees it for another client. That client's disconnect then stops the sink
    // and clears its holder, so app may feed again.
    device.stop(true);
    EXPECT_TRUE(device.authorize(other, true));
    device.start(true);
    device.disconnect(other);
    EXPECT_FALSE(device.sinkRunning());
    EXPECT_FALSE(device.sinkClientId());
    EXPECT_TRUE(device.authorize(app, true));
}

TEST_F(CameraDeviceTest, TimerRunsExactlyWhileAStreamRuns) {
    EXPECT_FALSE(device.timerRunning());
    // Starts and stops are counted per stream. Two source starts and one sink start share a single
    // timer of period 1/30 s, started once. The timer ends only when the source count is zero and
    // the sink has stopped.
    device.start(false);
    device.start(false);
    EXPECT_TRUE(device.timerRunning());
    EXPECT_DOUBLE_EQ(timers.period, 1.0 / 30);
    device.start(true);
    EXPECT_EQ(timers.started, 1);

    device.stop(false);
    device.stop(false);
    device.stop(false); // one stop too many: the count stays at 0
    EXPECT_EQ(device.sourceCount(), 0);
    EXPECT_TRUE(device.timerRunning()) << "the sink still runs";
    device.stop(true);
    EXPECT_FALSE(device.timerRunning());

    // A start after the timer ended makes a new timer, so started becomes 2.
    device.start(false);
    EXPECT_EQ(device.sourceCount(), 1);
    EXPECT_EQ(timers.started, 2);
}

TEST_F(CameraDeviceTest, WithoutFeederSourceShowsBlackWithCurrentStamps) {
    // With no feeder each tick publishes a black 1024-wide frame, no pull is made, and the
    // duration is integer 1e9/30 = 33,333,333 ns.
    device.start(false);
    tick();
    tick(1.0 / 30);
    ASSERT_EQ(publisher.sent.size(), 2u);
    EXPECT_EQ(publisher.sent[0].width, 1024);
    EXPECT_EQ(publisher.sent[0].centre, kBlack);
    // The stamp is the clock in nanoseconds, rounded: 1000 s plus 1/30 s gives 1,000,033,333,333.
    EXPECT_EQ(publisher.sent[1].ptsNs, std::llround(clock.time * 1e9));
    EXPECT_EQ(publisher.sent[1].durationNs, 1'000'000'000 / 30);
    EXPECT_TRUE(feed.requestsFrom.empty());
}

TEST_F(CameraDeviceTest, AtMostOnePullOutstanding) {
    startFeeding();
    // Three ticks with the first pull unanswered make only one request, from client 1; once it is
    // answered, the next tick makes the second.
    tick();
    tick(1.0 / 30);
    tick(1.0 / 30);
    EXPECT_EQ(feed.requestsFrom, std::vector<std::uint64_t>{1});
    EXPECT_TRUE(device.consuming());
    deliver(solidFrame(1024, 768, kRed), 0);
    EXPECT_FALSE(device.consuming());
    tick(1.0 / 30);
    EXPECT_EQ(feed.requestsFrom.size(), 2u);
    EXPECT_TRUE(publisher.sent.empty()) << "no reader, nothing published";
}

TEST_F(CameraDeviceTest, AcceptsFramesOnlyInsideTheTimeWindow) {
    struct Case {
        double offset;
        bool accepted;
    };
    // Offsets are measured from the clock at delivery. Accepted stamps shown lie from -0.2999 to
    // 0.0999 s; 0.15, -0.3001 and NaN are refused.
    const Case cases[] = {{0.15, false},   {-0.3001, false},
                          {0.05, true},    {0.0999, true},
                          {-0.2999, true}, {std::numeric_limits<double>::quiet_NaN(), false}};
    startFeeding();
    std::uint64_t sequence = 0;
    for (const auto &c : cases) {
        // Each case restarts the sink so latest() begins empty, and a frame accepted by an earlier
        // case cannot satisfy a later one.
        device.stop(true);
        startFeeding();
        tick(1.0);
        deliver(solidFrame(1024, 768, kRed), c.offset, ++sequence);
        EXPECT_EQ(device.latest() != nullptr, c.accepted) << "offset " << c.offset;
        // A refused stamp still gets the scheduled-output notice, carrying its sequence and the
        // current clock in nanoseconds.
        ASSERT_EQ(feed.notices.size(), sequence) << "the notice follows every well-formed frame";
        EXPECT_EQ(feed.notices.back().first, sequence);
        EXPECT_EQ(feed.notices.back().second, std::llround(clock.time * 1e9));
    }
}

TEST_F(CameraDeviceTest, DropsOtherSizesFormatsAndFailedPullsWithoutNotice) {
    startFeeding();
    // Four pulls fail in turn: a 640x480 frame, a non-BGRA format, a completion with no sample,
    // and one with status -1. None sets latest, sends a notice or leaves a pull outstanding.
    tick();
    deliver(solidFrame(640, 480, kRed), 0);
    tick(1.0 / 30);
    deliver(solidFrame(1024, 768, kRed), 0, 2, 0x32424752 /* 'RGB2' */);
    tick(1.0 / 30);
    feed.complete({std::nullopt, 3, 0});
    tick(1.0 / 30);
    feed.complete({SinkSample{solidFrame(1024, 768, kRed), kPixelFormatBGRA, clock.time}, 4, -1});
    EXPECT_EQ(device.latest(), nullptr);
    EXPECT_TRUE(feed.notices.empty());
    EXPECT_FALSE(device.consuming());
}

TEST_F(CameraDeviceTest, FreshFrameGoesOutOnceThenRepeatsThenBlack) {
    device.start(false);
    startFeeding();
    tick();
    ASSERT_EQ(publisher.sent.size(), 1u); // black before any frame
    // The frame arrives 0.01 s after the black frame was published but is stamped 0.02 s before
    // arrival. Its stamp therefore precedes the black frame's, and it is never published.
    const double accepted = clock.time + 0.01;
    clock.time = accepted;
    auto frame = solidFrame(1024, 768, kRed);
    deliver(frame, -0.02);
    const double pts = accepted - 0.02;

    // pts lies before the black frame's stamp: not sent again.
    tick(0.0);
    EXPECT_EQ(publisher.sent.size(), 1u);

    // A later frame with its own stamp goes out once, without a copy.
    tick(1.0 / 30);
    auto frame2 = solidFrame(1024, 768, kRed);
    deliver(frame2, 0.0, 2);
    const double pts2 = clock.time;
    tick(0.001);
    ASSERT_EQ(publisher.sent.size(), 2u);
    EXPECT_EQ(publisher.sent[1].ptsNs, std::llround(pts2 * 1e9));
    // The published address equals the delivered frame's, so the fed buffer itself is sent.
    EXPECT_EQ(publisher.sent[1].address, frame2.get());
    (void)pts;

    // Nothing more until 0.25 s after acceptance.
    for (int i = 0; i < 6; ++i)
        tick(1.0 / 30);
    EXPECT_EQ(publisher.sent.size(), 2u);
    // Then the same frame with current stamps until 1.0 s.
    tick(0.06);
    ASSERT_EQ(publisher.sent.size(), 3u);
    EXPECT_EQ(publisher.sent[2].ptsNs, std::llround(clock.time * 1e9));
    EXPECT_EQ(publisher.sent[2].centre, kRed);
    // At 0.961 s after acceptance the frame still repeats; 0.1 s more passes 1.0 s, and black
    // follows.
    tick(0.7);
    EXPECT_EQ(publisher.sent.back().centre, kRed);
    // Then black.
    tick(0.1);
    EXPECT_EQ(publisher.sent.back().centre, kBlack);
    // Stamps rise strictly across every publish, black and repeated frames included.
    for (std::size_t i = 1; i < publisher.sent.size(); ++i)
        EXPECT_GT(publisher.sent[i].ptsNs, publisher.sent[i - 1].ptsNs);
}

TEST_F(CameraDeviceTest, OtherSizeIsScaledOntoBlackInTheActiveFormat) {
    device.start(false);
    startFeeding();
    tick();
    clock.time += 0.01;
    // 1280x720 scaled by 0.8 fills 1024x576, leaving 96-row black bars above and below. The centre
    // is therefore a scaled red and the corner black.
    deliver(solidFrame(1280, 720, kRed), 0);
    tick(0.001);
    ASSERT_EQ(publisher.sent.size(), 2u);
    const auto &out = publisher.sent[1];
    EXPECT_EQ(out.width, 1024);
    EXPECT_EQ(out.height, 768);
    EXPECT_TRUE(scaledColour(out.centre, kRed));
    EXPECT_EQ(out.corner, kBlack);

    // Switching the source to 16:9 publishes the same frame unchanged.
    ASSERT_EQ(device.source().setProperties({1, std::nullopt}), 0);
    clock.time += 0.01;
    deliver(solidFrame(1280, 720, kRed), 0, 2); // pull was re-issued by the tick
    tick(0.001);
    EXPECT_EQ(publisher.sent.back().width, 1280);
    EXPECT_EQ(publisher.sent.back().address, device.latest().get());
}

TEST_F(CameraDeviceTest, LateCompletionFromAnEndedSinkRunIsIgnored) {
    startFeeding();
    tick();
    ASSERT_EQ(feed.pending.size(), 1u);
    // Taking the completion out of the queue keeps deliver from answering it, so the test can call
    // it after its run has ended.
    auto stale = std::move(feed.pending.front());
    feed.pending.pop_front();

    device.stop(true);
    startFeeding();
    tick(1.0 / 30);
    EXPECT_EQ(feed.requestsFrom.size(), 2u) << "the new run's first pull is not blocked";

    // The stale completion carries a sample that would otherwise pass. It must not set latest,
    // satisfy the new run's pull or send a notice.
    stale({SinkSample{solidFrame(1024, 768, kRed), kPixelFormatBGRA, clock.time}, 9, 0});
    EXPECT_EQ(device.latest(), nullptr);
    EXPECT_TRUE(device.consuming()) << "the new run's pull is still outstanding";
    EXPECT_TRUE(feed.notices.empty());

    deliver(solidFrame(1024, 768, kRed), 0, 10);
    EXPECT_NE(device.latest(), nullptr);
}

TEST_F(CameraDeviceTest, CompletionAfterTheDeviceIsGoneIsHarmless) {
    std::function<void(SinkCompletion)> stale;
    {
        FakeTimers localTimers;
        // The local device has its own timers and is destroyed at the end of the block, while its
        // pull is still held in stale.
        CameraDevice local{{clock, localTimers, feed, publisher, credentials, verifier, log}};
        ASSERT_TRUE(local.authorize(app, true));
        local.start(true);
        localTimers.fire();
        stale = std::move(feed.pending.front());
        feed.pending.pop_front();
    }
    // The device that issued this pull no longer exists; answering it must do nothing observable,
    // not even a notice.
    stale({SinkSample{solidFrame(1024, 768, kRed), kPixelFormatBGRA, clock.time}, 1, 0});
    EXPECT_TRUE(feed.notices.empty());
}

// Something that happens every second is told once at once, then as one count a period,
// every time counted; after a quiet period it is told at once again.
TEST(EventTallyTest, CountsEveryTimeAndSaysItAtMostOnceAPeriod) {
    FakeTimers timers;
    std::vector<std::pair<std::uint64_t, bool>> said;
    // A 60 s period; the first firing right after construction comes before any note and so says
    // nothing.
    EventTally tally(timers, 60,
                     [&](std::uint64_t count, bool first) { said.emplace_back(count, first); });
    EXPECT_EQ(timers.period, 60);
    timers.fire(); // the timer's first firing comes at once
    EXPECT_TRUE(said.empty());

    // The first note after a quiet period is said at once, with first true. Further notes in that
    // period only add to the count, which the next firing says with first false.
    tally.note();
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said.back(), std::make_pair(std::uint64_t(1), true));
    for (int i = 0; i < 45; ++i)
        tally.note();
    EXPECT_EQ(said.size(), 1u) << "nothing more within the period";
    timers.fire();
    ASSERT_EQ(said.size(), 2u);
    EXPECT_EQ(said.back(), std::make_pair(std::uint64_t(45), false));

    tally.note(); // the period after one with events: counted, not said at once
    EXPECT_EQ(said.size(), 2u);
    timers.fire();
    EXPECT_EQ(said.back(), std::make_pair(std::uint64_t(1), false));
    timers.fire(); // a quiet period says nothing
    EXPECT_EQ(said.size(), 3u);
    // After the quiet period the next note is said at once again, counted from one.
    tally.note();
    ASSERT_EQ(said.size(), 4u);
    EXPECT_EQ(said.back(), std::make_pair(std::uint64_t(1), true));
}

} // namespace
