/*
 * Tests ProgramPreview, which takes encoded camera frames and shows two things: a live input
 * throttled to 15 frames a second, and an output held back by the engine's playback delay,
 * pixelated where censored and captioned from the transcription. The fixture installs a fake
 * transcription and an enabled preview in the engine, and moves the clock with advanceTo before
 * each receive, so the delay, its change epochs and the censor records all use the frames' clock.
 * The tests cover delay changes both ways, published output in place of self-delayed frames, and
 * undecodable frames.
 */
#include "Models/ProgramPreview.h"

#include "EngineFixture.h"
#include "FrameTestSupport.h"
#include "Models/ProgramEngineAssembly.h"
#include "Platform/Speech/FakeSpeechEngine.h"
#include "Services/JpegCodec.h"

#include <QSignalSpy>

namespace {

constexpr double frameInterval = 1.0 / 30.0;

class ProgramPreviewTest : public EngineFixture {
protected:
    std::shared_ptr<FakeTranscription::Calls> calls = std::make_shared<FakeTranscription::Calls>();
    FakeTranscription *transcription = nullptr;
    ProgramPreview *preview = nullptr;
    // The expected output when nothing alters a frame is this decode of a 160 x 120 detailed
    // frame, not the source image, because JPEG is lossy.
    QByteArray jpeg = JpegCodec::encode(detailedFrame(160, 120));
    QImage decoded = JpegCodec::decode(jpeg);

    void SetUp() override {
        EngineFixture::SetUp();
        auto ownedTranscription = std::make_unique<FakeTranscription>(calls);
        // Raw pointers are kept before ownership moves into the engine, so the tests can still
        // reach both objects afterwards.
        transcription = ownedTranscription.get();
        engine->setTranscription(std::move(ownedTranscription));
        auto ownedPreview = std::make_unique<ProgramPreview>();
        preview = ownedPreview.get();
        engine->setPreview(std::move(ownedPreview));
        preview->setEnabled(true);
    }

    // One frame captured and handed over now (a live camera).
    void frameAt(double t, bool published = false, const QByteArray &bytes = {},
                 const FrameRegions &hostRegions = {}) {
        // Moving the clock first makes the capture time equal to now, like a camera with no lag.
        advanceTo(t);
        preview->receive(bytes.isNull() ? jpeg : bytes, t, {}, hostRegions, {}, *engine, published,
                         t);
    }

    // Frames every 1/30 s over [from, to).
    void framesFrom(double from, double to, const FrameRegions &hostRegions = {}) {
        // Repeated addition of 1/30 drifts slightly, which is why later checks allow one frame
        // interval of slack.
        for (double t = from; t < to; t += frameInterval)
            frameAt(t, false, {}, hostRegions);
    }

    // The delay off (1 s) at once, so delayed output appears quickly.
    void oneSecondDelay() {
        engine->setDumpDelayEnabled(false);
        // Turning the dump delay off must leave a 1 s playback delay, against the 5 s the fixture
        // otherwise starts with.
        ASSERT_EQ(engine->playbackDelay(now()), 1);
    }
};

} // namespace

TEST_F(ProgramPreviewTest, TheEngineAssemblyGivesTheEngineAPreview) {
    auto assembled = makeProgramEngine(*defaults, audioSystem, alert,
                                       std::make_shared<FakeSpeechEngine>(), timers);
    EXPECT_NE(dynamic_cast<ProgramPreview *>(assembled->preview()), nullptr);
    EXPECT_NE(assembled->transcription(), nullptr);
}

TEST_F(ProgramPreviewTest, AClosedPreviewChangesNothing) {
    preview->setEnabled(false);
    QSignalSpy inputs(preview, &ProgramPreview::inputChanged);
    QSignalSpy outputs(preview, &ProgramPreview::outputChanged);
    const double before = engine->lastVideoFrameAt();
    framesFrom(T, T + 7);
    preview->showPublishedOutput(decoded, T);
    preview->refreshOutput(*engine);
    // While closed, the preview does not buffer frames in the engine, emits no signals and takes
    // no published image.
    EXPECT_EQ(engine->lastVideoFrameAt(), before);
    EXPECT_EQ(inputs.count(), 0);
    EXPECT_EQ(outputs.count(), 0);
    EXPECT_FALSE(preview->firstFrameAt());
}

