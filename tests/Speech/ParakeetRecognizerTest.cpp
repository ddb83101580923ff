/*
 * Tests ParakeetRecognizer against a FakeSpeechEngine that returns scripted transcripts, counts
 * loads, recognizers, decoder states and transcriptions, and can be gated or made to fail.
 * prepare() must load the model before transcribe() does anything. Overlapping prepares share one
 * load, a failed load is retried by the next prepare, and a cancelled load is dropped and redone.
 * transcribe() shifts word times by the given start, drops or clips words outside the buffer,
 * optionally takes the formatted text's tokens, and runs one transcription at a time on a worker.
 */
#include "Services/ParakeetRecognizer.h"

#include "Platform/Speech/FakeSpeechEngine.h"
#include "SpeechTestSupport.h"

#include <QPromise>
#include <QSemaphore>
#include <QThread>
#include <cmath>
#include <gtest/gtest.h>
#include <limits>

namespace {

// 48,000 samples count as one second of audio in the tests below: a word ending at 1.4 is clipped
// to 1.0, and 96,000 samples cover two seconds.
QList<float> oneSecond() {
    return QList<float>(48'000, 0.0f);
}

struct Fixture : testing::Test {
    // The fixture shares the engine with the recognizer, so a test can script it and read its
    // counters afterwards.
    std::shared_ptr<FakeSpeechEngine> engine = std::make_shared<FakeSpeechEngine>();
    ParakeetRecognizer recognizer{engine};

    // Queues exactly one transcript for the next engine call, then waits for the recognizer's
    // result.
    QList<TranscriptWord> transcribe(const SpeechTranscript &transcript, double start,
                                     bool formatted, QList<float> samples = oneSecond()) {
        engine->script({transcript});
        return await(recognizer.transcribe(std::move(samples), start, formatted));
    }
};

} // namespace

// Before prepare(), transcribe() returns nothing and does not load the model. After prepare(), an
// empty sample list returns nothing without reaching the engine.
TEST_F(Fixture, TranscribeBeforePrepareOrWithoutSamplesReturnsNothing) {
    engine->script({{QStringLiteral("hello"), {{QStringLiteral("hello"), 0.1, 0.3}}}});
    EXPECT_TRUE(await(recognizer.transcribe(oneSecond(), 5, false)).isEmpty());
    EXPECT_EQ(engine->loads, 0);

    await(recognizer.prepare());
    EXPECT_TRUE(await(recognizer.transcribe({}, 5, false)).isEmpty());
    EXPECT_EQ(engine->transcriptions, 0);
}

// Kept words start at or after 0 and before the buffer's end, with finite times and end > start,
// and keep their order. With start 1000: "early" (-0.01), "empty" (0.6 to 0.6), "backwards",
// "nan", "infinite", "atEnd" (1.0) and "after" are dropped. "cut" (0.9 to 1.4) is clipped to
// 1000.9 to 1001.0.
TEST_F(Fixture, KeepsWordsInsideTheBufferShiftedByStart) {
    await(recognizer.prepare());
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const SpeechTranscript transcript{
        QString(),
        {{QStringLiteral("early"), -0.01, 0.2},
         {QStringLiteral("kept"), 0.5, 0.8},
         {QStringLiteral("empty"), 0.6, 0.6},
         {QStringLiteral("backwards"), 0.7, 0.65},
         {QStringLiteral("nan"), nan, 0.9},
         {QStringLiteral("infinite"), 0.9, std::numeric_limits<double>::infinity()},
         {QStringLiteral("zero"), 0.0, 0.1},
         {QStringLiteral("cut"), 0.9, 1.4},
         {QStringLiteral("atEnd"), 1.0, 1.2},
         {QStringLiteral("after"), 1.5, 1.7}}};
    const QList<TranscriptWord> words = transcribe(transcript, 1000.0, false);
    const QList<TranscriptWord> expected{{QStringLiteral("kept"), 1000.5, 1000.8},
                                         {QStringLiteral("zero"), 1000.0, 1000.1},
                                         {QStringLiteral("cut"), 1000.9, 1001.0}};
    ASSERT_EQ(words.size(), expected.size());
    for (qsizetype i = 0; i < words.size(); ++i) {
        EXPECT_EQ(words[i].text, expected[i].text);
        EXPECT_DOUBLE_EQ(words[i].start, expected[i].start);
        EXPECT_DOUBLE_EQ(words[i].end, expected[i].end);
    }
    // The whole buffer is handed to the engine in one call.
    EXPECT_EQ(engine->sampleCounts(), QList<qsizetype>{48'000});
}

// When formatting is asked for, the formatted text is split on whitespace, and its tokens replace
// the word texts only if they line up one for one. A lone dash joins the token before it ("Well -"
// becomes "Well-"). If the counts differ ("..." stays its own token, or there is an extra word) or
// a token does not match its word, the raw words are returned.
TEST_F(Fixture, FormattedTokensReplaceWordTextsOnlyWhenTheyLineUp) {
    await(recognizer.prepare());
    auto w = [](const char *text, double start) {
        return SpeechWord{QString::fromUtf8(text), start, start + 0.1};
    };
    const struct {
        const char *name;
        QString text;
        QList<SpeechWord> words;
        QStringList expected;
    } cases[] = {
        {"lone dash glues to the token before",
         QStringLiteral("Well - damn it."),
         {w("well", 0.1), w("damn", 0.3), w("it", 0.5)},
         {"Well-", "damn", "it."}},
        {"punctuation and case",
         QStringLiteral("Oh,  Damn!\nReally?"),
         {w("oh", 0.1), w("damn", 0.3), w("really", 0.5)},
         {"Oh,", "Damn!", "Really?"}},
        {"count mismatch returns unformatted words",
         QStringLiteral("Hello there world"),
         {w("hello", 0.1), w("world", 0.3)},
         {"hello", "world"}},
        {"text mismatch returns unformatted words",
         QStringLiteral("Hello world"),
         {w("hello", 0.1), w("word", 0.3)},
         {"hello", "word"}},
        {"leading punctuation stays a token of its own",
         QStringLiteral("... hello"),
         {w("hello", 0.1)},
         {"hello"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QList<TranscriptWord> words = transcribe({c.text, c.words}, 10.0, true);
        QStringList texts;
        for (const TranscriptWord &word : words) {
            texts << word.text;
        }
        EXPECT_EQ(texts, c.expected);
        ASSERT_EQ(words.size(), c.words.size());
        // Word times still come from the engine's words, shifted by the start of 10.
        EXPECT_DOUBLE_EQ(words[0].start, 10.0 + c.words[0].start);
    }
    // Unformatted calls never take the text's form.
    EXPECT_EQ(transcribe({QStringLiteral("Damn!"), {w("damn", 0.1)}}, 0, false)[0].text,
              QStringLiteral("damn"));
}

// Every transcription asks the engine for a new decoder state, so two calls make two states. A
// failure to get a state or to decode reaches the caller as SpeechError with the engine's message.
TEST_F(Fixture, EachTranscriptionGetsAFreshDecoderStateAndErrorsReachTheCaller) {
    await(recognizer.prepare());
    transcribe({}, 0, false);
    transcribe({}, 0, false);
    EXPECT_EQ(engine->decoderStates, 2);

    engine->decoderStateError = QStringLiteral("no state");
    EXPECT_THROW(transcribe({}, 0, false), SpeechError);
    engine->decoderStateError.reset();
    engine->transcribeError = QStringLiteral("decoder failed");
    try {
        transcribe({}, 0, false);
        ADD_FAILURE() << "no error";
    } catch (const SpeechError &error) {
        EXPECT_EQ(error.message(), QStringLiteral("decoder failed"));
    }
}

// A failed load throws and leaves the recognizer unloaded. The next prepare() loads again (two
// loads), but only one recognizer is ever created, and a prepare() after success loads nothing.
TEST_F(Fixture, FailedLoadLeavesItUnloadedAndTheNextPrepareTriesAgain) {
    engine->loadError = QStringLiteral("The speech model could not be downloaded: offline");
    EXPECT_THROW(await(recognizer.prepare()), SpeechError);
    EXPECT_FALSE(recognizer.isLoaded());

    engine->loadError.reset();
    await(recognizer.prepare());
    await(recognizer.prepare()); // loaded: returns at once
    EXPECT_TRUE(recognizer.isLoaded());
    EXPECT_EQ(engine->loads, 2);
    EXPECT_EQ(engine->recognizersCreated, 1);
}

// The first caller cancels while its load is held at the gate, and a second caller has already
// asked. The cancelled caller gets SpeechCancelled and its load is discarded, so the second
// caller's wait ends with a fresh load: two loads, one recognizer.
TEST_F(Fixture, CancelledLoadDropsTheModelAndALaterCallerLoadsAgain) {
    QPromise<void> gate;
    gate.start();
    engine->loadGate = gate.future();
    std::stop_source first;
    QCoro::Task<void> cancelled = recognizer.prepare(first.get_token());
    // A restarted caller asks while the first load still runs.
    QCoro::Task<void> second = recognizer.prepare();
    first.request_stop();
    gate.finish();

    EXPECT_THROW(await(std::move(cancelled)), SpeechCancelled);
    await(std::move(second));
    EXPECT_TRUE(recognizer.isLoaded());
    EXPECT_EQ(engine->loads, 2);
    EXPECT_EQ(engine->recognizersCreated, 1);
}

// Both callers wait on the same gated load, so the engine loads once.
TEST_F(Fixture, OverlappingPreparesLoadOnce) {
    QPromise<void> gate;
    gate.start();
    engine->loadGate = gate.future();
    QCoro::Task<void> first = recognizer.prepare();
    QCoro::Task<void> second = recognizer.prepare();
    gate.finish();
    await(std::move(first));
    await(std::move(second));
    EXPECT_EQ(engine->loads, 1);
    EXPECT_EQ(engine->recognizersCreated, 1);
}

// The first transcription is held at the gate on the worker, and the second is queued behind it.
// Both permits are released at once, yet the engine never runs two at a time. The second result is
// shifted by its own start (2 + 0.1 = 2.1) and used its own 96,000 samples.
TEST_F(Fixture, OverlappingTranscriptionsAreServedOneAfterTheOther) {
    await(recognizer.prepare());
    QSemaphore gate;
    engine->transcribeGate = &gate;
    engine->script({{QString(), {{QStringLiteral("first"), 0.1, 0.2}}},
                    {QString(), {{QStringLiteral("second"), 0.1, 0.2}}}});

    QCoro::Task<QList<TranscriptWord>> running = recognizer.transcribe(oneSecond(), 1, false);
    // Polls for up to about five seconds until the worker has started the first transcription, so
    // the second call really overlaps it.
    for (int i = 0; i < 5000 && engine->transcriptionsStarted == 0; ++i) {
        QThread::msleep(1);
    }
    ASSERT_EQ(engine->transcriptionsStarted, 1); // the first one runs on the worker
    QCoro::Task<QList<TranscriptWord>> waiting =
        recognizer.transcribe(QList<float>(96'000, 0.0f), 2, false);
    gate.release(2);

    const QList<TranscriptWord> a = await(std::move(running));
    const QList<TranscriptWord> b = await(std::move(waiting));
    ASSERT_EQ(a.size(), 1);
    ASSERT_EQ(b.size(), 1);
    EXPECT_EQ(a[0].text, QStringLiteral("first"));
    EXPECT_EQ(b[0].text, QStringLiteral("second"));
    EXPECT_DOUBLE_EQ(b[0].start, 2.1);
    EXPECT_EQ(engine->sampleCounts(), (QList<qsizetype>{48'000, 96'000}));
    EXPECT_EQ(engine->mostAtOnce, 1);
    // The semaphore is local to this test, so the engine must not keep a pointer to it after the
    // test ends.
    engine->transcribeGate = nullptr;
}

// Destroying the recognizer mid-load does not free the engine: the running load keeps it alive.
// Once the gate opens, the pending prepare ends with SpeechCancelled, and only then is the engine
// released.
TEST(ParakeetRecognizer, ALoadInProgressOutlivesTheRecognizer) {
    auto engine = std::make_shared<FakeSpeechEngine>();
    const std::weak_ptr<FakeSpeechEngine> watched = engine;
    QPromise<void> gate;
    gate.start();
    engine->loadGate = gate.future();
    auto recognizer = std::make_unique<ParakeetRecognizer>(std::move(engine));
    QCoro::Task<void> preparing = recognizer->prepare();

    recognizer.reset();
    EXPECT_FALSE(watched.expired()); // the load still runs inside it
    gate.finish();
    EXPECT_THROW(await(std::move(preparing)), SpeechCancelled);
    EXPECT_TRUE(watched.expired());
}
