/*
 * Checks the sherpa-onnx layer: that the shared library loads with the expected version, that the
 * recognizer settings land where the library reads them, that a model of another engine raises
 * SpeechError, how timed tokens become words, and that the shipped licence texts are resources.
 * The settings test points the process's stderr at a temporary file around one recognizer
 * creation, then searches the library's echo for each field. The word tests call the static
 * wordsFromTokens directly and, in one case, pass its words through ParakeetRecognizer::keptWords
 * together with the recognized text.
 */
#include "Platform/Speech/SherpaOnnxEngine.h"

#include "Platform/Speech/SherpaOnnxLibrary.h"
#include "Services/ParakeetRecognizer.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <cstdio>
#include <gtest/gtest.h>
#include <unistd.h>

// The prebuilt library that install-deps put in its cache folder (passed in by the build).
TEST(SherpaOnnxLibrary, LoadsThePinnedVersion) {
    const SherpaOnnxLibrary *library = nullptr;
    try {
        // load throws SpeechError when the library cannot be used; FAIL returns from the test, so
        // the null pointer is never dereferenced.
        library = &SherpaOnnxLibrary::load();
    } catch (const SpeechError &error) {
        FAIL() << error.what() << " (run scripts/install-deps)";
    }
    EXPECT_EQ(library->version(), QStringLiteral("1.13.8"));
}

// The library echoes the settings it read when asked to; reading back what we passed
// checks our structure layout against the real library.
TEST(SherpaOnnxLibrary, ReadsTheRecognizerSettingsWhereWePutThem) {
    const SherpaOnnxLibrary &library = SherpaOnnxLibrary::load();
    QTemporaryDir dir;
    const QString folder = dir.filePath("absent-model");
    SherpaOnnxEngine::RecognizerConfig settings(folder);
    settings.config.modelConfig.debug = 1;

    QTemporaryFile log;
    ASSERT_TRUE(log.open());
    // Flushing first keeps earlier buffered output out of the log; dup saves the real stderr so it
    // can be put back afterwards.
    fflush(stderr);
    const int savedStderr = dup(STDERR_FILENO);
    dup2(log.handle(), STDERR_FILENO);
    const SherpaOnnx::OfflineRecognizer *recognizer =
        library.createOfflineRecognizer(&settings.config);
    // Flush again so everything the library printed reaches the file before stderr is restored and
    // the saved descriptor closed.
    fflush(stderr);
    dup2(savedStderr, STDERR_FILENO);
    close(savedStderr);

    // The echo is still expected even though creation fails for lack of model files.
    EXPECT_EQ(recognizer, nullptr); // the files do not exist
    log.seek(0);
    const QString echoed = QString::fromUtf8(log.readAll());
    // The thread count is read from the settings, so this check holds whatever default they use.
    for (const QString &expected :
         {QStringLiteral("sampling_rate=16000"),
          QStringLiteral("encoder_filename=\"%1/encoder.int8.onnx\"").arg(folder),
          QStringLiteral("decoder_filename=\"%1/decoder.int8.onnx\"").arg(folder),
          QStringLiteral("joiner_filename=\"%1/joiner.int8.onnx\"").arg(folder),
          QStringLiteral("tokens=\"%1/tokens.txt\"").arg(folder),
          QStringLiteral("num_threads=%1").arg(settings.config.modelConfig.numThreads),
          QStringLiteral("provider=\"cpu\", model_type=\"nemo_transducer\""),
          QStringLiteral("decoding_method=\"greedy_search\""), QStringLiteral("hotwords_file=\"\""),
          QStringLiteral("blank_penalty=0"), QStringLiteral("rule_fsts=\"\", rule_fars=\"\"")}) {
        EXPECT_TRUE(echoed.contains(expected)) << expected.toStdString() << "\n"
                                               << echoed.toStdString();
    }
}

TEST(SherpaOnnxEngine, AModelOfAnotherEngineIsAnErrorNotACrash) {
    QTemporaryDir empty;
    struct Model : SpeechModel {};
    SherpaOnnxEngine engine(SpeechModelSource::parakeet(), empty.path());
    // An empty SpeechModel subclass is not one this engine built; the test expects an exception
    // instead of a crash.
    EXPECT_THROW(engine.createRecognizer(std::make_shared<Model>()), SpeechError);
}

