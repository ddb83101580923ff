/*
 * Checks ProgramVideoRenderer::render, which takes a captured frame, a capture time, caller
 * regions, host regions and per-participant regions. It returns either the very same image or a
 * copy with pixelation in 32-pixel blocks and burnt-in captions. Each test first records censor
 * state on the shared engine, then renders. An equal cacheKey proves the renderer handed back the
 * untouched frame without copying it. Otherwise changesAgainst counts the pixels that changed
 * inside and outside the expected rectangles. SetUp installs a FakeTranscription in the engine so
 * the caption test can feed blocks and switch captions on through the kept pointer.
 */
#include "Services/ProgramVideoRenderer.h"

#include "EngineFixture.h"
#include "FrameTestSupport.h"

#include <limits>

namespace {

using Regions = ProgramVideoRenderer::Regions;

// Fed in as region numbers so the validation cases can show that non-finite values are refused.
constexpr double notANumber = std::numeric_limits<double>::quiet_NaN();
constexpr double infinite = std::numeric_limits<double>::infinity();

class ProgramVideoRendererTest : public EngineFixture {
protected:
    // Shared with the FakeTranscription made in SetUp, so the fixture and the engine-owned object
    // write to one record.
    std::shared_ptr<FakeTranscription::Calls> calls = std::make_shared<FakeTranscription::Calls>();
    // Points at the transcription the engine owns after SetUp; it stays usable only while the
    // engine keeps it.
    FakeTranscription *transcription = nullptr;
    // The clipping cases imply a 640 by 480 frame: a region at 600,440 sized 100 is cut to 40 by
    // 40, and the caption test splits the picture at row 240.
    QImage frame = detailedFrame();

    // The base SetUp must run first so that engine exists. The raw pointer is taken before the
    // unique_ptr is moved away, because after the move the unique_ptr is empty.
    void SetUp() override {
        EngineFixture::SetUp();
        auto owned = std::make_unique<FakeTranscription>(calls);
        transcription = owned.get();
        engine->setTranscription(std::move(owned));
    }

    // Censors one source's video over [T, T + 1].
    void censor(uint32_t source) { engine->recordCensor(source, T, T + 1, true); }

    // The default capture time, T + 0.5, lies in the middle of the censored interval [T, T + 1]
    // that censor() records.
    QImage render(const Regions &regions, const Regions &hostRegions = {},
                  const ProgramVideoRenderer::ParticipantRegions &participants = {},
                  double at = T + 0.5) {
        // Always renders the fixture's frame, so cacheKey comparisons against frame are
        // meaningful.
        return ProgramVideoRenderer::render(frame, at, regions, hostRegions, participants, *engine);
    }

    // Every pixel inside the rectangles changed except a few that happen to match their
    // block's average; none outside changed.
    void expectPixelatedExactly(const QImage &result, const QList<QRect> &rects) {
        ASSERT_FALSE(result.isNull());
        EXPECT_EQ(result.size(), frame.size());
        // inRects turns the expected rectangles into a per-pixel predicate; changesAgainst then
        // counts changed pixels on each side of it.
        const PixelChanges changes = changesAgainst(frame, result, inRects(rects));
        EXPECT_EQ(changes.outside, 0);
        // Integer arithmetic: with 5,000 pixels inside, more than 4,500 must have changed.
        EXPECT_GT(changes.inside, changes.insideTotal * 9 / 10);
    }
};

} // namespace

