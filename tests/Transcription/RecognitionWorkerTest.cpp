#include "TranscriptionFixture.h"

#include <QPromise>
#include <QSemaphore>

namespace {

QByteArray level(float value, int samples = 48000) {
    return participantChunk(samples, value);
}

} // namespace

// Program audio starts at T. Passes are driven by hand: jumpTo() moves the clock without
// running timers and restarts the worker, whose first pass then runs at once (the model is
// loaded); the pause between passes runs on the fake timers.
class RecognitionWorkerTest : public TranscriptionFixture {
protected:
    void start() {
        startBufferOnly();
        ASSERT_TRUE(pumpUntil([&] { return asleep(); })) << transcription().status().toStdString();
    }
    // Only the engine's meter and the worker's pause are pending: the worker sleeps.
    bool asleep() const { return timers.pending() == 2; }
    void jumpTo(double time) {
        fakeClock.clock.set(time);
        transcription().update(*engine);
        ASSERT_TRUE(pumpUntil([&] { return asleep(); }));
    }
    void nextPass() {
        timers.advanceBy(0.65);
        ASSERT_TRUE(pumpUntil([&] { return asleep(); }));
    }
    // A remote participant heard over the last 3 s before now.
    void participant(const char *id, float value) {
        for (double at = now() - 2.9; at < now(); at += 1)
            ASSERT_TRUE(engine->videoParticipants().receive(id, id, false, level(value), at,
                                                            engine->audio()));
    }
};

TEST_F(RecognitionWorkerTest, StatusFollowsLoadingAndListening) {
    transcription().setLiveTranscription(true);
    startBufferOnly();
    EXPECT_EQ(transcription().status(), "Loading local Parakeet model…");
    ASSERT_TRUE(pumpUntil([&] { return asleep(); }));
    EXPECT_EQ(transcription().status(), "Listening · profanity filter off");

    transcription().setFilterProfanity(true);
    transcription().update(*engine);
    EXPECT_EQ(transcription().status(), "Listening · profanity filter on · 0 words censored");

    // Two words bleeped whole and one in part.
    writeLevel(2, T + 8, T + 12, 0.5f);
    std::vector<float> out(960);
    VRNMediaTimelineRenderOutput(timeline(), uint64_t((T + 5 + 11.2) * 48000) - 480, out.data(),
                                 480);
    transcription().scheduleCensors({word("shit", T + 11.0, T + 11.4),
                                     word("fuck", T + 11.6, T + 11.8),
                                     word("cunt", T + 11.8, T + 11.9)},
                                    2, engine->audio(), engine.get());
    transcription().update(*engine);
    EXPECT_EQ(transcription().status(),
              "Listening · profanity filter on · 3 words censored · 1 late detections (some "
              "audio already sent)");

    QCoro::waitFor(engine->stopAudio());
    EXPECT_EQ(transcription().status(), "Stopped");
}

TEST_F(RecognitionWorkerTest, TheFirstPassNeedsOneSecondOfWindow) {
    transcription().setFilterProfanity(true);
    speech->script({spoken("alpha"), spoken("bravo")});
    start();
    jumpTo(T + 1.10);
    EXPECT_EQ(speech->transcriptions.load(), 0) << "window 0.95 s";

    jumpTo(T + 1.16);
    ASSERT_EQ(speech->sampleCounts().size(), 2) << "sources 0 and 2; no caption pass";
    EXPECT_GE(speech->sampleCounts().first(), 48000);
    EXPECT_LE(speech->sampleCounts().first(), 48480);
    // In order: the host first, silent or not.
    ASSERT_EQ(transcription().host().size(), 1);
    EXPECT_EQ(transcription().host().first().text, "alpha");
    EXPECT_NEAR(transcription().host().first().start, T + 0.1, 1e-6);
    ASSERT_EQ(transcription().caller().size(), 1);
    EXPECT_EQ(transcription().caller().first().text, "bravo");

    // The pause, then a window ending 0.15 s before now.
    nextPass();
    EXPECT_EQ(speech->sampleCounts().size(), 4);
    EXPECT_NEAR(speech->sampleCounts().last(), (1.81 - 0.15) * 48000, 1);
}

