#include "EngineFixture.h"

// Every remote source holds a full ring in the timeline (about 2.3 GB for all 61), so
// this runs as a program of its own, alone.
class VideoParticipantCapacityTest : public EngineFixture {};

TEST_F(VideoParticipantCapacityTest, RefusesTheSixtySecondRemoteParticipant) {
    auto &registry = engine->videoParticipants();
    const auto receive = [&](const QString &id, bool isLocal) {
        return registry.receive(id, "Guest", isLocal, participantChunk(), now(), engine->audio());
    };
    for (int i = 0; i < 61; ++i)
        ASSERT_TRUE(receive(QString::number(i), false)) << i;
    EXPECT_EQ(registry.entries().value("60").source, 63u);
    EXPECT_FALSE(receive("late", false));
    EXPECT_FALSE(registry.entries().contains("late"));
    EXPECT_TRUE(receive("me", true)) << "the local participant needs no remote source";
}
