/*
 * Decodes a WAV file into 48 kHz mono floats when the player is built, then plays it once through
 * an AudioPlayback from the AudioSystem. play() makes a fresh Renderer that reads the player's
 * samples and its atomic volume on the real-time thread. The Renderer keeps its position in an
 * atomic, which isPlaying() reads from the control thread. A play() is refused while a playback
 * object from an earlier play() exists, and stop() halts that playback without dropping it.
 */
#include "Platform/Audio/AudioSamplePlayer.h"

#include "Platform/Audio/AudioSystem.h"
#include "UserFacingError.h"

#include <QtEndian>
#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

constexpr double outputRate = 48000;

// Each malformed or unsupported file ends here, so the constructor throws instead of building a
// player.
[[noreturn]] void unreadable() {
    throw UserFacingError(QStringLiteral("The sound could not be read."));
}

struct WavFormat {
    int encoding = 0; // 1 integer PCM, 3 float
    int channels = 0;
    double rate = 0;
    int bits = 0;
};

// Scales one little-endian sample at p to about -1..1 by dividing by 2^(bits-1). Any other width
// reads as silence, and a non-finite float reads as 0.
double sampleAt(const char *p, const WavFormat &f) {
    switch (f.bits) {
    case 16:
        return qFromLittleEndian<qint16>(p) / 32768.0;
    case 24: {
        // The three bytes go to the top of a 32-bit word, and the arithmetic shift right by 8
        // carries the sign down: bytes 00 00 80 give 0x80000000 >> 8 = -8388608, which is -1.0.
        const qint32 v = qint32(quint32(quint8(p[0])) << 8 | quint32(quint8(p[1])) << 16 |
                                quint32(quint8(p[2])) << 24) >>
                         8;
        return v / 8388608.0;
    }
    case 32:
        if (f.encoding == 3) {
            const quint32 bits = qFromLittleEndian<quint32>(p);
            float value;
            std::memcpy(&value, &bits, sizeof value);
            return std::isfinite(value) ? value : 0.0;
        }
        return qFromLittleEndian<qint32>(p) / 2147483648.0;
    }
    return 0;
}

// The file's first channel mix at 48 kHz (linear interpolation is plenty for short prompts).
std::vector<float> decodeWav(const QByteArray &file) {
    if (file.size() < 12 || !file.startsWith("RIFF") || file.mid(8, 4) != "WAVE")
        unreadable();
    WavFormat format;
    QByteArray data;
    bool haveData = false;
    // Walks the chunks, each a 4-byte id and a 32-bit length. A length past the end of the file is
    // clipped to what is there, so a truncated data chunk still decodes. Unknown ids are skipped.
    for (qsizetype at = 12; at + 8 <= file.size();) {
        const QByteArray id = file.mid(at, 4);
        const quint32 size = qFromLittleEndian<quint32>(file.constData() + at + 4);
        const qsizetype body = at + 8;
        const qsizetype available = std::min<qsizetype>(size, file.size() - body);
        // A fmt chunk shorter than 16 bytes is ignored; encoding stays 0 and fails the check below
        // unless another fmt chunk sets it.
        if (id == "fmt " && available >= 16) {
            const char *p = file.constData() + body;
            format.encoding = qFromLittleEndian<quint16>(p);
            format.channels = qFromLittleEndian<quint16>(p + 2);
            format.rate = qFromLittleEndian<quint32>(p + 4);
            format.bits = qFromLittleEndian<quint16>(p + 14);
            // For the extensible format header, the real encoding code sits at offset 24 of the
            // chunk.
            if (format.encoding == 0xFFFE && available >= 26)
                format.encoding = qFromLittleEndian<quint16>(p + 24);
        } else if (id == "data") {
            // A later data chunk replaces an earlier one.
            data = file.mid(body, available);
            haveData = true;
        }
        // Chunks are padded to an even length: a chunk of size 7 at offset 12 puts the next at 12
        // + 8 + 7 + 1 = 28. The loop ends once fewer than 8 bytes remain.
        at = body + qsizetype(size) + (size & 1);
    }
    const bool supported =
        (format.encoding == 1 && (format.bits == 16 || format.bits == 24 || format.bits == 32)) ||
        (format.encoding == 3 && format.bits == 32);
    if (!haveData || !supported || format.channels < 1 || format.channels > 32 ||
        format.rate < 8000 || format.rate > 384000)
        unreadable();
    // Bytes per frame over all channels, e.g. 2 channels of 24 bits give 6. A trailing partial
    // frame is dropped by the division.
    const int frameBytes = format.channels * format.bits / 8;
    const qsizetype frames = data.size() / frameBytes;
    std::vector<double> mono(size_t(frames), 0.0);
    for (qsizetype i = 0; i < frames; ++i) {
        double sum = 0;
        for (int c = 0; c < format.channels; ++c)
            sum += sampleAt(data.constData() + i * frameBytes + c * format.bits / 8, format);
        // Channels are averaged, not summed, so a full-scale stereo pair stays within -1..1.
        mono[size_t(i)] = sum / format.channels;
    }
    // A data chunk without one whole frame yields no samples, not an error.
    if (mono.empty())
        return {};
    // Input frames per output frame: 44.1 kHz gives 0.91875, 96 kHz gives 2.
    const double step = format.rate / outputRate;
    // Output positions up to the last input frame: 5 frames at 96 kHz give floor(4 / 2) + 1 = 3
    // outputs, at inputs 0, 2 and 4.
    const auto outFrames = size_t(std::floor(double(frames - 1) / step)) + 1;
    std::vector<float> out(outFrames);
    for (size_t i = 0; i < outFrames; ++i) {
        const double position = double(i) * step;
        const auto index = size_t(position);
        const double fraction = position - double(index);
        // At the last input frame it interpolates against itself, so index + 1 never reads past
        // the end.
        const double next = index + 1 < mono.size() ? mono[index + 1] : mono[index];
        out[i] = float(mono[index] + (next - mono[index]) * fraction);
    }
    return out;
}

} // namespace

