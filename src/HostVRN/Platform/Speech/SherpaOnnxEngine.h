#pragma once

#include "Platform/Speech/SherpaOnnxApi.h"
#include "Platform/Speech/SpeechEngine.h"
#include "Platform/Speech/SpeechModelInstaller.h"

#include <QByteArray>

// The recognizer on sherpa-onnx: Parakeet TDT 0.6B v2 (int8) as an offline NeMo
// transducer on the CPU, its model downloaded on first use.
class SherpaOnnxEngine : public SpeechEngine {
public:
    explicit SherpaOnnxEngine(SpeechModelSource source = SpeechModelSource::parakeet(),
                              QString modelsFolder = SpeechModelInstaller::defaultModelsFolder());

    QCoro::Task<std::shared_ptr<SpeechModel>> loadModel(std::stop_token stop) override;
    std::unique_ptr<SpeechRecognizerSession>
    createRecognizer(std::shared_ptr<SpeechModel> model) override;

    // The recognizer settings for the model files in folder; owns the texts it points to.
    struct RecognizerConfig {
        explicit RecognizerConfig(const QString &folder);
        RecognizerConfig(const RecognizerConfig &) = delete;
        RecognizerConfig &operator=(const RecognizerConfig &) = delete;

        QByteArray encoder, decoder, joiner, tokens;
        SherpaOnnx::OfflineRecognizerConfig config{};
    };

    // Joins the model's timed tokens into words: a token starting with the word marker
    // (U+2581) begins a word, other tokens (word pieces, punctuation) and punctuation-only
    // tokens extend the current one. A word ends where its last token ends (its duration
    // when given, else the next token's start, else one encoder frame later), never after
    // audioSeconds.
    static QList<SpeechWord> wordsFromTokens(const QStringList &tokens, const QList<float> &starts,
                                             const QList<float> &durations, double audioSeconds);

private:
    SpeechModelInstaller m_installer;
};