TEST_F(RecognitionWorkerTest, EveryFilteredSourceIsRead) {
    struct Case {
        const char *name;
        bool preview;
        bool hostLine;
        QList<float> read;
        qint64 bleeped;
    };
    // The host at 0.25, the callers at 0.5; each says a listed word. The filter covers the
    // callers, and the host while the preview window alone is on the air.
    const Case cases[] = {
        {"preview alone", true, false, {0.25f}, 1},
        {"preview during a host call", true, true, {0.25f, 0.5f}, 1},
        {"host call", false, true, {0.25f, 0.5f}, 1},
        {"neither", false, false, {0.25f, 0.5f}, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        stop();
        createEngine();
        transcription().setFilterProfanity(true);
        speech = std::make_shared<FakeSpeechEngine>();
        speech->script({spoken("shit", 3.0, 3.4)});
        createEngine();
        if (c.preview)
            engine->setPreview(std::make_unique<FakePreview>(true));
        engine->setHostCallActive(c.hostLine);
        const double base = now();
        start();
        writeLevel(0, base + 1, base + 5, 0.25f);
        writeLevel(2, base + 1, base + 5, 0.5f);
        jumpTo(base + 5);
        EXPECT_EQ(speech->peaks(), c.read);
        EXPECT_EQ(transcription().bleepedWords(), c.bleeped);
        EXPECT_EQ(transcription().scheduledWords(c.preview && !c.hostLine ? 0 : 2).size(), 1);
    }
}

TEST_F(RecognitionWorkerTest, AWorkersFirstWindowReachesBackToWhatHasNotAired) {
    struct Case {
        double delay;
        bool dumpDelay;
        double seconds;
    };
    // Never back past the delay, never shorter than 3 s.
    const Case cases[] = {{5, true, 4.85}, {10, true, 9.85}, {3, true, 3}, {5, false, 3}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.delay << " s, dump delay " << c.dumpDelay);
        stop();
        speech = std::make_shared<FakeSpeechEngine>();
        defaults->setNumber("program.delaySeconds", c.delay);
        defaults->setBoolean("program.dumpDelayEnabled", c.dumpDelay);
        createEngine();
        transcription().setFilterProfanity(true);
        transcription().setLiveTranscription(true);
        const double base = now();
        start();
        jumpTo(base + 20);
        ASSERT_FALSE(speech->sampleCounts().isEmpty());
        EXPECT_NEAR(speech->sampleCounts().first(), c.seconds * 48000, 1);
        // The next pass at the usual pace: the last 3 s, overlapping the first window.
        const qsizetype before = speech->sampleCounts().size();
        nextPass();
        EXPECT_NEAR(speech->sampleCounts().value(before), 3 * 48000, 1);
    }
}

// A caller's page stalls 0.2 s before the end of a 1.4 s listed word: the first window,
// read while the tail is on its way, does not hear the word cut off. A pass that
// finishes 2.8 s later must read the word again whole, from 1.5 s before where the audio
// had arrived, not before the window's end.
TEST_F(RecognitionWorkerTest, ASourceIsCoveredOnlyAsFarAsItsAudioHadArrived) {
    defaults->setString(ProgramTranscription::clipModeKey, QStringLiteral("Entire words"));
    createEngine();
    engine->setBeep(false);
    transcription().setFilterProfanity(true);
    speech->loudWord = QStringLiteral("shit");
    start();
    writeLevel(2, T + 1, T + 8.3, 0.05f);
    writeLevel(2, T + 8.3, T + 9.5, 0.5f);
    jumpTo(T + 10); // reads up to T + 9.85
    EXPECT_TRUE(transcription().scheduledWords(2).isEmpty()) << "not heard: cut off";

    writeLevel(2, T + 9.5, T + 9.7, 0.5f);
    writeLevel(2, T + 9.7, T + 12.6, 0.05f);
    fakeClock.clock.set(T + 12.65);
    timers.advanceBy(0);
    ASSERT_TRUE(pumpUntil([&] { return asleep(); }));
    ASSERT_EQ(transcription().scheduledWords(2).size(), 1);
    EXPECT_NEAR(transcription().scheduledWords(2).first().start, T + 8.3, 1e-3);
    EXPECT_NEAR(transcription().scheduledWords(2).first().end, T + 9.7, 1e-3);
    EXPECT_GT(strongestAround(ProgramDelay::roundedFrames(T + 9.55), 0.5f), 0.4f)
        << "the tail is silenced";
    EXPECT_EQ(transcription().lateWords(), 0);
}

