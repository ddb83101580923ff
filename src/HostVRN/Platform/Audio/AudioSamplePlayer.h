#pragma once

#include "Platform/Audio/SamplePlayer.h"

#include <atomic>
#include <memory>
#include <vector>

class AudioSystem;
class AudioPlayback;

// Plays a WAV file (integer PCM of 16, 24 or 32 bits, or 32-bit float; any channel count
// and rate from 8 to 384 kHz) once, on a playback stream of the audio layer. The file is
// read whole when the player is made: its channels mixed to mono and taken to 48 kHz.
class AudioSamplePlayer final : public SamplePlayer {
public:
    // Throws UserFacingError when the bytes are not such a file.
    AudioSamplePlayer(std::shared_ptr<AudioSystem> audioSystem, const QByteArray &file);
    ~AudioSamplePlayer() override;

    void setOutputDevice(const QString &uniqueId) override { m_deviceId = uniqueId; }
    void setVolume(double volume) override;
    bool play() override;
    bool isPlaying() const override;
    void stop() override;

    // The decoded samples, 48 kHz mono.
    const std::vector<float> &samples() const { return m_samples; }

    static SamplePlayerFactory factory(std::shared_ptr<AudioSystem> audioSystem);

private:
    class Renderer;

    std::shared_ptr<AudioSystem> m_audioSystem;
    std::vector<float> m_samples;
    QString m_deviceId;
    std::unique_ptr<Renderer> m_renderer;
    std::unique_ptr<AudioPlayback> m_playback;
    std::atomic<float> m_volume{1.0f};
};
