// Global and per-source dumps: refusals, the render guard, and how marks sound.
#include "TimelineTestSupport.h"

#include <gtest/gtest.h>

using namespace timeline_test;

namespace {

constexpr uint32_t kCapacity = 96000;
constexpr uint32_t kSilence = VRNMediaTimelineModeSilence;
constexpr uint32_t kTone = VRNMediaTimelineModeTone;

// Publishes a render whose first source frame is the given position.
void renderFrom(VRNMediaTimeline *timeline, uint64_t sourcePosition) {
    // The render placed at output position sourcePosition + 48000 starts its source frames 48000
    // earlier, and the assert checks that the timeline recorded exactly the given source position
    // as its last render.
    renderOne(timeline, sourcePosition + 48000);
    ASSERT_EQ(VRNMediaTimelineLastRender(timeline), sourcePosition);
}

// Slots are shared by positions one capacity apart, so markMode is given the position as well as
// the slot's value; a mark set for p then reads as 0 at p + capacity, as the last test shows by
// sound.
uint32_t globalMode(const VRNMediaTimeline *timeline, uint64_t position) {
    return vrn::timeline::markMode(timeline->dumpMarks[position % timeline->capacity].load(),
                                   position);
}

// Reads the source's own marks array, so it is used only for sources whose array is in place,
// including source 7 after it was registered and retired.
uint32_t sourceMode(const VRNMediaTimeline *timeline, uint32_t source, uint64_t position) {
    const auto *marks = timeline->sourceDumps[source].load();
    return vrn::timeline::markMode(marks[position % timeline->capacity].load(), position);
}

// Every refused dump returns its end unchanged, so a caller cannot tell a refusal from a range
// lying wholly behind the render; the full scans of both mark arrays show nothing was written.
TEST(MediaTimelineDump, RefusedDumpsReturnEndAndMarkNothing) {
    struct Case {
        const char *name;
        uint32_t source;
        uint64_t start;
        uint64_t end;
        uint32_t mode;
    };
    const Case cases[] = {
        {"empty range", 2, 5000, 5000, kTone},
        {"reversed range", 2, 6000, 5000, kTone},
        {"mode 0", 2, 5000, 6000, 0},
        {"mode 3", 2, 5000, 6000, 3},
        {"longer than capacity", 2, 5000, 5000 + kCapacity + 1, kSilence},
    };
    for (const auto &c : cases) {
        // A fresh timeline per case keeps one case's marks from showing up in another's scan.
        auto timeline = makeTimeline(kCapacity);
        auto *t = timeline.get();
        EXPECT_EQ(VRNMediaTimelineDump(t, c.start, c.end, c.mode), c.end) << c.name;
        EXPECT_EQ(VRNMediaTimelineDumpSource(t, c.source, c.start, c.end, c.mode), c.end) << c.name;
        for (uint32_t i = 0; i < kCapacity; ++i) {
            ASSERT_EQ(timeline->dumpMarks[i].load(), 0u) << c.name;
            ASSERT_EQ(timeline->sourceDumps[c.source].load()[i].load(), 0u) << c.name;
        }
    }

    auto timeline = makeTimeline(kCapacity);
    auto *t = timeline.get();
    // Source 64 lies past the last source index, 63, and is refused like an unregistered or
    // retired source.
    EXPECT_EQ(VRNMediaTimelineDumpSource(t, 64, 5000, 6000, kTone), 6000u);
    EXPECT_EQ(VRNMediaTimelineDumpSource(t, 7, 5000, 6000, kTone), 6000u) << "never registered";
    ASSERT_EQ(VRNMediaTimelineRegisterSource(t, 7), 1);
    VRNMediaTimelineRetireSource(t, 7);
    EXPECT_EQ(VRNMediaTimelineDumpSource(t, 7, 5000, 6000, kTone), 6000u) << "retired";
    EXPECT_EQ(sourceMode(t, 7, 5000), 0u);
    // A range of exactly the capacity is accepted and marked from its start, so the result is
    // 5000, not the end.
    EXPECT_EQ(VRNMediaTimelineDump(t, 5000, 5000 + kCapacity, kSilence), 5000u)
        << "exactly the capacity is allowed";
}

// A dump never marks positions at or before the guard, here 10,000 + 480 = 10,480; it returns the
// first position it marked. For example, 5000 to 20000 marks 10480 to 19999 and returns 10480,
// while 5000 to 10400 lies wholly behind the guard, marks nothing and returns 10400.
TEST(MediaTimelineDump, GuardKeepsMarksAheadOfTheRender) {
    struct Case {
        uint64_t start;
        uint64_t end;
        uint32_t mode;
        uint64_t result;
    };
    // With the last render at source position 10,000 the guard is 10,480.
    const Case cases[] = {
        {5000, 20000, kTone, 10480},    {12000, 20000, kSilence, 12000},
        {5000, 10400, kSilence, 10400}, {5000, 10480, kSilence, 10480},
        {10479, 10481, kTone, 10480},
    };
    for (const auto &c : cases) {
        for (const bool global : {false, true}) {
            auto timeline = makeTimeline(kCapacity);
            auto *t = timeline.get();
            renderFrom(t, 10000);
            const uint64_t result = global
                                        ? VRNMediaTimelineDump(t, c.start, c.end, c.mode)
                                        : VRNMediaTimelineDumpSource(t, 2, c.start, c.end, c.mode);
            EXPECT_EQ(result, c.result) << c.start << " global " << global;
            // The scan runs one position before the start through the end itself, so a mark that
            // spills past either edge of the range is caught.
            for (uint64_t p = c.start - 1; p <= c.end; ++p) {
                const bool marked = p >= c.result && p < c.end;
                const uint32_t mode = global ? globalMode(t, p) : sourceMode(t, 2, p);
                ASSERT_EQ(mode, marked ? c.mode : 0u) << p << " global " << global;
            }
        }
    }
}

// Each source's sample is a distinct power of two, so every sum the mix can produce compares
// exactly, and which sources are present can be read off the result.
TEST(MediaTimelineDump, HowMarksSound) {
    constexpr float host = 0.25f;    // source 0
    constexpr float caller = 0.125f; // source 2
    constexpr float guest = 0.0625f; // source 9
    // 64 is no source, so a Mark with it is skipped and stands for no per-source mark.
    constexpr uint32_t none = 64;
    struct Mark {
        uint32_t source;
        uint32_t mode;
    };
    struct Case {
        const char *name;
        uint32_t globalMode; // 0: none
        Mark first;
        Mark second;
        float (*expected)(float tone); // summed in the mix's order: global, 0, 1, 2, ...
    };
    const Case cases[] = {
        {"no marks", 0, {none, 0}, {none, 0}, [](float) { return host + caller + guest; }},
        {"global tone keeps the host",
         kTone,
         {none, 0},
         {none, 0},
         [](float tone) { return tone + host; }},
        {"global silence keeps the host",
         kSilence,
         {none, 0},
         {none, 0},
         [](float) { return host; }},
        {"caller silenced alone", 0, {2, kSilence}, {none, 0}, [](float) { return host + guest; }},
        {"caller bleeped alone",
         0,
         {2, kTone},
         {none, 0},
         [](float tone) { return host + tone + guest; }},
        {"host bleeped under a global silence",
         kSilence,
         {0, kTone},
         {none, 0},
         [](float tone) { return tone; }},
        {"global covers per-source marks",
         kSilence,
         {2, kTone},
         {none, 0},
         [](float) { return host; }},
        {"two bleeps add two tones",
         0,
         {0, kTone},
         {9, kTone},
         [](float tone) { return tone + caller + tone; }},
    };
    for (const auto &c : cases) {
        auto timeline = makeTimeline(kCapacity);
        auto *t = timeline.get();
        // Source 9 must be registered before it can take writes or marks; sources 0 and 2 are
        // written here without registering.
        ASSERT_EQ(VRNMediaTimelineRegisterSource(t, 9), 1);
        const uint64_t p = 20003;
        write(t, 0, p, {host});
        write(t, 2, p, {caller});
        write(t, 9, p, {guest});
        if (c.globalMode != 0) {
            EXPECT_EQ(VRNMediaTimelineDump(t, p, p + 1, c.globalMode), p) << c.name;
        }
        for (const Mark &mark : {c.first, c.second}) {
            if (mark.source != none) {
                EXPECT_EQ(VRNMediaTimelineDumpSource(t, mark.source, p, p + 1, mark.mode), p)
                    << c.name;
            }
        }
        // The tone must be non-zero at p, or the tone cases could not be told apart from silence.
        ASSERT_NE(toneAt(p), 0.0f);
        // Rendering at p + 48000 reads source frame p, the one every mark in the case covers.
        EXPECT_EQ(renderOne(t, p + 48000), c.expected(toneAt(p))) << c.name;
    }
}

TEST(MediaTimelineDump, GlobalToneWithoutRemoteSources) {
    auto timeline = makeTimeline(kCapacity);
    auto *t = timeline.get();
    const uint64_t p = 30000;
    ASSERT_EQ(VRNMediaTimelineDump(t, p, p + 480, kTone), p);
    const auto out = render(t, p + 48000, 480);
    for (uint32_t i = 0; i < 480; ++i) {
        ASSERT_EQ(out[i], toneAt(p + i)) << i;
    }
    EXPECT_EQ(VRNMediaTimelineMatches(t), 0u);
}

TEST(MediaTimelineDump, LastMarkWinsAndMarksKeepTheirPosition) {
    auto timeline = makeTimeline(kCapacity);
    auto *t = timeline.get();
    const uint64_t p = 40005;
    write(t, 2, p, {0.5f});
    write(t, 2, p + kCapacity, {0.5f});
    // Silence and then tone on the same position leave tone, since a later mark replaces the
    // earlier one in its slot.
    EXPECT_EQ(VRNMediaTimelineDumpSource(t, 2, p, p + 1, kSilence), p);
    EXPECT_EQ(VRNMediaTimelineDumpSource(t, 2, p, p + 1, kTone), p);
    EXPECT_EQ(renderOne(t, p + 48000), toneAt(p));
    EXPECT_EQ(renderOne(t, p + kCapacity + 48000), 0.5f) << "a mark at p leaves p + capacity";

    // A second Clear must remove both the global silence and the source tone, so the rewritten
    // sample sounds unmarked.
    VRNMediaTimelineClear(t);
    EXPECT_EQ(VRNMediaTimelineDump(t, p, p + 1, kSilence), p);
    EXPECT_EQ(VRNMediaTimelineDumpSource(t, 2, p, p + 1, kTone), p);
    VRNMediaTimelineClear(t);
    write(t, 2, p, {0.5f});
    EXPECT_EQ(renderOne(t, p + 48000), 0.5f) << "clear removes every mark";
}

} // namespace
