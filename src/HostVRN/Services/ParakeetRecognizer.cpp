#include "Services/ParakeetRecognizer.h"

#include "Platform/Speech/SherpaOnnxEngine.h"
#include "Platform/Speech/SpeechWorkQueue.h"
#include "ProfanityEntry.h"
#include "ProgramDelay.h"

#include <QCoro/QCoroFuture>
#include <QPointer>
#include <QPromise>
#include <QScopeGuard>
#include <cmath>
#include <limits>
#include <span>

namespace {

// Whitespace pieces of the text; punctuation-only pieces join the token before them.
QStringList formattedTokens(const QString &text) {
    QStringList pieces;
    QString current;
    for (const QChar c : text) {
        if (c.isSpace()) {
            if (!current.isEmpty()) {
                pieces << current;
            }
            current.clear();
        } else {
            current += c;
        }
    }
    if (!current.isEmpty()) {
        pieces << current;
    }
    QStringList tokens;
    for (const QString &piece : pieces) {
        if (tokens.isEmpty() || !ProfanityEntry::normalize(piece).isEmpty()) {
            tokens << piece;
        } else {
            tokens.last() += piece;
        }
    }
    return tokens;
}

} // namespace

ParakeetRecognizer::ParakeetRecognizer(QObject *parent)
    : ParakeetRecognizer(std::make_shared<SherpaOnnxEngine>(), parent) {}

ParakeetRecognizer::ParakeetRecognizer(std::shared_ptr<SpeechEngine> engine, QObject *parent)
    : QObject(parent), m_engine(std::move(engine)), m_queue(std::make_unique<SpeechWorkQueue>()) {}

ParakeetRecognizer::~ParakeetRecognizer() = default;

QCoro::Task<void> ParakeetRecognizer::prepare(std::stop_token stop) {
    QPointer<ParakeetRecognizer> self(this);
    // One load at a time; a later caller waits for it and then looks again.
    while (m_loading) {
        const QFuture<void> earlier = *m_loading;
        co_await earlier;
        if (!self || stop.stop_requested()) {
            throw SpeechCancelled();
        }
    }
    if (m_manager) {
        co_return;
    }
    QPromise<void> loading;
    loading.start();
    m_loading = loading.future();
    auto finished = qScopeGuard([&] {
        if (self) {
            m_loading.reset();
        }
        loading.finish();
    });

    // The engine outlives this call even when the recognizer goes first: its load resumes
    // inside the engine after the download.
    const std::shared_ptr<SpeechEngine> engine = m_engine;
    // Temporaries stay out of co_await expressions (GCC 12 may destroy them twice).
    QCoro::Task<std::shared_ptr<SpeechModel>> load = engine->loadModel(stop);
    std::shared_ptr<SpeechModel> model = co_await std::move(load);
    if (!self || stop.stop_requested()) {
        throw SpeechCancelled();
    }
    // The session comes back beside the job's result, not in it: a result lives as long as
    // any copy of its future, past this recognizer.
    auto made = std::make_shared<std::shared_ptr<SpeechRecognizerSession>>();
    auto create = [engine, model = std::move(model), made] {
        *made = std::shared_ptr<SpeechRecognizerSession>(engine->createRecognizer(model));
    };
    const QFuture<void> created = m_queue->run(std::move(create));
    co_await created;
    if (!self) {
        throw SpeechCancelled();
    }
    m_manager = std::move(*made);
}

QCoro::Task<QList<TranscriptWord>> ParakeetRecognizer::transcribe(QList<float> samples,
                                                                  double start, bool formatted) {
    if (!m_manager || samples.isEmpty() ||
        samples.size() > qsizetype(std::numeric_limits<uint32_t>::max())) {
        co_return {};
    }
    const qsizetype count = samples.size();
    auto job = [session = m_manager, samples = std::move(samples)] {
        // A fresh decoder state each call: nothing carries over between windows.
        std::unique_ptr<SpeechDecoderState> state = session->makeDecoderState();
        return session->transcribe(
            std::span<const float>(samples.constData(), size_t(samples.size())), *state);
    };
    const QFuture<SpeechTranscript> done = m_queue->run(std::move(job));
    const SpeechTranscript transcript = co_await done;
    co_return keptWords(transcript, count, start, formatted);
}

QList<TranscriptWord> ParakeetRecognizer::keptWords(const SpeechTranscript &transcript,
                                                    qsizetype sampleCount, double start,
                                                    bool formatted) {
    const double duration = double(sampleCount) / ProgramDelay::sampleRate;
    QList<TranscriptWord> words;
    for (const SpeechWord &word : transcript.words) {
        if (!std::isfinite(word.start) || !std::isfinite(word.end) || word.start < 0 ||
            word.start >= word.end || word.start >= duration) {
            continue;
        }
        words.append({word.text, word.start + start, std::min(word.end, duration) + start});
    }
    if (!formatted) {
        return words;
    }
    const QStringList tokens = formattedTokens(transcript.text);
    if (tokens.size() != words.size()) {
        return words;
    }
    for (qsizetype i = 0; i < tokens.size(); ++i) {
        if (ProfanityEntry::normalize(tokens[i]) != ProfanityEntry::normalize(words[i].text)) {
            return words;
        }
    }
    for (qsizetype i = 0; i < tokens.size(); ++i) {
        words[i].text = tokens[i];
    }
    return words;
}
