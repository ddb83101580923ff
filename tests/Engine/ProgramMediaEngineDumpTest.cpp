/*
 * Checks the dump button and the censor records of ProgramMediaEngine. It covers how far back a
 * dump reaches, how a dump silences one source on the timeline, and how the range it records goes
 * into that source's lane: source 0 goes to the host lane, and sources 2 and up go to the callers'
 * lane. It also checks how ranges of one speaker merge, which names and pictures they attribute,
 * and how old records are pruned when a new one arrives. The tests use the fixture's clock,
 * timeline and fake transcription.
 */
#include "EngineFixture.h"

using ProgramMediaEngineDumpTest = EngineFixture;

TEST_F(ProgramMediaEngineDumpTest, NextDumpStartFollowsDelayDurationAndStart) {
    EXPECT_FALSE(engine->nextDumpStart(T)) << "stopped";
    startBufferOnly();
    // nextDumpStart is now minus the dump duration, 3 s by default. It is never before the audio
    // start and never further back than the delay: at T + 20 a 3 s dump gives T + 17, and a 10 s
    // dump under the 5 s delay gives T + 15.
    EXPECT_EQ(engine->nextDumpStart(T + 1), T) << "never before program audio started";
    EXPECT_EQ(engine->nextDumpStart(T + 20), T + 17);
    engine->setDumpDuration(10);
    EXPECT_EQ(engine->nextDumpStart(T + 20), T + 15) << "no further back than the delay";

    advanceTo(T + 20);
    engine->setDumpDuration(30);
    engine->changeDelay(10); // boundary T + 25, filling until T + 30
    // While the buffer fills, a dump reaches back only as far as the buffer holds: 7 s at T + 27,
    // so T + 20. At T + 40 the full 10 s gives T + 30.
    EXPECT_EQ(engine->nextDumpStart(T + 27), T + 20) << "the buffer holds 7 s";
    EXPECT_EQ(engine->nextDumpStart(T + 40), T + 30);

    engine->setDumpDelayEnabled(false);
    EXPECT_FALSE(engine->nextDumpStart(T + 40)) << "dump delay off";
}

TEST_F(ProgramMediaEngineDumpTest, DumpMarksTheCallersAndRecordsIt) {
    auto calls = std::make_shared<FakeTranscription::Calls>();
    engine->setTranscription(std::make_unique<FakeTranscription>(calls));
    startBufferOnly();
    const double now = T + 10.00001; // between two frames
    advanceTo(now);
    const std::vector<float> samples(480, 0.5f);
    const uint64_t spoken = uint64_t((T + 8) * 48000);
    VRNMediaTimelineWrite(timeline(), 2, spoken, samples.data(), 480);
    engine->dump(true, 2);

    // The dump's start is now − 3 s rounded down to a whole sample at 48 kHz, while its end is now
    // itself. That is why the lower bound is compared with DOUBLE_EQ and the upper bound exactly.
    const double from = std::floor((now - 3) * 48000) / 48000;
    ASSERT_TRUE(engine->lastDump());
    EXPECT_DOUBLE_EQ(engine->lastDump()->lower, from);
    EXPECT_EQ(engine->lastDump()->upper, now);
    EXPECT_EQ(engine->dumpRegions(), (QList<CaptureTimeRange>{{from, now}}));
    EXPECT_TRUE(engine->hostDumpRegions().isEmpty());
    EXPECT_EQ(engine->censorNames({T, now}, true), QStringList{"Callers"});
    EXPECT_TRUE(engine->censorsVideo(now - 1));
    // The transcription is told of the dump as a redaction of source 2 over the same range.
    EXPECT_EQ(calls->log.last(), "redact 2");
    EXPECT_EQ(calls->redactions.last(), (CaptureTimeRange{from, now}));

    // The timeline really holds the mark: the callers' audio there plays the tone.
    std::vector<float> out(960);
    VRNMediaTimelineRenderOutput(timeline(), spoken + 5 * 48000, out.data(), 480);
    // The sample spoken at T + 8 lies inside the dumped range, so 5 s later it no longer plays as
    // the written 0.5.
    EXPECT_NE(out[200], 0.5f);
}

