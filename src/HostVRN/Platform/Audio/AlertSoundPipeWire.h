#pragma once

#include "Platform/Audio/AlertSound.h"

#include <QTimer>
#include <memory>
#include <vector>

struct pw_thread_loop;

// Plays a short two-note chime through a PipeWire playback stream that the session
// manager links to the default output. The connection is made on the first play; each
// play restarts the sound, and the stream is let go once it has been heard.
class AlertSoundPipeWire final : public AlertSound {
public:
    AlertSoundPipeWire();
    ~AlertSoundPipeWire() override;
    AlertSoundPipeWire(const AlertSoundPipeWire &) = delete;
    AlertSoundPipeWire &operator=(const AlertSoundPipeWire &) = delete;

    void play() override;

    // The samples played (48 kHz mono float).
    const std::vector<float> &samples() const { return m_samples; }

private:
    struct Stream;

    bool ensureLoop();
    void releaseStream();

    std::vector<float> m_samples;
    pw_thread_loop *m_loop = nullptr;
    std::unique_ptr<Stream> m_stream;
    QTimer m_release;
};