TEST_F(ProgramPreviewTest, LiveFramesShowAtMostFifteenTimesASecond) {
    frameAt(T);
    EXPECT_EQ(preview->inputTime(), T);
    EXPECT_EQ(preview->firstFrameAt(), T);
    EXPECT_EQ(engine->lastVideoFrameAt(), T);
    ASSERT_FALSE(preview->input().isNull());
    const qint64 first = preview->input().cacheKey();

    // 0.05 s is under 1/15 s after the frame last shown, so the input image stays the same while
    // the engine still records the frame.
    frameAt(T + 0.05);
    EXPECT_EQ(preview->inputTime(), T);
    EXPECT_EQ(preview->input().cacheKey(), first);
    EXPECT_EQ(engine->lastVideoFrameAt(), T + 0.05); // buffered all the same

    frameAt(T + 1.0 / 15.0);
    EXPECT_EQ(preview->inputTime(), T + 1.0 / 15.0);
    EXPECT_EQ(preview->firstFrameAt(), T);
}

TEST_F(ProgramPreviewTest, TheOutputIsTheFrameTheDelayLetsOutNow) {
    // With a 5 s delay, output needs a frame at least 5 s old, and by T + 4.9 none exists.
    ASSERT_EQ(engine->playbackDelay(now()), 5);
    framesFrom(T, T + 4.9);
    EXPECT_TRUE(preview->output().isNull());
    EXPECT_FALSE(preview->outputTime());

    framesFrom(T + 4.9, T + 6.5);
    const double playing = *preview->inputTime();
    ASSERT_TRUE(preview->outputTime());
    // The output lags the input by 5 s, within one frame: with input at T + 6.49, the output time
    // falls in (T + 1.457, T + 1.49].
    EXPECT_LE(*preview->outputTime(), playing - 5 + 1e-6);
    EXPECT_GT(*preview->outputTime(), playing - 5 - frameInterval);
    // Nothing censored, captions off: the decoded frame as it is.
    EXPECT_EQ(preview->output(), decoded);
}

TEST_F(ProgramPreviewTest, FramesBeforeADelayChangeAreDropped) {
    framesFrom(T, T + 6);
    ASSERT_TRUE(preview->outputTime());
    // Quiet for over a second with audio stopped: the change applies at once.
    advanceTo(T + 7.5);
    engine->changeDelay(3);
    const double changedAt = engine->delayChangedAt();
    ASSERT_EQ(changedAt, T + 7.5);

    // A late frame from before the change opens the new epoch and is dropped.
    preview->receive(jpeg, T + 7, {}, {}, {}, *engine, false, T + 7.6);
    EXPECT_TRUE(preview->input().isNull());
    EXPECT_FALSE(preview->outputTime());
    EXPECT_FALSE(preview->firstFrameAt());

    // With 3 s counted from the first frame at T + 7.6, output is due only near T + 10.6, so there
    // is none by T + 10.5 and some by T + 11.
    framesFrom(T + 7.6, T + 10.5);
    EXPECT_EQ(preview->firstFrameAt(), T + 7.6);
    EXPECT_FALSE(preview->outputTime());
    framesFrom(T + 10.5, T + 11);
    ASSERT_TRUE(preview->outputTime());
    // No frame captured before the change is let out afterwards.
    EXPECT_GE(*preview->outputTime(), changedAt);
}

