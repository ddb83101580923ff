/*
 * Tests how ProgramTranscription censors words heard in delayed program audio: which words and
 * sources it marks, where a mark begins and ends for each clip mode, what is recorded as a dump,
 * and how late or repeated detections are counted. Each test runs against an engine built by the
 * fixture, with a caller at level 0.5 and the host at 0.25 written into the timeline, and checks
 * the aired samples by frame. Further tests cover how passes merge into the rolling transcript,
 * naming of video participants and caption pacing against the delay.
 */
#include "TranscriptionFixture.h"

#include <cmath>

namespace {

// One sample period at 48 kHz, the tolerance for lower bounds that land on frame boundaries.
constexpr double frame = 1.0 / 48000;

// Turns seconds into a frame index the same way ProgramDelay does, so checks land on the frames
// the engine uses.
uint64_t frameOf(double seconds) {
    return ProgramDelay::truncatedFrames<uint64_t>(seconds);
}

} // namespace

// Program audio runs at a 5 s delay; a caller (source 2) speaks at 0.5 from T + 8 to
// T + 16, nothing of it rendered yet. The filter covers the callers.
class ProgramTranscriptionCensorTest : public TranscriptionFixture {
protected:
    void SetUp() override {
        // The filter is switched on in settings before the engine is created, so the engine starts
        // with it in force.
        defaults->setBoolean(ProgramTranscription::filterProfanityKey, true);
        createEngine();
        startSpeaking();
    }
    void startSpeaking() {
        // Advances to T + 8 before writing levels, so the audio exists but none of it has been
        // rendered.
        startBufferOnly();
        advanceTo(T + 8);
        writeLevel(2, T + 8, T + 16, 0.5f);
        writeLevel(0, T + 8, T + 16, 0.25f);
    }
    // Renders one block so that the next marks can begin no earlier than `guard`.
    void renderUpTo(double guard) { renderUpToFrame(frameOf(guard)); }
    void renderUpToFrame(uint64_t guard) {
        // The buffer holds twice the 480 frames rendered. The block starts at guard − 480 plus the
        // playback delay, so it ends where output reaches capture time `guard`; marks can then
        // only begin at or after it.
        std::vector<float> out(960);
        const uint64_t delay = frameOf(engine->playbackDelay(now()));
        VRNMediaTimelineRenderOutput(timeline(), guard - 480 + delay, out.data(), 480);
    }
    void schedule(const QList<TranscriptWord> &words, uint32_t source = 2) {
        // Schedules for the caller's source by default, with the engine passed in so marks are
        // recorded as dumps.
        transcription().scheduleCensors(words, source, engine->audio(), engine.get());
    }
};