// Reads the decoded samples on the real-time thread: no lock, no allocation.
class AudioSamplePlayer::Renderer final : public OutputRenderer {
public:
    // Samples and volume are referenced, not copied, so rendering allocates nothing; the player
    // owns both.
    Renderer(const std::vector<float> &samples, const std::atomic<float> &volume)
        : m_samples(samples), m_volume(volume) {}

    void render(float *out, uint32_t frames, const OutputTimestamp *) noexcept override {
        const float gain = m_volume.load(std::memory_order_relaxed);
        // Only this render call stores m_position, so a relaxed load of its own last value is
        // enough.
        size_t position = m_position.load(std::memory_order_relaxed);
        for (uint32_t i = 0; i < frames; ++i) {
            // Both stereo channels get the same value; once the samples run out, the rest of the
            // buffer is zeros.
            const float value = position < m_samples.size() ? m_samples[position++] * gain : 0.0f;
            out[2 * i] = value;
            out[2 * i + 1] = value;
        }
        // Release pairs with the acquire in finished(), which runs on another thread.
        m_position.store(position, std::memory_order_release);
    }
    // An empty sample vector counts as finished at once.
    bool finished() const { return m_position.load(std::memory_order_acquire) >= m_samples.size(); }

private:
    const std::vector<float> &m_samples;
    const std::atomic<float> &m_volume;
    std::atomic<size_t> m_position{0};
};

// decodeWav runs here, so a bad file throws from the constructor and from the factory's call.
AudioSamplePlayer::AudioSamplePlayer(std::shared_ptr<AudioSystem> audioSystem,
                                     const QByteArray &file)
    : m_audioSystem(std::move(audioSystem)), m_samples(decodeWav(file)) {}

AudioSamplePlayer::~AudioSamplePlayer() {
    // Stopping first means no render call reaches the renderer or the samples while they are
    // destroyed.
    stop();
}

void AudioSamplePlayer::setVolume(double volume) {
    // NaN or infinity becomes 0; anything else is clamped to 0..1.
    m_volume.store(float(std::clamp(std::isfinite(volume) ? volume : 0.0, 0.0, 1.0)),
                   std::memory_order_relaxed);
}

bool AudioSamplePlayer::play() {
    // Refused without an audio system, or while a playback object from an earlier play() exists,
    // finished or not.
    if (!m_audioSystem || m_playback)
        return false;
    m_renderer = std::make_unique<Renderer>(m_samples, m_volume);
    m_playback = m_audioSystem->createPlayback(m_renderer.get(), m_deviceId);
    // start() returns error text when refused, so a non-empty result means failure. The playback
    // is dropped, and the renderer stays until the next play().
    if (!m_playback || m_playback->start()) {
        m_playback.reset();
        return false;
    }
    return true;
}

bool AudioSamplePlayer::isPlaying() const {
    // False before any play(), and false once the renderer has passed the last sample, even while
    // the stream itself still runs.
    return m_playback && m_renderer && !m_renderer->finished();
}

void AudioSamplePlayer::stop() {
    // The playback object is kept, so isPlaying() still follows the renderer's position.
    if (m_playback)
        m_playback->stop();
}

SamplePlayerFactory AudioSamplePlayer::factory(std::shared_ptr<AudioSystem> audioSystem) {
    // All players this factory makes share one AudioSystem. Each call decodes its file and may
    // throw.
    return [audioSystem](const QByteArray &file) -> std::unique_ptr<SamplePlayer> {
        return std::make_unique<AudioSamplePlayer>(audioSystem, file);
    };
}