TEST_F(ProgramPreviewTest, PublishedOutputIsShownThrottledOnCaptureTimes) {
    oneSecondDelay();
    framesFrom(T, T + 2);
    ASSERT_TRUE(preview->outputTime());

    // Switching to published output starts afresh.
    frameAt(T + 2, true);
    // A published frame resets the first-frame time to its own capture time and clears the
    // self-delayed output.
    EXPECT_EQ(preview->firstFrameAt(), T + 2);
    EXPECT_EQ(preview->inputTime(), T + 2);
    EXPECT_FALSE(preview->outputTime());
    EXPECT_NE(engine->lastVideoFrameAt(), T + 2); // published frames are not buffered here

    const QImage published = plainFrame(16, 16, Qt::red);
    // Published images are throttled on the capture time passed in: T + 1.05 is under 1/15 s after
    // T + 1 and T + 0.5 is earlier, so both are skipped, while T + 1 + 1/15 is shown.
    preview->showPublishedOutput(published, T + 1);
    EXPECT_EQ(preview->outputTime(), T + 1);
    EXPECT_EQ(preview->output().cacheKey(), published.cacheKey());
    preview->showPublishedOutput(plainFrame(16, 16), T + 1.05);
    EXPECT_EQ(preview->outputTime(), T + 1);
    preview->showPublishedOutput(plainFrame(16, 16), T + 0.5);
    EXPECT_EQ(preview->outputTime(), T + 1);
    preview->showPublishedOutput(plainFrame(16, 16), T + 1 + 1.0 / 15.0);
    EXPECT_EQ(preview->outputTime(), T + 1 + 1.0 / 15.0);

    // A countdown instead of a frame: nothing published.
    preview->showPublishedOutput(QImage(), T + 2);
    EXPECT_FALSE(preview->outputTime());
    EXPECT_TRUE(preview->output().isNull());
    preview->showPublishedOutput(published, std::nullopt);
    EXPECT_FALSE(preview->outputTime());

    // Back to self-delayed output: published images are ignored again.
    frameAt(T + 3, false);
    EXPECT_EQ(preview->firstFrameAt(), T + 3);
    preview->showPublishedOutput(published, T + 3);
    EXPECT_FALSE(preview->outputTime());
}

TEST_F(ProgramPreviewTest, WhileALongerDelayFillsTheOutputIsEmpty) {
    startBufferOnly();
    framesFrom(T, T + 6);
    ASSERT_TRUE(preview->outputTime());
    engine->changeDelay(10); // from 5: boundary at now + 5, resumes 5 s later
    const double boundary = now() + 5;
    // Until the boundary the old 5 s delay still applies, so output continues.
    framesFrom(now() + frameInterval, boundary);
    EXPECT_TRUE(preview->outputTime());

    framesFrom(boundary, boundary + 4.9);
    EXPECT_TRUE(engine->resumeCountdown(now()));
    // For the 5 s the delay grows, the countdown runs and the output is cleared.
    EXPECT_FALSE(preview->outputTime());
    EXPECT_TRUE(preview->output().isNull());

    framesFrom(boundary + 4.9, boundary + 5.5);
    ASSERT_TRUE(preview->outputTime());
    // Once it resumes, the output runs 10 s behind the input.
    EXPECT_NEAR(*preview->outputTime(), *preview->inputTime() - 10, frameInterval);
}

TEST_F(ProgramPreviewTest, AShorterDelaySkipsTheFramesItCutsOut) {
    startBufferOnly();
    // Frames reach the preview 10 ms after their capture.
    const auto handOver = [&](double playing) {
        advanceTo(playing);
        // Capture is 10 ms before hand-over, so capture times fall between frame steps.
        preview->receive(jpeg, playing - 0.01, {}, {}, {}, *engine, false, playing);
    };
    for (double t = T; t < T + 6; t += frameInterval)
        handOver(t);
    engine->changeDelay(3); // from 5: boundary at now + 5
    const double boundary = now() + 5;
    for (double t = now() + frameInterval; t < boundary - 0.1; t += frameInterval)
        handOver(t);
    const std::optional<double> before = preview->outputTime();
    ASSERT_TRUE(before);

    // At the boundary the frame due (captured just before boundary − 3) is cut out.
    handOver(boundary);
    // The output keeps the earlier frame rather than showing one that the shorter delay cut out.
    EXPECT_EQ(preview->outputTime(), before);
    handOver(boundary + 0.2);
    ASSERT_TRUE(preview->outputTime());
    // At boundary + 0.2 under a 3 s delay, the frame shown is the one handed over at boundary −
    // 2.8, which was captured 10 ms earlier.
    EXPECT_NEAR(*preview->outputTime(), boundary + 0.19 - 3, 1e-6);
}