TEST_F(ProgramTranscriptionCensorTest, AListedWordIsMarkedBeforeItAirsAndRecorded) {
    struct Case {
        ProfanityClipMode clip;
        bool beep;
        bool pixelate;
        // lo and hi bound the marked interval: entire extends the 10.0–10.4 word by 0.12 s before
        // and 0.18 s after, middle keeps 10.06–10.34, 0.06 s in from each end.
        double lo;
        double hi;
    };
    const Case cases[] = {
        {ProfanityClipMode::entire, true, false, T + 9.88, T + 10.58},
        {ProfanityClipMode::entire, false, true, T + 9.88, T + 10.58},
        {ProfanityClipMode::middle, true, true, T + 10.06, T + 10.34},
        {ProfanityClipMode::middle, false, false, T + 10.06, T + 10.34},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << rawValue(c.clip).toStdString() << " beep " << c.beep);
        // Each case rebuilds the engine, so counts and dumps start from zero.
        stop();
        createEngine();
        startSpeaking();
        ProgramTranscription &t = transcription();
        t.setClipMode(c.clip);
        t.setPixelateCaller(c.pixelate);
        engine->setBeep(c.beep);

        schedule({word("Shit!", T + 10.0, T + 10.4)});

        EXPECT_EQ(t.bleepedWords(), 1);
        EXPECT_EQ(t.lateWords(), 0);
        EXPECT_EQ(t.scheduledWords(2), QList<TranscriptWord>{word("Shit!", T + 10.0, T + 10.4)});
        // The redaction keeps the word's own times, not the widened clip.
        EXPECT_EQ(t.redactions(2), (QList<CaptureTimeRange>{{T + 10.0, T + 10.4}}));
        ASSERT_TRUE(engine->lastDump());
        // The lower bound is checked to within a frame, the upper exactly.
        EXPECT_NEAR(engine->lastDump()->lower, c.lo, frame);
        EXPECT_NEAR(engine->lastDump()->upper, c.hi, 1e-9);
        EXPECT_EQ(engine->censorNames({T + 10, T + 10.1}, true), QStringList{"Callers"});
        EXPECT_EQ(engine->censorsVideo(T + 10.2), c.pixelate);

        // Around both edges: the caller airs, then the tone or silence, while the host
        // (0.25) plays on throughout.
        EXPECT_FLOAT_EQ(airedAt(frameOf(c.lo) - 2), 0.75f);
        // Outside the mark both speakers air: 0.5 + 0.25 = 0.75.
        EXPECT_FLOAT_EQ(airedAt(frameOf(c.hi) + 2), 0.75f);
        // Inside the mark, the strongest sample above the host's 0.25 is the tone when beeping,
        // and nothing when silent.
        const float strongest = strongestAround(frameOf(c.lo) + 2, 0.25f);
        if (c.beep) {
            EXPECT_GT(strongest, 0.05f) << "the tone";
        } else {
            EXPECT_EQ(strongest, 0.0f) << "silence";
        }
    }
}

TEST_F(ProgramTranscriptionCensorTest, TheCaptionPassReusesTheScheduledWord) {
    ProgramTranscription &t = transcription();
    t.setClipMode(ProfanityClipMode::entire);
    schedule({word("shit", T + 10.0, T + 10.4)});
    // The number of attribution records before the repeat, so the check below can compare against
    // it.
    const int records = int(engine->censorAttributions().size());

    // Found again with other times and other letter case: the stored range is marked again.
    schedule({word("Shit,", T + 10.02, T + 10.38)});
    EXPECT_EQ(t.bleepedWords(), 1);
    EXPECT_EQ(t.scheduledWords(2).size(), 1);
    EXPECT_EQ(t.redactions(2).size(), 1);
    ASSERT_TRUE(engine->lastDump());
    // 10.58 is the stored end 10.4 plus the entire clip's 0.18 s; the repeat's own end would give
    // 10.56.
    EXPECT_NEAR(engine->lastDump()->upper, T + 10.58, 1e-9) << "the stored word's range";
    // The repeat may add records, but never removes any.
    EXPECT_GE(engine->censorAttributions().size(), records);

    // The same text later, not overlapping: a new word.
    schedule({word("shit", T + 14.0, T + 14.4)});
    EXPECT_EQ(t.bleepedWords(), 2);
    EXPECT_EQ(t.scheduledWords(2).size(), 2);
}

