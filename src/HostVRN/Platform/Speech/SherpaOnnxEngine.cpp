/*
 * Runs speech recognition through the run-time loaded sherpa-onnx library with a transducer model
 * installed into a folder. loadModel gets the library and the installed folder; createRecognizer
 * builds a config from that folder into a recognizer owned by a session, and each session makes
 * decoder states that own one offline stream. transcribe resamples the input to the model's 16
 * kHz, feeds and decodes the stream, copies the text and turns token timings into words with
 * wordsFromTokens before freeing the result. Models, sessions and states hold references to the
 * library, not copies.
 */
#include "Platform/Speech/SherpaOnnxEngine.h"

#include "Platform/Speech/SherpaOnnxLibrary.h"
#include "ProfanityEntry.h"
#include "ProgramDelay.h"

#include <QDir>
#include <QThread>
#include <algorithm>
#include <cmath>
#include <soxr.h>
#include <vector>

namespace {

// Incoming samples are taken to be at the program delay's rate; both the resampler and the audio
// length in seconds use it.
constexpr double inputRate = ProgramDelay::sampleRate;
constexpr int modelRate = 16'000;
// Parakeet's encoder emits one frame per 80 ms.
constexpr double encoderFrameSeconds = 0.08;
// A token that starts with this character begins a new word; the character itself is stripped from
// the word text.
const QChar wordMarker(0x2581);

class SherpaOnnxModel : public SpeechModel {
public:
    SherpaOnnxModel(const SherpaOnnxLibrary &library, QString folder)
        : library(library), folder(std::move(folder)) {}
    const SherpaOnnxLibrary &library;
    const QString folder;
};

// Owns one offline stream and destroys it with the state, so a stream lives exactly as long as its
// decoder state.
class SherpaOnnxDecoderState : public SpeechDecoderState {
public:
    SherpaOnnxDecoderState(const SherpaOnnxLibrary &library,
                           const SherpaOnnx::OfflineStream *stream)
        : library(library), stream(stream) {}
    ~SherpaOnnxDecoderState() override { library.destroyOfflineStream(stream); }
    const SherpaOnnxLibrary &library;
    const SherpaOnnx::OfflineStream *const stream;
};

std::vector<float> resampleToModelRate(std::span<const float> samples) {
    // Room for the converted length plus 16 samples of headroom; one second of input gives 16,016
    // whatever the input rate. The vector is cut to what soxr produced.
    std::vector<float> out(size_t(std::ceil(double(samples.size()) * modelRate / inputRate)) + 16);
    size_t produced = 0;
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    const soxr_error_t error =
        soxr_oneshot(inputRate, modelRate, 1, samples.data(), samples.size(), nullptr, out.data(),
                     out.size(), &produced, nullptr, &quality, nullptr);
    // soxr reports failure as a non-null message string, which is quoted in the error.
    if (error) {
        throw SpeechError(QStringLiteral("The audio could not be prepared for recognition: %1")
                              .arg(QString::fromLatin1(error)));
    }
    out.resize(produced);
    return out;
}

// Owns the recognizer and destroys it in its destructor.
class SherpaOnnxSession : public SpeechRecognizerSession {
public:
    SherpaOnnxSession(const SherpaOnnxLibrary &library,
                      const SherpaOnnx::OfflineRecognizer *recognizer)
        : m_library(library), m_recognizer(recognizer) {}
    ~SherpaOnnxSession() override { m_library.destroyOfflineRecognizer(m_recognizer); }

    std::unique_ptr<SpeechDecoderState> makeDecoderState() override {
        const SherpaOnnx::OfflineStream *stream = m_library.createOfflineStream(m_recognizer);
        if (!stream) {
            throw SpeechError(
                QStringLiteral("The speech recognizer could not start a transcription."));
        }
        return std::make_unique<SherpaOnnxDecoderState>(m_library, stream);
    }

    SpeechTranscript transcribe(std::span<const float> samples,
                                SpeechDecoderState &state) override {
        // A state of another type throws std::bad_cast here, since this is a reference cast.
        auto &decoder = dynamic_cast<SherpaOnnxDecoderState &>(state);
        const std::vector<float> converted = resampleToModelRate(samples);
        // The library takes the sample count as int32_t, so longer audio is refused rather than
        // truncated.
        if (converted.size() > size_t(std::numeric_limits<int32_t>::max())) {
            throw SpeechError(QStringLiteral("The audio is too long to transcribe."));
        }
        // The samples are handed to the stream, the stream is decoded, and only then is the result
        // read.
        m_library.acceptWaveformOffline(decoder.stream, modelRate, converted.data(),
                                        int32_t(converted.size()));
        m_library.decodeOfflineStream(m_recognizer, decoder.stream);
        const SherpaOnnx::OfflineRecognizerResult *result =
            m_library.getOfflineStreamResult(decoder.stream);
        if (!result) {
            throw SpeechError(QStringLiteral("The speech recognizer returned no result."));
        }
        SpeechTranscript transcript;
        transcript.text = QString::fromUtf8(result->text ? result->text : "").trimmed();
        // Word timings need both start times and tokens; durations are optional, and when absent
        // the list stays empty so wordsFromTokens ends each token at the next one's start.
        if (result->timestamps && result->tokensArr && result->count > 0) {
            QStringList tokens;
            QList<float> starts;
            QList<float> durations;
            for (int32_t i = 0; i < result->count; ++i) {
                tokens << QString::fromUtf8(result->tokensArr[i] ? result->tokensArr[i] : "");
                starts << result->timestamps[i];
                if (result->durations) {
                    durations << result->durations[i];
                }
            }
            // The audio length is measured on the original samples at the input rate and caps
            // every word's end.
            transcript.words = SherpaOnnxEngine::wordsFromTokens(
                tokens, starts, durations, double(samples.size()) / inputRate);
        }
        // Freed only after text and tokens were copied into QStrings, which hold their own data.
        m_library.destroyOfflineRecognizerResult(result);
        return transcript;
    }

private:
    const SherpaOnnxLibrary &m_library;
    const SherpaOnnx::OfflineRecognizer *const m_recognizer;
};

} // namespace