TEST_F(ProgramPreviewTest, CensoredHostVideoIsPixelatedInAndOutOfACall) {
    oneSecondDelay();
    engine->recordCensor(0, T - 1, T + 100, true);
    framesFrom(T, T + 1.5, {{0, 0, 32, 32}});
    ASSERT_FALSE(preview->output().isNull());
    // Outside a call the whole frame goes; the host regions play no part.
    PixelChanges changes = changesAgainst(decoded, preview->output(), inRects({decoded.rect()}));
    // More than 90% changed counts as pixelated; the slack covers pixels that already match their
    // block's average.
    EXPECT_GT(changes.inside, changes.insideTotal * 9 / 10);

    preview->clear();
    engine->setVideoCallOpen(true);
    engine->recordCensor(0, T + 1, T + 100, true);
    // Inside a call only the host regions are pixelated, so nothing outside the 32 x 32 square may
    // change.
    framesFrom(T + 1.5, T + 3, {{0, 0, 32, 32}});
    changes = changesAgainst(decoded, preview->output(), inRects({QRect(0, 0, 32, 32)}));
    EXPECT_EQ(changes.outside, 0);
    EXPECT_GT(changes.inside, changes.insideTotal * 9 / 10);
}

TEST_F(ProgramPreviewTest, RefreshingRendersTheSameFrameWithTheNewCaptionSize) {
    oneSecondDelay();
    transcription->captionsActive = true;
    // One block spanning T to T + 100 gives every output frame a caption, so the output differs
    // from the plain decode.
    transcription->blocks = {{"Ann", {{"hello", T, T + 100}}}};
    framesFrom(T, T + 1.5);
    const std::optional<double> shownAt = preview->outputTime();
    ASSERT_TRUE(shownAt);
    const QImage small = preview->output();
    EXPECT_NE(small, decoded);

    transcription->captionFontSize = 10;
    preview->refreshOutput(*engine);
    // Refreshing re-renders the frame at the same output time with font size 10, giving a
    // different image of the frame's own size.
    EXPECT_EQ(preview->outputTime(), shownAt);
    EXPECT_NE(preview->output(), small);
    EXPECT_EQ(preview->output().size(), decoded.size());
}

TEST_F(ProgramPreviewTest, FramesThatCannotBeDecodedShowNothing) {
    oneSecondDelay();
    QByteArray forged = jpeg;
    // The frame header claims 5000 × 5000 pixels.
    const qsizetype sof = forged.indexOf(QByteArray("\xFF\xC0", 2));
    ASSERT_GT(sof, 0);
    // The same big-endian patch as in the codec tests: 5000 is written as 0x13 then 0x88.
    forged[sof + 5] = char(5000 >> 8);
    forged[sof + 6] = char(5000 & 0xFF);
    forged[sof + 7] = char(5000 >> 8);
    forged[sof + 8] = char(5000 & 0xFF);

    for (const QByteArray &bad : {QByteArray("not a picture"), forged}) {
        preview->clear();
        // Good frames first, so that an output exists before the bad frame arrives.
        framesFrom(now() + frameInterval, now() + 1.5);
        // Live: no picture, but the time moves on.
        frameAt(now() + 0.1, false, bad);
        EXPECT_TRUE(preview->input().isNull());
        // The input image stays null, but the input time still moves to the bad frame's capture
        // time.
        EXPECT_EQ(preview->inputTime(), now());
        const std::optional<double> shownAt = preview->outputTime();
        ASSERT_TRUE(shownAt);
        // Delayed: a second later the bad frame is taken and dropped, the output stays.
        const double badAt = now();
        advanceTo(badAt + 1.05);
        // The bad frame reaches its delayed turn 1 s later; it is dropped, and the earlier output
        // image and time remain.
        preview->receive(jpeg, badAt + 1.05, {}, {}, {}, *engine, false, badAt + 1.05);
        EXPECT_EQ(preview->outputTime(), shownAt);
        EXPECT_FALSE(preview->output().isNull());
    }
}