TEST_F(ProgramTranscriptionCensorTest, AWordFoundAgainIsWidenedToCoverBoth) {
    struct Case {
        const char *name;
        ProfanityClipMode clip;
        TranscriptWord first;
        TranscriptWord again;
        TranscriptWord stored;
    };
    const Case cases[] = {
        // The first detection cut short at its window's end.
        {"cut short", ProfanityClipMode::middle, word("shit", T + 10.0, T + 10.2),
         word("shit", T + 10.0, T + 10.4), word("shit", T + 10.0, T + 10.4)},
        {"both ends", ProfanityClipMode::entire, word("shit", T + 10.1, T + 10.3),
         word("Shit!", T + 10.0, T + 10.2), word("shit", T + 10.0, T + 10.3)},
        {"inside", ProfanityClipMode::middle, word("shit", T + 10.0, T + 10.4),
         word("shit", T + 10.02, T + 10.38), word("shit", T + 10.0, T + 10.4)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        stop();
        createEngine();
        startSpeaking();
        ProgramTranscription &t = transcription();
        t.setClipMode(c.clip);
        engine->setBeep(false);
        schedule({c.first});
        schedule({c.again});

        // Stored word is the union of both detections with the first one's text. Example: "both
        // ends" joins 10.1–10.3 and 10.0–10.2 into 10.0–10.3, kept as "shit".
        EXPECT_EQ(t.scheduledWords(2), QList<TranscriptWord>{c.stored});
        EXPECT_EQ(t.redactions(2), (QList<CaptureTimeRange>{{c.stored.start, c.stored.end}}));
        EXPECT_EQ(t.bleepedWords(), 1);
        // The clip interval for the stored word in this case's mode, as computed by the fixture's
        // interval().
        const auto clip = interval(c.clip, c.stored);
        ASSERT_TRUE(clip);
        ASSERT_TRUE(engine->lastDump());
        EXPECT_NEAR(engine->lastDump()->upper, clip->upper, 1e-9);
        // The caller is silent over the whole clip of the widened word; the host plays on.
        for (uint64_t f = frameOf(clip->lower) + 1; f < frameOf(clip->upper); f += 48)
            ASSERT_FLOAT_EQ(airedAt(f), 0.25f) << (double(f) / 48000 - T);
    }
}

TEST_F(ProgramTranscriptionCensorTest, AWordFoundTooLateIsCountedLate) {
    ProgramTranscription &t = transcription();
    t.setClipMode(ProfanityClipMode::entire);
    // Its first 0.1 s is rendered: the rest is bleeped, from where marking could begin.
    renderUpTo(T + 9.98);
    schedule({word("fuck", T + 10.0, T + 10.4)});
    EXPECT_EQ(t.bleepedWords(), 1);
    EXPECT_EQ(t.lateWords(), 1);
    ASSERT_TRUE(engine->lastDump());
    // The dump begins at the first frame not yet rendered, not at the clip's own start.
    EXPECT_NEAR(engine->lastDump()->lower, T + 9.98, frame);
    EXPECT_FLOAT_EQ(airedAt(frameOf(T + 9.95)), 0.75f) << "aired before it was found";

    // All of it has gone out: nothing to mark, nothing recorded, counted late only.
    const auto records = engine->censorAttributions();
    // The entire clip of the T + 11.0–11.4 word ends at 11.58, before the rendered T + 11.7, so
    // none of it can be marked.
    renderUpTo(T + 11.7);
    schedule({word("fuck", T + 11.0, T + 11.4)});
    EXPECT_EQ(t.bleepedWords(), 1);
    EXPECT_EQ(t.lateWords(), 2);
    EXPECT_EQ(engine->censorAttributions(), records);
    // The word is still added to the transcript's redactions although no audio is marked.
    EXPECT_EQ(t.redactions(2).size(), 2) << "still shown masked";

    // The marking may begin one frame after the interval: not late.
    const TranscriptWord onTime = word("fuck", T + 12.0, T + 12.4);
    // Rendered one frame past the clip's start: the test expects that one frame not to count as
    // late.
    renderUpToFrame(frameOf(interval(ProfanityClipMode::entire, onTime)->lower) + 1);
    schedule({onTime});
    EXPECT_EQ(t.lateWords(), 2);
    EXPECT_EQ(t.bleepedWords(), 2);
}

TEST_F(ProgramTranscriptionCensorTest, SeveritySwitchesDecideWhichWordsAreFiltered) {
    struct Case {
        const char *word;
        void (ProgramTranscription::*set)(bool);
        bool on;
        bool filtered;
    };
    const Case cases[] = {
        {"damn", &ProgramTranscription::setFilterVeryMild, false, false},
        {"damn", &ProgramTranscription::setFilterVeryMild, true, true},
        {"Bastard", &ProgramTranscription::setFilterMild, false, false},
        {"bastard", &ProgramTranscription::setFilterMild, true, true},
        {"shit", &ProgramTranscription::setFilterSevere, false, false},
        {"SHIT", &ProgramTranscription::setFilterSevere, true, true},
        {"hello", &ProgramTranscription::setFilterSevere, true, false},
    };
    // Each word is placed 1 s after the last so none overlaps an earlier one; an overlapping
    // repeat of the same text would be taken as found again rather than new.
    double at = T + 8.5;
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.word << " " << c.on);
        ProgramTranscription &t = transcription();
        (t.*c.set)(c.on);
        EXPECT_EQ(t.shouldFilter(c.word), c.filtered);
        const qint64 before = t.bleepedWords();
        schedule({word(c.word, at, at + 0.3)});
        // A filtered word adds exactly one bleep; an unfiltered one adds none.
        EXPECT_EQ(t.bleepedWords() - before, c.filtered ? 1 : 0);
        at += 1;
    }
}