// The host (0.25) and a caller (0.5) speak at once; a silent dump of one source leaves
// the other on air and is recorded in that source's lane.
TEST_F(ProgramMediaEngineDumpTest, ADumpOfOneSourceLeavesTheOthersOnAir) {
    const struct {
        uint32_t source;
        float aired;
        bool hostLane;
        const char *name;
    } cases[] = {{0, 0.5f, true, "Local Host"}, {2, 0.25f, false, "Callers"}};
    for (const auto &c : cases) {
        if (engine->audioRunning())
            stop();
        createEngine();
        engine->setBeep(false);
        // The clock is read for each case, because the previous case has already advanced it by 10
        // s.
        const double started = this->now();
        startBufferOnly();
        const double now = started + 10;
        advanceTo(now);
        const uint64_t spoken = uint64_t((started + 8) * 48000);
        const std::vector<float> host(480, 0.25f);
        const std::vector<float> caller(480, 0.5f);
        VRNMediaTimelineWrite(timeline(), 0, spoken, host.data(), 480);
        VRNMediaTimelineWrite(timeline(), 2, spoken, caller.data(), 480);
        // With beep off, a dump only silences its own source. Dumping the host leaves the caller's
        // 0.5 on air, and dumping the callers leaves the host's 0.25.
        engine->dump(true, c.source);

        std::vector<float> out(960);
        VRNMediaTimelineRenderOutput(timeline(), spoken + 5 * 48000, out.data(), 480);
        EXPECT_NEAR(out[100], c.aired, 1e-6) << c.source;
        const CaptureTimeRange removed{now - 3, now};
        EXPECT_EQ(engine->hostDumpRegions().size(), c.hostLane ? 1 : 0) << c.source;
        EXPECT_EQ(engine->dumpRegions().size(), c.hostLane ? 0 : 1) << c.source;
        EXPECT_EQ(engine->censorNames(removed, !c.hostLane), QStringList{c.name}) << c.source;
        EXPECT_EQ(engine->censorsHostVideo(now - 1), c.hostLane) << c.source;
        EXPECT_EQ(engine->censorsVideo(now - 1), !c.hostLane) << c.source;
    }
}

TEST_F(ProgramMediaEngineDumpTest, ADumpThatMarksNothingIsNotRecorded) {
    startBufferOnly();
    const double now = T + 10.00001;
    advanceTo(now);
    // Everything up to now has already been rendered: nothing can be marked any more.
    std::vector<float> out(960);
    const uint64_t end = uint64_t(now * 48000);
    // Under the 5 s delay, rendering at end + 5 s reaches capture position end, so the whole range
    // a dump could cover has already aired.
    VRNMediaTimelineRenderOutput(timeline(), end + 5 * 48000, out.data(), 480);
    engine->dump(false, 2);
    engine->dump(false, 0);
    EXPECT_FALSE(engine->lastDump());
    EXPECT_TRUE(engine->dumpRegions().isEmpty());
    EXPECT_TRUE(engine->hostDumpRegions().isEmpty());
    EXPECT_TRUE(engine->censorAttributions().isEmpty());
}

TEST_F(ProgramMediaEngineDumpTest, DumpDoesNothingWhileOffOrStopped) {
    advanceTo(T + 10);
    // The first dump comes while stopped and the second while running with the dump delay off;
    // neither records anything.
    engine->dump(false, 2);
    startBufferOnly();
    engine->setDumpDelayEnabled(false);
    advanceTo(T + 20);
    engine->dump(false, 2);
    EXPECT_FALSE(engine->lastDump());
    EXPECT_TRUE(engine->dumpRegions().isEmpty());
}

TEST_F(ProgramMediaEngineDumpTest, OverlappingBleepsOfOneSpeakerMerge) {
    advanceTo(T + 11);
    // Overlapping ranges of one source merge into a single attribution from T + 10.0 to T + 10.8,
    // while lastDump keeps only the latest range as given.
    engine->recordCensor(2, T + 10.0, T + 10.4, false);
    engine->recordCensor(2, T + 10.3, T + 10.8, false);
    engine->recordCensor(2, T + 10.9, T + 10.9, false); // empty: ignored
    ASSERT_EQ(engine->censorAttributions().size(), 1);
    const auto &attribution = engine->censorAttributions()[0];
    EXPECT_EQ(attribution.source, 2u);
    EXPECT_EQ(attribution.name, "Callers");
    EXPECT_FALSE(attribution.participantID);
    EXPECT_EQ(attribution.range, (CaptureTimeRange{T + 10.0, T + 10.8}));
    EXPECT_EQ(engine->dumpRegions(), (QList<CaptureTimeRange>{{T + 10.0, T + 10.8}}));
    EXPECT_EQ(engine->lastDump(), (CaptureTimeRange{T + 10.3, T + 10.8}));
}

