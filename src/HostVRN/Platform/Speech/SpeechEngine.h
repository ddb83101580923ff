#pragma once

#include "UserFacingError.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>
#include <memory>
#include <span>
#include <stop_token>

// A failure of the on-device recognizer: obtaining, loading or running the model.
class SpeechError : public UserFacingError {
public:
    using UserFacingError::UserFacingError;
};

// A recognizer load given up because its caller went away; never shown to the user.
class SpeechCancelled : public std::exception {
public:
    const char *what() const noexcept override { return "speech model load cancelled"; }
};

// One word as the recognizer timed it, in seconds from the buffer's first sample.
struct SpeechWord {
    QString text;
    double start = 0;
    double end = 0;

    bool operator==(const SpeechWord &) const = default;
};

// What one transcription returns: the text with the model's punctuation and letter case,
// and its timed words (empty when the model gave no token times).
struct SpeechTranscript {
    QString text;
    QList<SpeechWord> words;
};

// The decoding state of one transcription; each call starts from a fresh one.
class SpeechDecoderState {
public:
    virtual ~SpeechDecoderState() = default;
};

// A recognizer made from a loaded model. Used from one thread at a time (the recognizer's
// worker thread); both calls block and throw SpeechError.
class SpeechRecognizerSession {
public:
    virtual ~SpeechRecognizerSession() = default;

    virtual std::unique_ptr<SpeechDecoderState> makeDecoderState() = 0;
    // samples: mono, 48,000 per second; the session converts them to its model's rate.
    virtual SpeechTranscript transcribe(std::span<const float> samples,
                                        SpeechDecoderState &state) = 0;
};

// A model ready to make recognizers from.
class SpeechModel {
public:
    virtual ~SpeechModel() = default;
};

// The on-device speech recognizer behind the transcription.
class SpeechEngine {
public:
    virtual ~SpeechEngine() = default;

    // Obtains (downloading on first use) and loads the model. Main thread; throws
    // SpeechError, or SpeechCancelled once stop is requested.
    virtual QCoro::Task<std::shared_ptr<SpeechModel>> loadModel(std::stop_token stop) = 0;
    // Makes a recognizer with default settings. Blocks; runs on the recognizer's worker
    // thread; throws SpeechError.
    virtual std::unique_ptr<SpeechRecognizerSession>
    createRecognizer(std::shared_ptr<SpeechModel> model) = 0;
};