TEST_F(ProgramTranscriptionCensorTest, CensorTargetsCoverTheirSources) {
    struct Case {
        ProgramTranscription::CensorTarget target;
        uint32_t source;
        bool preview;
        bool hostLine;
        bool covered;
    };
    using Target = ProgramTranscription::CensorTarget;
    // By this table: callers covers sources 2 and above, and source 0 only with a preview and no
    // host call; everyone covers 0 and 2 but not 1; host covers 0 only.
    const Case cases[] = {
        {Target::callers, 0, false, false, false}, {Target::callers, 1, false, false, false},
        {Target::callers, 2, false, false, true},  {Target::callers, 5, false, false, true},
        {Target::everyone, 0, false, false, true}, {Target::everyone, 1, false, false, false},
        {Target::everyone, 2, false, false, true}, {Target::host, 0, false, false, true},
        {Target::host, 2, false, false, false},    {Target::callers, 0, true, false, true},
        {Target::callers, 0, true, true, false},   {Target::callers, 2, true, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message()
                     << ProgramTranscription::rawValue(c.target).toStdString() << " " << c.source
                     << " preview " << c.preview << " host line " << c.hostLine);
        stop();
        createEngine();
        startSpeaking();
        if (c.preview)
            engine->setPreview(std::make_unique<FakePreview>(true));
        engine->setHostCallActive(c.hostLine);
        transcription().setCensorTarget(c.target);
        // The source is registered and given audio in the window so accept() has something to
        // mark.
        VRNMediaTimelineRegisterSource(timeline(), c.source);
        writeLevel(c.source, T + 8, T + 9, 0.5f);
        transcription().accept({word("shit", T + 8.2, T + 8.5)}, c.source, T + 8, T + 9,
                               engine->audio(), engine.get(), false);
        EXPECT_EQ(transcription().bleepedWords(), c.covered ? 1 : 0);
        // A covered word is shown as one asterisk per letter in the live text.
        EXPECT_EQ(transcription().liveText(c.source, T + 9), c.covered ? "****" : "shit");
    }
}

TEST_F(ProgramTranscriptionCensorTest, NothingIsScheduledWithoutTheFilterInForce) {
    ProgramTranscription &t = transcription();
    // Two ways of having the filter not in force: dump delay switched off, then the filter itself
    // switched off with dump delay back on; neither schedules.
    engine->setDumpDelayEnabled(false);
    schedule({word("shit", T + 10.0, T + 10.4)});
    t.setFilterProfanity(false);
    engine->setDumpDelayEnabled(true);
    schedule({word("shit", T + 11.0, T + 11.4)});
    EXPECT_EQ(t.bleepedWords() + t.lateWords(), 0);
    EXPECT_FALSE(engine->lastDump());
    EXPECT_TRUE(t.scheduledWords(2).isEmpty());
}