TEST_F(ProgramMediaEngineDumpTest, ParticipantsKeepTheirNamesAndShareTheCallersLane) {
    startBufferOnly();
    auto &registry = engine->videoParticipants();
    // Three participants are received. The first attribution, for source 3, carries p-b, the first
    // one received.
    ASSERT_TRUE(registry.receive("p-b", "guest 10", false, participantChunk(), T, engine->audio()));
    ASSERT_TRUE(registry.receive("p-a", "Guest 2", false, participantChunk(), T, engine->audio()));
    ASSERT_TRUE(registry.receive("p-c", "anna", false, participantChunk(), T, engine->audio()));
    advanceTo(T + 2);
    // Sources 3 and 4 overlap and merge in the callers' lane into T + 1.0 to T + 1.8, and source 0
    // fills the host lane. Source 1 counts among the five attributions but falls in neither lane.
    engine->recordCensor(3, T + 1.0, T + 1.5, false);
    engine->recordCensor(4, T + 1.2, T + 1.8, false);
    engine->recordCensor(5, T + 0.2, T + 0.4, false);
    engine->recordCensor(0, T + 1.0, T + 1.1, false);
    engine->recordCensor(1, T + 1.0, T + 1.1, false);

    ASSERT_EQ(engine->censorAttributions().size(), 5);
    EXPECT_EQ(engine->censorAttributions()[0].participantID, "p-b");
    EXPECT_EQ(engine->dumpRegions(),
              (QList<CaptureTimeRange>{{T + 0.2, T + 0.4}, {T + 1.0, T + 1.8}}));
    EXPECT_EQ(engine->hostDumpRegions(), (QList<CaptureTimeRange>{{T + 1.0, T + 1.1}}));
    // File-browser order: case aside, digits by value; system audio is in no lane.
    EXPECT_EQ(engine->censorNames({T, T + 2}, true), (QStringList{"anna", "Guest 2", "guest 10"}));
    // Only ranges overlapping T + 1.6 to T + 2 count here. Source 4's range reaches T + 1.8, and
    // it names Guest 2.
    EXPECT_EQ(engine->censorNames({T + 1.6, T + 2}, true), QStringList{"Guest 2"});
    EXPECT_EQ(engine->censorNames({T, T + 2}, false), QStringList{"Local Host"});
}

TEST_F(ProgramMediaEngineDumpTest, PixelationGoesToTheSpeakersPicture) {
    startBufferOnly();
    advanceTo(T + 5);
    engine->recordCensor(0, T + 1, T + 2, true);
    engine->recordCensor(2, T + 3, T + 4, true);
    engine->recordCensor(1, T + 4.5, T + 4.8, true);
    // Outside a video call, source 0 pixelates the host picture and source 2 the callers' picture.
    // Source 1 pixelates neither.
    EXPECT_TRUE(engine->censorsHostVideo(T + 1.5));
    EXPECT_FALSE(engine->censorsHostVideo(T + 3.5));
    EXPECT_TRUE(engine->censorsVideo(T + 3));
    EXPECT_FALSE(engine->censorsVideo(T + 4.6));
    EXPECT_TRUE(engine->censoredParticipants(T + 1.5).isEmpty());

    // In a video call the host on source 0 is a participant like the others.
    engine->setVideoCallOpen(true);
    ASSERT_TRUE(engine->videoParticipants().receive("me", "Dana", true, participantChunk(), T + 5,
                                                    engine->audio()));
    // With the video call open, source 0 belongs to the participant me, so its range pixelates
    // that participant and not the host picture.
    engine->recordCensor(0, T + 4.5, T + 4.9, true);
    EXPECT_EQ(engine->censoredParticipants(T + 4.7), QStringList{"me"});
    EXPECT_FALSE(engine->censorsHostVideo(T + 4.7));
    EXPECT_EQ(engine->censorNames({T + 4.5, T + 5}, false), QStringList{"Dana"});
}

TEST_F(ProgramMediaEngineDumpTest, RecordsThatLeftTheBufferAreDroppedAtTheNextRecord) {
    advanceTo(T + 3);
    engine->recordCensor(2, T + 1, T + 2, true);
    engine->recordCensor(0, T + 1, T + 2, true);
    advanceTo(T + 8); // keep 5 s: the cutoff is T + 2, and T + 2 is not before it
    engine->recordCensor(2, T + 7, T + 7.5, false);
    EXPECT_EQ(engine->dumpRegions().size(), 2);
    EXPECT_TRUE(engine->censorsVideo(T + 1.5));
    // Past T + 8, the caller range ending at T + 2 is older than the cutoff, so this new record
    // drops it along with its video censor.
    advanceTo(T + 8.01);
    engine->recordCensor(2, T + 7.6, T + 7.7, false);
    EXPECT_EQ(engine->dumpRegions(),
              (QList<CaptureTimeRange>{{T + 7, T + 7.5}, {T + 7.6, T + 7.7}}));
    EXPECT_FALSE(engine->censorsVideo(T + 1.5));
    // The pruning also clears the host picture's censor and the attributions, yet hostDumpRegions
    // keeps its range. Two attributions remain, as many as the new caller ranges.
    EXPECT_FALSE(engine->censorsHostVideo(T + 1.5));
    // Only the lane of the new record is pruned; the host lane waits for its own.
    EXPECT_EQ(engine->hostDumpRegions().size(), 1);
    EXPECT_EQ(engine->censorAttributions().size(), 2);
}