// A restart for a setting keeps what has been read: only a source the filter did not cover
// when it was read, and covers now, reaches back to the oldest audio not yet aired.
TEST_F(RecognitionWorkerTest, ARestartReopensOnlyWindowsTheFilterDidNotCover) {
    struct Case {
        const char *name;
        std::function<void(ProgramTranscription &)> change;
        QList<double> seconds; // the new worker's first windows of sources 0 and 2
    };
    const Case cases[] = {
        {"live transcription on", [](auto &t) { t.setLiveTranscription(true); }, {3, 3}},
        {"pixelation on", [](auto &t) { t.setPixelateCaller(true); }, {3, 3}},
        {"the host filtered too",
         [](auto &t) { t.setCensorTarget(ProgramTranscription::CensorTarget::everyone); },
         {4.85, 3}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        stop();
        speech = std::make_shared<FakeSpeechEngine>();
        createEngine();
        transcription().setFilterProfanity(true);
        transcription().setLiveTranscription(false);
        transcription().setPixelateCaller(false);
        transcription().setCensorTarget(ProgramTranscription::CensorTarget::callers);
        const double base = now();
        start();
        writeLevel(0, base + 1, base + 30, 0.25f);
        writeLevel(2, base + 1, base + 30, 0.5f);
        jumpTo(base + 20);
        nextPass();
        const qsizetype before = speech->sampleCounts().size();
        c.change(transcription());
        transcription().update(*engine);
        ASSERT_TRUE(pumpUntil([&] { return asleep(); }));
        ASSERT_GE(speech->sampleCounts().size(), before + 2);
        // Told apart by their level, whichever is read first.
        for (const qsizetype i : {before, before + 1}) {
            const int source = speech->peaks().value(i) == 0.25f ? 0 : 1;
            EXPECT_NEAR(speech->sampleCounts().value(i), c.seconds.value(source) * 48000, 1)
                << "source " << source * 2;
        }
    }
}

// A view that restarts the worker when a pass's results arrive: the old worker recognizes
// nothing more.
TEST_F(RecognitionWorkerTest, AWorkerRestartedByItsOwnResultsRecognizesNoMore) {
    transcription().setFilterProfanity(true);
    start();
    writeLevel(0, T + 1, T + 10, 0.25f);
    writeLevel(2, T + 1, T + 10, 0.5f);
    fakeClock.clock.set(T + 5);
    bool restarted = false;
    QObject::connect(&transcription(), &ProgramTranscription::transcriptsChanged, engine.get(),
                     [&] {
                         if (!std::exchange(restarted, true))
                             transcription().update(*engine);
                     });
    transcription().update(*engine);
    ASSERT_TRUE(pumpUntil([&] { return restarted && asleep(); }));
    settle();
    EXPECT_EQ(speech->transcriptionsStarted.load(), 3) << "the old worker's host, then the new";
    EXPECT_EQ(speech->peaks().count(0.5f), 1) << "the callers once, by the new worker";
}

TEST_F(RecognitionWorkerTest, CaptionWordsThatHaveNotAiredAreScheduled) {
    transcription().setFilterProfanity(true);
    transcription().setLiveTranscription(true);
    // Passes at T + 20, 20.65 and 21.3: detections of the host and callers, and caption
    // passes of the (sounding) callers in the first and the third. The third's caption finds
    // a word from T + 17.5 to 17.9: before its detection window (from T + 18.15), not aired
    // until T + 22.5.
    QList<SpeechTranscript> script(7);
    script.append(spoken("shit", 8.35, 8.75));
    script.append(SpeechTranscript{});
    speech->script(script);
    start();
    writeLevel(2, T + 1, T + 22, 0.5f);
    jumpTo(T + 20);
    nextPass();
    nextPass();
    EXPECT_EQ(speech->transcriptions.load(), 8);
    EXPECT_EQ(transcription().scheduledWords(2),
              QList<TranscriptWord>{word("shit", T + 17.5, T + 17.9)});
    EXPECT_EQ(transcription().bleepedWords(), 1);
    EXPECT_EQ(transcription().lateWords(), 0);
}

TEST_F(RecognitionWorkerTest, AVideoCallReadsTheParticipantsHeardLately) {
    transcription().setLiveTranscription(true);
    engine->setVideoCallOpen(true);
    start();
    fakeClock.clock.set(T + 4);
    participant("gone", 0.5f); // source 3, quiet for 6 s by the pass
    fakeClock.clock.set(T + 10);
    participant("talker", 0.3f);        // source 4
    participant("silent", 0.00001f);    // source 5: at the silence level
    writeLevel(2, T + 7, T + 10, 0.7f); // the callers' line is not read in a call
    speech->script({spoken("hello")});
    jumpTo(T + 10);

    EXPECT_EQ(speech->peaks(), (QList<float>{0.3f, 0.3f})) << "one detection, one caption pass";
    EXPECT_EQ(transcription().participantWords(4).size(), 1);
    EXPECT_TRUE(transcription().participantWords(5).isEmpty());
    EXPECT_TRUE(transcription().caller().isEmpty());
    EXPECT_EQ(transcription().liveText(2, now()), "talker: hello");

    // At a 5 s delay the next caption pass is due only 1.1 s after the last.
    nextPass();
    EXPECT_EQ(speech->peaks().size(), 3);
}

TEST_F(RecognitionWorkerTest, AGuestGoneQuietIsReadUntilTheirAudioHasAired) {
    transcription().setLiveTranscription(true);
    engine->setVideoCallOpen(true);
    start();
    fakeClock.clock.set(T + 12);
    participant("quiet", 0.3f); // heard until T + 11.1, its page then sends nothing
    // 4.4 s later: no longer among those heard lately, but its last words air only now.
    jumpTo(T + 15.5);
    EXPECT_EQ(speech->peaks().value(0), 0.3f);
    // Once its audio has aired it costs nothing.
    jumpTo(T + 17);
    EXPECT_EQ(speech->peaks().size(), 2) << "the caption pass of the first, nothing more";
}

TEST_F(RecognitionWorkerTest, AGuestOfAClosedCallIsReadUntilTheirAudioHasAired) {
    transcription().setFilterProfanity(true);
    engine->setVideoCallOpen(true);
    start();
    fakeClock.clock.set(T + 10);
    participant("guest", 0.3f); // heard until T + 10.1
    jumpTo(T + 10.2);
    const qsizetype before = speech->peaks().size();
    // The call closes while the guest's last words are still held back by the delay.
    engine->setVideoCallOpen(false);
    nextPass();
    EXPECT_TRUE(speech->peaks().mid(before).contains(0.3f)) << "the guest, then the host lines";
    // Once everything they said has been read, only the host and the callers.
    fakeClock.clock.set(T + 16);
    nextPass();
    const qsizetype later = speech->peaks().size();
    nextPass();
    EXPECT_EQ(speech->peaks().size() - later, 2);
    EXPECT_FALSE(speech->peaks().mid(later).contains(0.3f));
}

TEST_F(RecognitionWorkerTest, AtMostTwoCaptionPassesTheOldestFirst) {
    defaults->setNumber("program.delaySeconds", 3); // caption interval 0.6 s
    createEngine();
    transcription().setLiveTranscription(true);
    engine->setVideoCallOpen(true);
    start();
    fakeClock.clock.set(T + 10);
    participant("a", 0.3f);
    participant("b", 0.4f);
    participant("c", 0.5f);
    jumpTo(T + 10);
    EXPECT_EQ(speech->peaks(), (QList<float>{0.3f, 0.4f, 0.5f, 0.3f, 0.4f}));
    EXPECT_EQ(speech->sampleCounts().value(3), qsizetype((10 - 0.15) * 48000))
        << "from the program-audio start, at most 12 s";

    nextPass();
    EXPECT_EQ(speech->peaks().mid(5), (QList<float>{0.3f, 0.4f, 0.5f, 0.5f, 0.3f}));
}

TEST_F(RecognitionWorkerTest, AParticipantReassignedDuringARecognitionIsDropped) {
    QSemaphore gate;
    speech->transcribeGate = &gate;
    speech->script({spoken("hello")});
    transcription().setLiveTranscription(true);
    engine->setVideoCallOpen(true);
    start();
    fakeClock.clock.set(T + 10);
    participant("alice", 0.3f);
    fakeClock.clock.set(T + 10);
    transcription().update(*engine);
    ASSERT_TRUE(pumpUntil([&] { return speech->transcriptionsStarted.load() == 1; }));

    // Alice is forgotten and Bob takes her source while her words are recognized.
    fakeClock.clock.set(T + 47);
    ASSERT_TRUE(engine->videoParticipants().receive("bob", "Bob", false, level(0.2f, 480), now(),
                                                    engine->audio()));
    ASSERT_EQ(engine->videoParticipants().participant(3)->id, "bob");
    gate.release(10);
    ASSERT_TRUE(pumpUntil([&] { return asleep(); }));
    EXPECT_TRUE(transcription().participantWords(3).isEmpty());
    EXPECT_EQ(speech->transcriptions.load(), 1) << "no caption pass either";
}

TEST_F(RecognitionWorkerTest, StopDuringARecognitionEndsTheWorkerQuietly) {
    QSemaphore gate;
    speech->transcribeGate = &gate;
    speech->script({spoken("hello")});
    transcription().setLiveTranscription(true);
    start();
    fakeClock.clock.set(T + 5);
    transcription().update(*engine);
    ASSERT_TRUE(pumpUntil([&] { return speech->transcriptionsStarted.load() == 1; }));

    transcription().stop();
    EXPECT_FALSE(transcription().hasWorker());
    gate.release(10);
    ASSERT_TRUE(pumpUntil([&] { return speech->transcriptions.load() == 1; }));
    settle();
    EXPECT_EQ(transcription().status(), "Stopped");
    EXPECT_TRUE(transcription().host().isEmpty());
    EXPECT_EQ(timers.pending(), 1) << "only the meter: the worker ended";
    EXPECT_EQ(speech->transcriptionsStarted.load(), 1);
}

TEST_F(RecognitionWorkerTest, ACancelWakesTheSleepingWorker) {
    transcription().setLiveTranscription(true);
    start();
    transcription().update(*engine);
    EXPECT_EQ(timers.pending(), 2) << "the old worker's pause is gone";
    transcription().stop();
    EXPECT_EQ(timers.pending(), 1);
    transcription().setLiveTranscription(false);
    transcription().update(*engine);
    EXPECT_EQ(transcription().status(), "Off");
}

TEST_F(RecognitionWorkerTest, ARecognizerErrorEndsTheWorkerUntilTheNextUpdate) {
    speech->transcribeError = QStringLiteral("the model broke");
    transcription().setLiveTranscription(true);
    start();
    fakeClock.clock.set(T + 5);
    transcription().update(*engine);
    ASSERT_TRUE(pumpUntil([&] { return transcription().status().startsWith("Transcription"); }));
    EXPECT_EQ(transcription().status(), "Transcription unavailable: the model broke");
    EXPECT_TRUE(transcription().hasWorker());
    EXPECT_EQ(timers.pending(), 1) << "no further pass";

    speech->transcribeError.reset();
    speech->script({spoken("hello")});
    transcription().update(*engine);
    ASSERT_TRUE(pumpUntil([&] { return asleep(); }));
    EXPECT_EQ(transcription().status(), "Listening · profanity filter off");
    EXPECT_EQ(transcription().host().size(), 1);
}

TEST_F(RecognitionWorkerTest, AFailedModelLoadShowsItsReason) {
    speech->loadError = QStringLiteral("The speech model could not be downloaded.");
    transcription().setLiveTranscription(true);
    startBufferOnly();
    ASSERT_TRUE(
        pumpUntil([&] { return transcription().status() != "Loading local Parakeet model…"; }));
    EXPECT_EQ(transcription().status(),
              "Transcription unavailable: The speech model could not be downloaded.");
    speech->loadError.reset();
    transcription().update(*engine);
    ASSERT_TRUE(pumpUntil([&] { return asleep(); }));
    EXPECT_EQ(speech->loads.load(), 2) << "the next update tries again";
}

TEST_F(RecognitionWorkerTest, AStopWhileTheModelLoadsIsNeverShown) {
    QPromise<void> loaded;
    loaded.start();
    speech->loadGate = loaded.future();
    transcription().setLiveTranscription(true);
    startBufferOnly();
    ASSERT_TRUE(pumpUntil([&] { return speech->loads.load() == 1; }));
    transcription().stop();
    loaded.finish();
    settle();
    EXPECT_EQ(transcription().status(), "Stopped");
    EXPECT_EQ(timers.pending(), 1) << "the worker ended";
}
