/*
 * Checks how ProgramTranscription reads and writes its stored settings and how its state follows
 * the engine. Stored values are read by their exact spelling or fall back to defaults, and reading
 * never rewrites storage. Every setter writes its key, and setFilterMode ties the filter to the
 * dump delay. update and stop differ in what they clear. Most tests call createEngine again after
 * changing defaults, so that a fresh transcription reads the new values.
 */
#include "TranscriptionFixture.h"

using ProgramTranscriptionStateTest = TranscriptionFixture;
using Target = ProgramTranscription::CensorTarget;
using Mode = ProgramTranscription::FilterMode;

TEST_F(ProgramTranscriptionStateTest, FirstLaunchReadsTheDefaults) {
    const ProgramTranscription &t = transcription();
    EXPECT_EQ(t.censorTarget(), Target::callers);
    EXPECT_FALSE(t.filterProfanity());
    EXPECT_FALSE(t.pixelateCaller());
    EXPECT_FALSE(t.liveTranscription());
    EXPECT_FALSE(t.videoCaptions());
    EXPECT_EQ(t.clipMode(), ProfanityClipMode::middle);
    EXPECT_TRUE(t.filterSevere());
    EXPECT_TRUE(t.filterMild());
    EXPECT_FALSE(t.filterVeryMild());
    EXPECT_EQ(t.storedCaptionFontSize(), 26);
    EXPECT_EQ(t.filterMode(), Mode::none);
    EXPECT_EQ(t.status(), "Off · Parakeet models download on first use");
    EXPECT_EQ(t.currentProgram(), engine.get()) << "the engine links itself";
    EXPECT_FALSE(t.hasWorker());
}

TEST_F(ProgramTranscriptionStateTest, StoredValuesReadAsTheirCaseOrTheDefault) {
    struct Case {
        QString target;
        Target expectedTarget;
        QString clip;
        ProfanityClipMode expectedClip;
        qint64 fontSize;
        int expectedFontSize;
    };
    // "Local Host", "Host(s)" and "Host" all read as host, while "local host" falls back to
    // callers. Clip mode reads entire only for the exact "Entire words"; "Minimal", other
    // spellings and empty read middle. Font sizes are clamped to 8..128, so 4 and -3 read 8 and
    // 400 reads 128.
    const Case cases[] = {
        {"Callers", Target::callers, "Entire words", ProfanityClipMode::entire, 40, 40},
        {"Everyone", Target::everyone, "Minimal", ProfanityClipMode::middle, 8, 8},
        {"Local Host", Target::host, "entire words", ProfanityClipMode::middle, 128, 128},
        {"Host(s)", Target::host, "ENTIRE WORDS", ProfanityClipMode::middle, 4, 8},
        {"Host", Target::host, "", ProfanityClipMode::middle, 400, 128},
        {"local host", Target::callers, "Entire", ProfanityClipMode::middle, -3, 8},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.target.toStdString());
        defaults->setString(ProgramTranscription::censorTargetKey, c.target);
        defaults->setString(ProgramTranscription::clipModeKey, c.clip);
        defaults->setInteger(ProgramTranscription::captionFontSizeKey, c.fontSize);
        // A new engine for each case, so each reading comes from the stored values just written.
        createEngine();
        EXPECT_EQ(transcription().censorTarget(), c.expectedTarget);
        EXPECT_EQ(transcription().clipMode(), c.expectedClip);
        EXPECT_EQ(transcription().storedCaptionFontSize(), c.expectedFontSize);
        // Reading never rewrites storage.
        EXPECT_EQ(defaults->string(ProgramTranscription::censorTargetKey), c.target);
        EXPECT_EQ(defaults->integer(ProgramTranscription::captionFontSizeKey), c.fontSize);
    }
}

TEST_F(ProgramTranscriptionStateTest, MistypedSwitchesReadAsTheirDefaults) {
    for (const char *key :
         {ProgramTranscription::filterSevereKey, ProgramTranscription::filterMildKey,
          ProgramTranscription::filterVeryMildKey, ProgramTranscription::filterProfanityKey,
          ProgramTranscription::captionFontSizeKey})
        defaults->setString(key, "no");
    // A number under the target key is the wrong type as well, and reads as callers.
    defaults->setNumber(ProgramTranscription::censorTargetKey, 2);
    createEngine();
    EXPECT_TRUE(transcription().filterSevere()) << "\"no\" is no Boolean";
    EXPECT_TRUE(transcription().filterMild());
    EXPECT_FALSE(transcription().filterVeryMild());
    EXPECT_FALSE(transcription().filterProfanity());
    // A string under the font-size key reads as the default size of 26.
    EXPECT_EQ(transcription().storedCaptionFontSize(), 26);
    EXPECT_EQ(transcription().censorTarget(), Target::callers);

    defaults->setBoolean(ProgramTranscription::filterSevereKey, false);
    defaults->setBoolean(ProgramTranscription::filterVeryMildKey, true);
    defaults->setBoolean(ProgramTranscription::videoCaptionsKey, true);
    createEngine();
    EXPECT_FALSE(transcription().filterSevere());
    EXPECT_TRUE(transcription().filterVeryMild());
    EXPECT_TRUE(transcription().videoCaptions());
}

