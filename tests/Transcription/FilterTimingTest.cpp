#include "SimulatedShow.h"

#include <gtest/gtest.h>
#include <sstream>

// Listed words at random times in the host's and a caller's speech, then in a video call of
// the host and two guests, against a recognizer of a given real-time factor and 40 ms per
// call, with the pages delivering late and stalling now and then, a word cut off at a
// window's edge missed: at a 5 s delay each must be off the air before it airs. Dense shows
// put long words on every speaker at once, some at the worst place for the windows.
TEST(FilterTimingTest, EveryListedWordIsMarkedBeforeItAirs) {
    struct Case {
        const char *name;
        double realTimeFactor;
        bool captions;
        bool dense = false;
        bool filterOnMidShow = false;
        double settingsEvery = 0;
        std::vector<std::pair<double, uint32_t>> dumps = {};
        std::optional<std::pair<double, double>> delayChange = std::nullopt;
        double delay = 5;
        // Guests of the video call in the show's second half; none: host and caller only.
        int guests = 2;
    };
    // Near the limits the harder show allows (bench: largestFactor), where a worker that
    // counts a source read past what had arrived, or forgets what it read when a setting
    // restarts it, lets listed words through.
    const Case cases[] = {
        {"host and caller", 0.2, false, true, false, 0, {}, {}, 5, -1},
        {"host and caller, captions toggled every 4 s", 0.23, true, true, false, 4, {}, {}, 5, -1},
        {"host and caller, pixelation toggled every 2 s, dumps",
         0.22,
         false,
         true,
         false,
         2,
         {{11, 2}, {27, 0}},
         {},
         5,
         -1},
        {"then two guests", 0.15, false, true},
        {"then two guests, captions toggled every 4 s", 0.17, true, true, false, 4},
        {"delay shortened from 10 s to 5 s",
         0.15,
         false,
         true,
         false,
         0,
         {},
         std::pair{9.0, 5.0},
         10},
        // On 3.4 s after the host began a listed word: older than a 3 s window holds.
        {"filter switched on mid-show", 0.1, true, false, true},
    };
    for (const Case &c : cases) {
        for (const unsigned seed : {1u, 2u, 3u}) {
            SCOPED_TRACE(testing::Message()
                         << c.name << " r " << c.realTimeFactor << " seed " << seed);
            SimulatedShow show(
                {.realTimeFactor = c.realTimeFactor,
                 .captions = c.captions,
                 .delay = c.delay,
                 .segments = c.guests < 0 ? std::vector<SimulatedShow::Segment>{{0, 40, -1}}
                                          : std::vector<SimulatedShow::Segment>{{0, 20, -1},
                                                                                {20, 40, c.guests}},
                 .filterOnAt = c.filterOnMidShow ? std::optional(12.0) : std::nullopt,
                 .seed = seed,
                 .dense = c.dense,
                 .dumps = c.dumps,
                 .delayChange = c.delayChange,
                 .settingsEvery = c.settingsEvery});
            if (c.filterOnMidShow) {
                const auto &words = show.words();
                const auto anchor = std::find_if(words.begin(), words.end(), [](const auto &w) {
                    return w.source == 0 && w.start > SimulatedShow::T + 8;
                });
                ASSERT_NE(anchor, words.end());
                show.switchFilterOnAt(anchor->start - SimulatedShow::T + 3.4);
            }
            ASSERT_TRUE(show.run()) << show.transcription().status().toStdString();
            const auto required = show.required();
            ASSERT_GE(required.size(), 10u);
            std::ostringstream aired;
            for (const SimulatedShow::Word &w : show.aired())
                aired << " source " << w.source << " " << w.start - SimulatedShow::T << "-"
                      << w.end - SimulatedShow::T << ";";
            EXPECT_EQ(aired.str(), "") << "period " << show.meanPeriod();
            EXPECT_GE(show.transcription().bleepedWords(), qint64(required.size()));
            if (!c.filterOnMidShow) {
                EXPECT_EQ(show.transcription().lateWords(), 0);
            }
        }
    }
}
