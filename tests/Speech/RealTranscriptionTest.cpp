// Transcribes the sample recording that ships with the model, on a machine where the model
// is installed (it is never downloaded by a test). Point HOSTVRN_SPEECH_MODELS_DIR at the
// models folder of such an install, e.g. ~/.local/share/Varnow/HostVRN/models.
#include "Platform/Speech/SherpaOnnxEngine.h"
#include "Services/ParakeetRecognizer.h"
#include "SpeechTestSupport.h"

#include <QDir>
#include <QFile>
#include <QtEndian>
#include <gtest/gtest.h>
#include <iostream>
#include <soxr.h>

namespace {

// Mono 16-bit PCM WAV as floats at 48 kHz; empty when the file is of another kind.
QList<float> readWavAt48k(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    const QByteArray bytes = file.readAll();
    // A canonical WAV header with fmt and data chunks takes 44 bytes, so anything shorter, or
    // without the RIFF and WAVE tags, gives an empty list.
    if (bytes.size() < 44 || !bytes.startsWith("RIFF") || bytes.mid(8, 4) != "WAVE") {
        return {};
    }
    // Chunks follow the 12-byte RIFF header; each one is a 4-byte id, a 4-byte little-endian body
    // size, then the body.
    qsizetype at = 12;
    int rate = 0;
    int channels = 0;
    int bits = 0;
    while (at + 8 <= bytes.size()) {
        const QByteArray id = bytes.mid(at, 4);
        const auto size = qsizetype(qFromLittleEndian<quint32>(bytes.constData() + at + 4));
        const char *body = bytes.constData() + at + 8;
        // In a fmt body the channel count sits at offset 2, the sample rate at 4 and the bits per
        // sample at 14. A data chunk met before fmt does not match and is stepped over.
        if (id == "fmt " && size >= 16) {
            channels = qFromLittleEndian<quint16>(body + 2);
            rate = int(qFromLittleEndian<quint32>(body + 4));
            bits = qFromLittleEndian<quint16>(body + 14);
        } else if (id == "data" && channels == 1 && bits == 16 && rate > 0) {
            // Clamps to the bytes really present, so a data size larger than the file reads only
            // what is there; each mono 16-bit frame is two bytes.
            const qsizetype frames = std::min(size, bytes.size() - at - 8) / 2;
            std::vector<float> in(static_cast<size_t>(frames));
            for (qsizetype i = 0; i < frames; ++i) {
                // Dividing by 32768 maps the sample range -32768..32767 onto [-1, 1).
                in[size_t(i)] = float(qFromLittleEndian<qint16>(body + 2 * i)) / 32768.0f;
            }
            // Room for the resampled audio plus 16 spare slots: 16000 frames at 16 kHz give 48000
            // + 16. The resize below keeps only what soxr reports as produced.
            QList<float> out(qsizetype(double(frames) * 48'000 / rate) + 16);
            size_t produced = 0;
            soxr_oneshot(rate, 48'000, 1, in.data(), in.size(), nullptr, out.data(),
                         size_t(out.size()), &produced, nullptr, nullptr, nullptr);
            out.resize(qsizetype(produced));
            return out;
        }
        // Bodies are padded to an even length, so a chunk of size 5 advances 8 + 5 + 1 = 14 bytes.
        at += 8 + size + (size & 1);
    }
    return {};
}

} // namespace

TEST(RealTranscription, TranscribesTheModelsSampleRecording) {
    const QString models = qEnvironmentVariable("HOSTVRN_SPEECH_MODELS_DIR");
    // Skips instead of failing when the variable is unset or names a folder without an install, so
    // the suite still passes on machines without the model.
    if (models.isEmpty() ||
        !SpeechModelInstaller(SpeechModelSource::parakeet(), models).isInstalled()) {
        GTEST_SKIP() << "no installed speech model (set HOSTVRN_SPEECH_MODELS_DIR)";
    }
    const QString folder =
        SpeechModelInstaller(SpeechModelSource::parakeet(), models).installedFolder();
    const QList<float> samples = readWavAt48k(QDir(folder).filePath("test_wavs/0.wav"));
    ASSERT_FALSE(samples.isEmpty());

    ParakeetRecognizer recognizer(
        std::make_shared<SherpaOnnxEngine>(SpeechModelSource::parakeet(), models));
    await(recognizer.prepare());
    // Words come back shifted by the 100-second offset passed here, which the loop checks as a
    // lower bound.
    const QList<TranscriptWord> words = await(recognizer.transcribe(samples, 100.0, true));
    ASSERT_FALSE(words.isEmpty());
    QString text;
    for (const TranscriptWord &word : words) {
        EXPECT_GE(word.start, 100.0);
        EXPECT_LT(word.start, word.end);
        // The upper bound is the offset plus the audio's length in seconds at 48 kHz, with 1e-9 of
        // slack for floating-point rounding.
        EXPECT_LE(word.end, 100.0 + double(samples.size()) / 48'000 + 1e-9);
        text += word.text + QLatin1Char(' ');
    }
    // Only the timing is asserted; the text is printed for a person to read.
    std::cout << "transcript: " << text.toStdString() << '\n';
}