// A region must be exactly four finite numbers with positive width and height. Bad regions are
// dropped one by one, and good ones are cut to the frame. For example, 600,440 sized 100 by 100
// ends at 640,480, leaving 40 by 40.
TEST_F(ProgramVideoRendererTest, CallerRegionsAreValidatedAndClippedToTheFrame) {
    censor(2);
    // Each case pairs the caller regions passed in with the rectangles expected to come out
    // pixelated.
    const struct {
        const char *name;
        Regions regions;
        QList<QRect> pixelated;
    } cases[] = {
        {"zero width", {{10, 20, 0, 5}}, {}},
        {"negative height", {{10, 20, 5, -5}}, {}},
        {"three numbers", {{1, 2, 3}}, {}},
        {"five numbers", {{1, 2, 3, 4, 5}}, {}},
        {"infinite", {{0, 0, infinite, 10}}, {}},
        {"not a number", {{notANumber, 0, 10, 10}}, {}},
        {"wholly outside", {{700, 10, 50, 50}, {-80, -80, 50, 50}}, {}},
        {"top-left", {{0, 0, 100, 50}}, {QRect(0, 0, 100, 50)}},
        {"over the edge", {{600, 440, 100, 100}}, {QRect(600, 440, 40, 40)}},
        {"bad beside good", {{1, 2, 3}, {64, 64, 64, 32}}, {QRect(64, 64, 64, 32)}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QImage result = render(c.regions);
        // An empty expectation means no usable region is left, and the renderer must then return
        // the same image object rather than an identical copy.
        if (c.pixelated.isEmpty())
            EXPECT_EQ(result.cacheKey(), frame.cacheKey());
        else
            expectPixelatedExactly(result, c.pixelated);
    }
}

TEST_F(ProgramVideoRendererTest, PixelationIsInBlocksOfThirtyTwoPixels) {
    censor(2);
    // A 64 by 64 region covers exactly four 32-pixel blocks.
    const QImage result = render({{0, 0, 64, 64}});
    // One colour per block, the block's average; neighbouring blocks differ here.
    EXPECT_EQ(result.pixel(0, 0), result.pixel(31, 31));
    // Columns 31 and 32 lie on either side of a block boundary.
    EXPECT_NE(result.pixel(31, 0), result.pixel(32, 0));
    EXPECT_EQ(result.pixel(32, 32), result.pixel(63, 63));
    const QRgb first = result.pixel(0, 0);
    // 15.5 is the mean of 0 through 31, the values a coordinate takes across one block, so the
    // block colour is an average, not a sampled pixel.
    EXPECT_NEAR(qRed(first), 15.5, 1);
    EXPECT_NEAR(qGreen(first), 15.5, 1);
}

TEST_F(ProgramVideoRendererTest, NothingCensoredGivesTheSameImageBack) {
    // No censor has been recorded at all, so caller, host and participant regions are all ignored.
    const QImage result = render({{0, 0, 100, 50}}, {{0, 0, 100, 50}}, {{"p", {{0, 0, 9, 9}}}});
    EXPECT_EQ(result.cacheKey(), frame.cacheKey());
}

// The censored span is closed at both ends: T - 0.01 and T + 1.01 fall outside it, while exactly T
// + 1 still counts.
TEST_F(ProgramVideoRendererTest, CallerRegionsOnlyWhileCallersAreCensoredAtCaptureTime) {
    censor(2);
    EXPECT_EQ(render({{0, 0, 100, 50}}, {}, {}, T - 0.01).cacheKey(), frame.cacheKey());
    EXPECT_EQ(render({{0, 0, 100, 50}}, {}, {}, T + 1.01).cacheKey(), frame.cacheKey());
    expectPixelatedExactly(render({{0, 0, 100, 50}}, {}, {}, T + 1), {QRect(0, 0, 100, 50)});
}

// Source 0 is censored with no call open, so the whole frame is pixelated, whatever regions were
// passed.
TEST_F(ProgramVideoRendererTest, ACensoredHostOutsideACallLosesTheWholeFrame) {
    censor(0);
    expectPixelatedExactly(render({{0, 0, 10, 10}}, {{0, 0, 10, 10}}), {frame.rect()});
}

// With a call open and source 2 not censored, the caller regions at 300,300 have no effect. An
// empty host region list then leaves the frame unchanged.
TEST_F(ProgramVideoRendererTest, InACallOnlyTheHostRegionsArePixelated) {
    engine->setVideoCallOpen(true);
    censor(0);
    expectPixelatedExactly(render({{300, 300, 50, 50}}, {{0, 0, 64, 32}}), {QRect(0, 0, 64, 32)});
    EXPECT_EQ(render({}, {}).cacheKey(), frame.cacheKey());
}

TEST_F(ProgramVideoRendererTest, CensoredParticipantsAddTheirOwnRegions) {
    engine->setVideoCallOpen(true);
    auto &registry = engine->videoParticipants();
    // Each receive registers a participant and assigns it a source number in the registry.
    ASSERT_TRUE(registry.receive("a", "Ann", false, participantChunk(), T, engine->audio()));
    ASSERT_TRUE(registry.receive("b", "Bo", false, participantChunk(), T, engine->audio()));
    ASSERT_TRUE(registry.receive("c", "Cy", false, participantChunk(), T, engine->audio()));
    // The sources are read back from the registry rather than assumed, because the registry
    // chooses them.
    const uint32_t sourceA = registry.entries().value("a").source;
    const uint32_t sourceB = registry.entries().value("b").source;
    censor(sourceA);
    censor(sourceB);
    // "b" has no regions on this frame, "c" is not censored.
    const QImage result =
        render({}, {}, {{"a", {{0, 0, 64, 64}, {128, 128, 32, 32}}}, {"c", {{300, 300, 64, 64}}}});
    expectPixelatedExactly(result, {QRect(0, 0, 64, 64), QRect(128, 128, 32, 32)});
}

TEST_F(ProgramVideoRendererTest, CaptionsAreBurntInOnlyWhileActive) {
    // A block alone draws nothing; the first render must still return the original image.
    transcription->blocks = {{"Ann", {{"hello", T, T + 0.4}}}};
    EXPECT_EQ(render({}).cacheKey(), frame.cacheKey());

    transcription->captionsActive = true;
    const QImage captioned = render({});
    ASSERT_FALSE(captioned.isNull());
    EXPECT_NE(captioned.cacheKey(), frame.cacheKey());
    // Only the lower part of the picture carries the box.
    const PixelChanges changes =
        changesAgainst(frame, captioned, [](int, int y) { return y >= 240; });
    EXPECT_EQ(changes.outside, 0);
    EXPECT_GT(changes.inside, 0);
}