TEST(SherpaOnnxEngine, TokensJoinIntoTimedWords) {
    // As the cases show, a token beginning with m opens a new word, other tokens extend the
    // current one, and a token that is m alone yields nothing.
    const QString m(QChar(0x2581));
    const struct {
        const char *name;
        QStringList tokens;
        QList<float> starts;
        QList<float> durations;
        double audioSeconds;
        QList<SpeechWord> expected;
    } cases[] = {
        {"pieces and punctuation join the word before; durations end tokens",
         {m + "He", "llo", ",", m + "world", "."},
         {0.08f, 0.16f, 0.32f, 0.48f, 0.8f},
         {0.08f, 0.16f, 0.0f, 0.24f, 0.08f},
         2.0,
         {{"Hello,", 0.08, 0.32}, {"world.", 0.48, 0.88}}},
        {"without durations a token ends at the next one, the last one frame later",
         {m + "damn", m + "it"},
         {0.5f, 0.9f},
         {},
         3.0,
         {{"damn", 0.5, 0.9}, {"it", 0.9, 0.98}}},
        {"ends never pass the audio; a leading piece opens a word; blank tokens vanish",
         {"oh", m, m + "no"},
         {0.0f, 0.2f, 0.96f},
         {0.1f, 0.1f, 0.5f},
         1.0,
         {{"oh", 0.0, 0.1}, {"no", 0.96, 1.0}}},
        {"punctuation standing alone joins the word before; leading, it is a word",
         {m + "-", m + "Well", m + "-", m + "damn"},
         {0.0f, 0.1f, 0.3f, 0.4f},
         {0.05f, 0.1f, 0.0f, 0.2f},
         1.0,
         {{"-", 0.0, 0.05}, {"Well-", 0.1, 0.3}, {"damn", 0.4, 0.6}}},
        {"no tokens", {}, {}, {}, 1.0, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // First case: He, llo and the comma give Hello, from 0.08 to 0.32 + 0.0, and world. ends
        // at 0.8 + 0.08 = 0.88. Second: damn ends at the next start, 0.9, and the last word gets
        // 0.08 more, 0.98. Third: no would end at 0.96 + 0.5 = 1.46 but is cut to the 1.0 s of
        // audio.
        const QList<SpeechWord> words =
            SherpaOnnxEngine::wordsFromTokens(c.tokens, c.starts, c.durations, c.audioSeconds);
        // Asserting the count first keeps the index below within both lists.
        ASSERT_EQ(words.size(), c.expected.size());
        for (qsizetype i = 0; i < words.size(); ++i) {
            EXPECT_EQ(words[i].text, c.expected[i].text);
            // Token times arrive as floats, so times are compared with a 1e-6 tolerance.
            EXPECT_NEAR(words[i].start, c.expected[i].start, 1e-6);
            EXPECT_NEAR(words[i].end, c.expected[i].end, 1e-6);
        }
    }
}

// The words formed from tokens line up with the pieces of the recognized text, so a
// formatted transcription takes the text's punctuation and case.
TEST(SherpaOnnxEngine, WordsFromTokensLineUpWithTheRecognizedText) {
    const QString m(QChar(0x2581));
    SpeechTranscript transcript;
    transcript.text = QStringLiteral("Well - damn it.");
    // Without durations each token ends at the next start; the standalone m plus dash joins Well,
    // while dam and n join into damn, matching the pieces of the text.
    transcript.words =
        SherpaOnnxEngine::wordsFromTokens({m + "Well", m + "-", m + "dam", "n", m + "it", "."},
                                          {0.1f, 0.3f, 0.4f, 0.5f, 0.7f, 0.8f}, {}, 1.0);
    QStringList texts;
    for (const TranscriptWord &word : ParakeetRecognizer::keptWords(transcript, 48'000, 0, true)) {
        texts << word.text;
    }
    EXPECT_EQ(texts, (QStringList{"Well-", "damn", "it."}));
}

TEST(SherpaOnnxEngine, LicencesOfWhatItShipsAreResources) {
    // Each file must open from the Qt resource path and exceed 500 bytes, so an empty or stub file
    // fails.
    for (const char *name : {"NOTICE-speech.txt", "sherpa-onnx-Apache-2.0.txt",
                             "onnxruntime-MIT.txt", "parakeet-tdt-0.6b-v2-CC-BY-4.0.txt"}) {
        QFile file(QStringLiteral(":/HostVRN/licenses/") + QLatin1String(name));
        EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << name;
        EXPECT_GT(file.size(), 500) << name;
    }
}