TEST_F(ProgramTranscriptionCensorTest, WithoutAnEngineWordsAreBleepedButNotRecorded) {
    ProgramTranscription &t = transcription();
    t.setClipMode(ProfanityClipMode::entire);
    engine->setBeep(false); // no engine: the tone all the same
    // A null engine: the word is still bleeped in the audio but no dump is recorded.
    t.scheduleCensors({word("shit", T + 10.0, T + 10.4)}, 2, engine->audio(), nullptr);
    EXPECT_EQ(t.bleepedWords(), 1);
    EXPECT_FALSE(engine->lastDump());
    EXPECT_GT(strongestAround(frameOf(T + 10.2), 0.25f), 0.05f);
}

TEST_F(ProgramTranscriptionCensorTest, PassesMergeIntoTheRollingTranscript) {
    ProgramTranscription &t = transcription();
    const double a = T + 50; // window a .. a + 3
    t.accept({word("old", a - 37.5, a - 36.9), word("kept", a - 1, a + 0.19),
              word("edge", a + 0.1, a + 0.2), word("stale", a + 1, a + 2)},
             0, a - 40, a, engine->audio(), engine.get(), false);
    ASSERT_EQ(t.host().size(), 4);

    // The new pass replaces from a + 0.2: "kept" ends at a + 0.19 and stays, "edge" ends exactly
    // at a + 0.2 and goes, "stale" goes.
    t.accept({word("new", a + 1.1, a + 1.5)}, 0, a, a + 3, engine->audio(), engine.get(), false);
    QStringList texts;
    for (const TranscriptWord &w : t.host())
        texts << w.text;
    EXPECT_EQ(texts, (QStringList{"old", "kept", "new"}))
        << "from the window start + 0.2 s the new pass replaces; ending exactly there too";

    // An empty pass only drops what ended 40 s or more before the window end.
    t.accept({}, 0, a + 2, a + 3.05, engine->audio(), engine.get(), false);
    EXPECT_EQ(t.host().size(), 3);
    // a + 3.15 gives a − 36.85; "old" ended before that and is dropped.
    t.accept({}, 0, a + 2, a + 3.15, engine->audio(), engine.get(), false);
    EXPECT_EQ(t.host().size(), 2);
    EXPECT_EQ(t.host().first().text, "kept");
}

TEST_F(ProgramTranscriptionCensorTest, ParticipantsAreNamedFromTheRegistry) {
    engine->setVideoCallOpen(true);
    auto &registry = engine->videoParticipants();
    // Three participants are registered in order; the test relies on the third, "ann", getting
    // source 5 as asserted below.
    for (const char *id : {"a", "b", "ann"})
        ASSERT_TRUE(registry.receive(id, id == QLatin1String("ann") ? "Ann" : "Someone", false,
                                     participantChunk(), now(), engine->audio()));
    ASSERT_EQ(registry.participant(5)->name, "Ann");
    transcription().accept({word("hello", T + 8.1, T + 8.4)}, 5, T + 7, T + 8.5, engine->audio(),
                           engine.get(), false);
    // The live line's label comes from the participant's registered name.
    EXPECT_EQ(transcription().liveLines(T + 9).value(0).label, "Ann");
}

TEST_F(ProgramTranscriptionCensorTest, CaptionPacingFollowsThePlaybackDelay) {
    // A word 0.5 s before the window end is stable with the short lag only.
    struct Case {
        double delay;
        bool committed;
    };
    // The word ends T + 7.5, 0.5 s before the window end at T + 8; with a 3 s delay it forms a
    // committed block, with 5 s it does not yet.
    for (const Case c : {Case{5, false}, Case{3, true}}) {
        SCOPED_TRACE(c.delay);
        stop();
        // The delay is set in settings before the engine is built so it takes effect at creation.
        defaults->setNumber("program.delaySeconds", c.delay);
        createEngine();
        startSpeaking();
        ProgramTranscription &t = transcription();
        t.acceptCaption({word("Hello.", T + 7.0, T + 7.5)}, 2, T + 5, T + 8);
        EXPECT_EQ(t.captionBlocks(T + 7.2, false).size(), c.committed ? 1 : 0);
    }
}