TEST_F(ProgramTranscriptionStateTest, EveryAssignmentWritesItsKey) {
    // The stored alias reads as host. Setting a target writes its own name, "Everyone", rather
    // than any alias.
    defaults->setString(ProgramTranscription::censorTargetKey, "Host(s)");
    createEngine();
    ProgramTranscription &t = transcription();
    t.setCensorTarget(Target::everyone);
    EXPECT_EQ(defaults->string(ProgramTranscription::censorTargetKey), "Everyone");

    // The same value again still writes (the store may have been changed beneath).
    int notified = 0;
    QObject::connect(&t, &ProgramTranscription::filterMildChanged, [&] { ++notified; });
    // filterMild is already true by default, so setting true again raises no signal. Its removed
    // key is still written back.
    defaults->remove(ProgramTranscription::filterMildKey);
    t.setFilterMild(true);
    EXPECT_EQ(defaults->boolean(ProgramTranscription::filterMildKey), true);
    EXPECT_EQ(notified, 0) << "no change, no notification";
    t.setFilterMild(false);
    EXPECT_EQ(notified, 1);

    t.setClipMode(ProfanityClipMode::entire);
    EXPECT_EQ(defaults->string(ProgramTranscription::clipModeKey), "Entire words");
    defaults->remove(ProgramTranscription::captionFontSizeKey);
    // 26 equals the default, and the key is still written after its removal.
    t.setStoredCaptionFontSize(26);
    EXPECT_EQ(defaults->integer(ProgramTranscription::captionFontSizeKey), 26);
    for (auto setter :
         {&ProgramTranscription::setFilterProfanity, &ProgramTranscription::setPixelateCaller,
          &ProgramTranscription::setFilterSevere, &ProgramTranscription::setFilterVeryMild,
          &ProgramTranscription::setLiveTranscription, &ProgramTranscription::setVideoCaptions})
        (t.*setter)(true);
    // A fresh engine reads every value back from storage, which shows that each setter wrote its
    // key. filterMild stays false from the earlier call.
    createEngine();
    const ProgramTranscription &read = transcription();
    EXPECT_EQ(read.censorTarget(), Target::everyone);
    EXPECT_EQ(read.clipMode(), ProfanityClipMode::entire);
    EXPECT_TRUE(read.filterProfanity() && read.pixelateCaller() && read.filterSevere() &&
                read.filterVeryMild() && read.liveTranscription() && read.videoCaptions());
    EXPECT_FALSE(read.filterMild());
}

TEST_F(ProgramTranscriptionStateTest, FilterModeNeedsTheDumpDelayAndNoPendingChange) {
    struct Case {
        const char *name;
        bool delayOn;
        bool pending;
        double delay;
        Mode mode;
        bool filter;
        bool pixelate;
        double delayAfter;
    };
    // At 3 s the delay is raised to 5, and audioAndVideo also turns pixelation on. At 10 s, audio
    // mode keeps the delay and leaves pixelation off. With the dump delay off or a delay change
    // pending, nothing is switched on; in the pending case the selected delay is the 10 s that
    // changeDelay asked for.
    const Case cases[] = {
        {"at 3 s: raised to 5", true, false, 3, Mode::audioAndVideo, true, true, 5},
        {"at 10 s: kept", true, false, 10, Mode::audio, true, false, 10},
        {"delay off: nothing", false, false, 3, Mode::audioAndVideo, false, false, 3},
        {"change pending: nothing", true, true, 3, Mode::audioAndVideo, false, false, 10},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        defaults->setNumber("program.delaySeconds", c.delay);
        defaults->setBoolean("program.dumpDelayEnabled", c.delayOn);
        // The keys are removed each round so that switches stored by an earlier case do not carry
        // over to the next engine.
        for (const char *key :
             {ProgramTranscription::filterProfanityKey, ProgramTranscription::pixelateCallerKey,
              ProgramTranscription::liveTranscriptionKey})
            defaults->remove(key);
        createEngine();
        // Starting the buffer and then changing to 10 s leaves the change pending, which this case
        // relies on.
        if (c.pending) {
            startBufferOnly();
            engine->changeDelay(10);
            ASSERT_TRUE(engine->delayChangePending());
        }
        ProgramTranscription &t = transcription();
        t.setFilterMode(c.mode, *engine);
        EXPECT_EQ(t.filterProfanity(), c.filter);
        EXPECT_EQ(t.pixelateCaller(), c.pixelate);
        EXPECT_EQ(t.liveTranscription(), c.filter) << "the filter shows its words";
        EXPECT_EQ(engine->selectedDelaySeconds(), c.delayAfter);
        if (c.filter) {
            EXPECT_EQ(t.status(), "Start program audio to transcribe") << "updated";
        } else if (!c.pending) {
            EXPECT_EQ(t.status(), "Off · Parakeet models download on first use") << "untouched";
        }
    }
}

