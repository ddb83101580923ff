#include "EngineFixture.h"

#include <cmath>

class VideoParticipantRegistryTest : public EngineFixture {
protected:
    VideoParticipantRegistry &registry() { return engine->videoParticipants(); }
    bool receive(const QString &id, bool isLocal = false, const QString &name = "Guest",
                 const QByteArray &data = participantChunk()) {
        // A chunk comes once made: its first sample as long before now as it lasts.
        return registry().receive(id, name, isLocal, data,
                                  now() - double(data.size()) / sizeof(float) / 48000,
                                  engine->audio());
    }
    uint32_t sourceOf(const QString &id) { return registry().entries().value(id).source; }
};

TEST_F(VideoParticipantRegistryTest, RefusesChunksAndTextsOutOfBounds) {
    const QString combined = QStringLiteral("e\u0301"); // one character, two code units
    const struct {
        const char *what;
        QString id;
        QString name;
        int bytes;
        bool taken;
    } cases[] = {
        {"6 bytes", "a", "", 6, false},
        {"empty chunk", "a", "", 0, false},
        {"192,004 bytes", "a", "", 192'004, false},
        {"192,000 bytes", "a", "", 192'000, true},
        {"id of 128 characters", combined.repeated(128), "", 8, true},
        {"id of 129 characters", QString(129, 'x'), "", 8, false},
        {"empty id", "", "", 8, false},
        {"name of 256 characters", "a", QString(256, 'n'), 8, true},
        {"name of 257 characters", "a", QString(257, 'n'), 8, false},
    };
    for (const auto &c : cases) {
        createEngine();
        QByteArray data(c.bytes, '\0');
        EXPECT_EQ(receive(c.id, false, c.name, data), c.taken) << c.what;
        EXPECT_EQ(registry().entries().size(), c.taken ? 1 : 0) << c.what;
    }
}

TEST_F(VideoParticipantRegistryTest, HandsOutTheLowestFreeSourceAndReusesPrunedOnes) {
    ASSERT_TRUE(receive("a"));
    ASSERT_TRUE(receive("b"));
    ASSERT_TRUE(receive("c"));
    EXPECT_EQ(sourceOf("a"), 3u);
    EXPECT_EQ(sourceOf("b"), 4u);
    EXPECT_EQ(sourceOf("c"), 5u);

    advanceTo(T + 30);
    ASSERT_TRUE(receive("a"));
    ASSERT_TRUE(receive("c"));
    advanceTo(T + 36.5);
    ASSERT_TRUE(receive("d")); // prunes b first
    EXPECT_FALSE(registry().entries().contains("b"));
    EXPECT_EQ(sourceOf("d"), 4u);
    ASSERT_TRUE(registry().participant(4));
    EXPECT_EQ(registry().participant(4)->id, "d");
    EXPECT_FALSE(registry().participant(6));

    // The reused source was registered afresh: its audio reaches the timeline.
    std::vector<float> back(480);
    VRNMediaTimelineReadSource(timeline(), 4, uint64_t(std::llround((now() - 0.01) * 48000)),
                               back.data(), 480);
    EXPECT_NEAR(back[0], 0.1f, 1e-7);
}

TEST_F(VideoParticipantRegistryTest, KeepsOneLocalParticipantOnSourceZero) {
    ASSERT_TRUE(receive("r"));
    EXPECT_FALSE(receive("r", true)) << "a remote id cannot turn local";
    EXPECT_FALSE(registry().entries().value("r").isLocal);

    ASSERT_TRUE(receive("me", true));
    ASSERT_TRUE(receive("me-again", true));
    EXPECT_FALSE(registry().entries().contains("me"));
    EXPECT_EQ(sourceOf("me-again"), 0u);
    EXPECT_FALSE(receive("me-again", false)) << "nor a local one remote";
}

TEST_F(VideoParticipantRegistryTest, NamesFollowTheLatestChunk) {
    ASSERT_TRUE(receive("me", true, ""));
    ASSERT_TRUE(receive("r", false, ""));
    EXPECT_EQ(registry().entries().value("me").name, "Host");
    EXPECT_EQ(registry().entries().value("r").name, "Caller");
    ASSERT_TRUE(receive("r", false, " Ann\nLee "));
    EXPECT_EQ(registry().entries().value("r").name, " Ann Lee ");
}

TEST_F(VideoParticipantRegistryTest, RecentAndPruneBoundaries) {
    ASSERT_TRUE(receive("late"));
    advanceTo(T + 0.25);
    ASSERT_TRUE(receive("me", true));
    ASSERT_TRUE(receive("early"));
    advanceTo(T + 4.0);
    // "late" (source 3) was heard 4.0 s ago, the others 3.75 s ago.
    const auto recent = registry().recent(T + 4.0);
    ASSERT_EQ(recent.size(), 2);
    EXPECT_EQ(recent[0].id, "me");
    EXPECT_EQ(recent[1].id, "early");

    registry().prune(T + 36.0, engine->audio());
    EXPECT_EQ(registry().entries().size(), 3);
    registry().prune(T + 36.25, engine->audio());
    EXPECT_FALSE(registry().entries().contains("late"));
    EXPECT_EQ(registry().entries().size(), 2) << "heard exactly 36 s ago";
    registry().prune(T + 36.5, engine->audio());
    EXPECT_TRUE(registry().entries().isEmpty()) << "the local participant goes the same way";
}

// A participant's stream tapped anew (a new track) while the old tap's blocks are still on
// the way: the new tap's first block starts the stream afresh and the old tap's later
// blocks go nowhere, so the two never interleave (each counts its samples from 0). Blocks
// of one tap, and blocks that name none, go on as one stream.
TEST_F(VideoParticipantRegistryTest, ANewTapStartsTheStreamAfreshAndTheOldOnesBlocksGoNowhere) {
    constexpr int block = 4800; // 0.1 s
    const double start = now();
    const auto send = [&](const QString &tap, int step, int index, float value) {
        advanceTo(start + 0.1 * (step + 1)); // once whole
        return registry().receive("p", "Ann", false, participantChunk(block, value),
                                  start + 0.1 * step, engine->audio(), index, tap);
    };
    // Tap "a" for a second, then "b" from its own sample 0 with "a" still sending.
    for (int step = 0; step < 10; ++step)
        ASSERT_TRUE(send("page.1", step, step * block, 0.25f));
    for (int step = 10; step < 20; ++step) {
        ASSERT_TRUE(send("page.2", step, (step - 10) * block, 0.5f));
        ASSERT_TRUE(send("page.1", step, step * block, 0.25f));
    }
    const QVector<float> written =
        engine->audio().recognitionSamples(sourceOf("p"), start, 2.0 - 0.1);
    ASSERT_EQ(written.size(), 19 * block);
    for (qsizetype i = 0; i < written.size(); ++i) {
        const float expected = i < 10 * block ? 0.25f : 0.5f;
        ASSERT_NEAR(written[i], expected, 1e-6) << "at sample " << i;
    }
    // An unknown tap after it starts afresh again; the ended ones stay ended.
    ASSERT_TRUE(send("page.3", 20, 0, 0.75f));
    ASSERT_TRUE(send("page.2", 21, 11 * block, 0.5f));
    ASSERT_TRUE(send("page.1", 21, 21 * block, 0.25f));
    const QVector<float> last = engine->audio().recognitionSamples(sourceOf("p"), start + 2.0, 0.1);
    EXPECT_TRUE(std::all_of(last.begin(), last.end(), [](float v) { return v == 0.75f; }));
    EXPECT_EQ(engine->audio().arrivedUntil(sourceOf("p")), start + 2.1);
}
