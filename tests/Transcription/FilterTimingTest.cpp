#include "SimulatedShow.h"

#include <gtest/gtest.h>
#include <sstream>

// Listed words at random times in the host's and a caller's speech, then in a video call of
// the host and two guests, against a recognizer of a given real-time factor: at a 5 s delay
// each must be off the air before it airs. Dense shows put long words on every speaker at
// once, some at the worst place for the windows.
TEST(FilterTimingTest, EveryListedWordIsMarkedBeforeItAirs) {
    struct Case {
        const char *name;
        double realTimeFactor;
        bool captions;
        bool filterOnMidShow;
    };
    const Case cases[] = {
        {"captions off", 0.2, false, false},
        {"captions on", 0.1, true, false},
        // On 3.4 s after the host began a listed word: older than a 3 s window holds.
        {"filter switched on mid-show", 0.1, true, true},
    };
    for (const Case &c : cases) {
        for (const unsigned seed : {1u, 2u, 3u}) {
            SCOPED_TRACE(testing::Message()
                         << c.name << " r " << c.realTimeFactor << " seed " << seed);
            SimulatedShow show(
                {.realTimeFactor = c.realTimeFactor,
                 .captions = c.captions,
                 .delay = 5,
                 .segments = {{0, 20, -1}, {20, 40, 2}},
                 .filterOnAt = c.filterOnMidShow ? std::optional(12.0) : std::nullopt,
                 .seed = seed});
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