TEST_F(ProgramTranscriptionStateTest, NoFilterLeavesLiveTranscriptionAndTheDelay) {
    defaults->setNumber("program.delaySeconds", 10);
    createEngine();
    ProgramTranscription &t = transcription();
    t.setFilterMode(Mode::audioAndVideo, *engine);
    // Mode none clears the filter and pixelation but keeps live transcription on and keeps the 10
    // s delay. The status still reads as waiting for program audio.
    t.setFilterMode(Mode::none, *engine);
    EXPECT_FALSE(t.filterProfanity());
    EXPECT_FALSE(t.pixelateCaller());
    EXPECT_TRUE(t.liveTranscription());
    EXPECT_EQ(engine->selectedDelaySeconds(), 10);
    EXPECT_EQ(t.status(), "Start program audio to transcribe");
}

TEST_F(ProgramTranscriptionStateTest, FilterAndCaptionsAreInForceOnlyWithTheDumpDelay) {
    ProgramTranscription &t = transcription();
    t.setFilterProfanity(true);
    t.setVideoCaptions(true);
    EXPECT_TRUE(t.profanityFilterActive());
    EXPECT_TRUE(t.videoCaptionsActive());
    engine->setDumpDelayEnabled(false);
    EXPECT_FALSE(t.profanityFilterActive());
    EXPECT_FALSE(t.videoCaptionsActive());
    // update with the dump delay off reports Off rather than waiting for program audio.
    t.update(*engine);
    EXPECT_EQ(t.status(), "Off");

    // Without its engine the switches alone decide.
    ProgramTranscription orphan(*defaults, speech, timers);
    EXPECT_TRUE(orphan.profanityFilterActive());
    EXPECT_TRUE(orphan.videoCaptionsActive());
}

TEST_F(ProgramTranscriptionStateTest, UpdateWithoutAudioEmptiesTranscriptsAndStopZeroesCounts) {
    ProgramTranscription &t = transcription();
    t.setFilterProfanity(true);
    t.setLiveTranscription(true);
    startBufferOnly();
    // Source 2 gets audio at level 0.5 across the whole window before the words arrive.
    writeLevel(2, T, T + 1, 0.5f);
    t.accept({word("shit", T + 0.2, T + 0.5), word("hello", T + 0.6, T + 0.9)}, 2, T, T + 1,
             engine->audio(), engine.get(), false);
    // "shit" is listed and "hello" is not, so exactly one word is bleeped.
    ASSERT_EQ(t.bleepedWords(), 1);
    t.redact(0, {T, T + 1});
    QCoro::waitFor(engine->stopAudio()); // stops the transcription: counted anew below
    t.accept({word("shit", T + 0.2, T + 0.5)}, 2, T, T + 1, engine->audio(), engine.get(), false);
    t.redact(0, {T, T + 1});
    // The word accepted after the stop is the one caller word left. Its late count is kept to
    // compare after update.
    const qint64 late = t.lateWords();
    ASSERT_EQ(t.caller().size(), 1);

    // update with no program audio running empties the caller transcript. It keeps the counts, the
    // host's redaction and source 2's scheduled word.
    t.update(*engine);
    EXPECT_EQ(t.status(), "Start program audio to transcribe");
    EXPECT_TRUE(t.caller().isEmpty());
    EXPECT_EQ(t.lateWords(), late) << "counts stay";
    EXPECT_EQ(t.redactions(0).size(), 1);
    EXPECT_EQ(t.scheduledWords(2).size(), 1);

    // stop, unlike update, zeroes both counts and clears the redactions and scheduled words.
    t.stop();
    EXPECT_EQ(t.status(), "Stopped");
    EXPECT_EQ(t.lateWords(), 0);
    EXPECT_EQ(t.bleepedWords(), 0);
    EXPECT_TRUE(t.redactions(0).isEmpty());
    EXPECT_TRUE(t.scheduledWords(2).isEmpty());
}