SherpaOnnxEngine::SherpaOnnxEngine(SpeechModelSource source, QString modelsFolder)
    : m_installer(std::move(source), std::move(modelsFolder)) {}

QCoro::Task<std::shared_ptr<SpeechModel>> SherpaOnnxEngine::loadModel(std::stop_token stop) {
    // The library first: without it there is no point in downloading the model.
    const SherpaOnnxLibrary &library = SherpaOnnxLibrary::load();
    // The stop token is passed on to the install; the folder it yields is where createRecognizer
    // later finds the model files.
    QCoro::Task<QString> install = m_installer.install(stop);
    const QString folder = co_await std::move(install);
    co_return std::make_shared<SherpaOnnxModel>(library, folder);
}

std::unique_ptr<SpeechRecognizerSession>
SherpaOnnxEngine::createRecognizer(std::shared_ptr<SpeechModel> model) {
    // Only a model from this engine carries the library and folder; any other SpeechModel is
    // refused.
    auto *loaded = dynamic_cast<SherpaOnnxModel *>(model.get());
    if (!loaded) {
        throw SpeechError(QStringLiteral("The speech model could not be loaded."));
    }
    // settings owns the path bytes its config points into, so it has to stay alive until
    // createOfflineRecognizer returns; as a local it lasts through the call.
    const RecognizerConfig settings(loaded->folder);
    const SherpaOnnx::OfflineRecognizer *recognizer =
        loaded->library.createOfflineRecognizer(&settings.config);
    if (!recognizer) {
        throw SpeechError(
            QStringLiteral("The speech model in %1 could not be loaded.").arg(loaded->folder));
    }
    return std::make_unique<SherpaOnnxSession>(loaded->library, recognizer);
}

SherpaOnnxEngine::RecognizerConfig::RecognizerConfig(const QString &folder) {
    const QDir dir(folder);
    // The byte arrays are members, so the constData pointers set below stay valid as long as this
    // object; paths are absolute and in the file system's encoding.
    encoder = QFile::encodeName(dir.absoluteFilePath(QStringLiteral("encoder.int8.onnx")));
    decoder = QFile::encodeName(dir.absoluteFilePath(QStringLiteral("decoder.int8.onnx")));
    joiner = QFile::encodeName(dir.absoluteFilePath(QStringLiteral("joiner.int8.onnx")));
    tokens = QFile::encodeName(dir.absoluteFilePath(QStringLiteral("tokens.txt")));
    config.featConfig.sampleRate = modelRate;
    config.featConfig.featureDim = 80;
    config.modelConfig.transducer.encoder = encoder.constData();
    config.modelConfig.transducer.decoder = decoder.constData();
    config.modelConfig.transducer.joiner = joiner.constData();
    config.modelConfig.tokens = tokens.constData();
    config.modelConfig.modelType = "nemo_transducer";
    config.modelConfig.provider = "cpu";
    // Leave cores for the audio and the interface.
    config.modelConfig.numThreads = std::clamp(QThread::idealThreadCount() / 2, 1, 4);
    config.decodingMethod = "greedy_search";
}

QList<SpeechWord> SherpaOnnxEngine::wordsFromTokens(const QStringList &tokens,
                                                    const QList<float> &starts,
                                                    const QList<float> &durations,
                                                    double audioSeconds) {
    QList<SpeechWord> words;
    // Tokens without a start time are ignored.
    const qsizetype count = std::min(tokens.size(), starts.size());
    bool open = false;
    for (qsizetype i = 0; i < count; ++i) {
        QString piece = tokens[i];
        const bool beginsWord = piece.startsWith(wordMarker);
        piece.remove(wordMarker);
        piece = piece.trimmed();
        const double start = starts[i];
        // The model's own durations when it gives them (punctuation may last 0 s).
        double end = i < durations.size() ? start + durations[i]
                     : i + 1 < count      ? double(starts[i + 1])
                                          : start + encoderFrameSeconds;
        // Ends are kept at or after the start and capped at the audio length, so a last frame
        // running past the audio is cut.
        end = std::min(std::max(end, start), audioSeconds);
        // A token that was only the marker or whitespace adds nothing.
        if (piece.isEmpty()) {
            continue;
        }
        // Punctuation standing alone (a spaced dash) joins the word before, as the
        // recognized text's pieces do when they are lined up with the words.
        const bool punctuationOnly = ProfanityEntry::normalize(piece).isEmpty();
        // The first token opens a word even without the marker. Without durations, tokens
        // marker-hel at 0.0, lo at 0.2 and marker-world at 0.5 in 1.0 s of audio give hello from
        // 0.0 to 0.5 and world from 0.5 to 0.58, the last token lasting one encoder frame.
        if (!open || (beginsWord && !punctuationOnly)) {
            words.append({piece, start, end});
            open = true;
        } else {
            words.last().text += piece;
            words.last().end = std::max(words.last().end, end);
        }
    }
    return words;
}
