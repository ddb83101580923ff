/*
 * Lets the host monitor the preview on its own playback stream. select() builds a heap-allocated
 * Engine that pairs a MonitorOutput, which wraps a PreviewAudioRenderer, with a playback stream
 * from the program audio's AudioSystem, and keeps the engine in m_engine only once that stream has
 * started. Dropping m_engine, through stop() or the next select(), is how playback ends. Mode and
 * error change only through setters that emit their signal when the value really changes.
 */
#include "Services/PreviewAudioMonitor.h"

#include "Platform/Audio/AudioSystem.h"
#include "Services/NativeProgramAudio.h"
#include "Services/PreviewAudioRenderer.h"

namespace {

// Adapts PreviewAudioRenderer to the OutputRenderer interface that the playback stream calls on
// its real-time thread.
class MonitorOutput : public OutputRenderer {
public:
    MonitorOutput(VRNMediaTimeline *timeline, bool live) : m_renderer(timeline, live) {}
    void render(float *interleavedStereo, uint32_t frames,
                const OutputTimestamp *timestamp) noexcept override {
        m_renderer.render(interleavedStereo, frames, timestamp);
    }

private:
    PreviewAudioRenderer m_renderer;
};

} // namespace

struct PreviewAudioMonitor::Engine {
    MonitorOutput output;
    std::unique_ptr<AudioPlayback> playback;
    QMetaObject::Connection releasing;

    Engine(VRNMediaTimeline *timeline, bool live) : output(timeline, live) {}
    // The disconnect runs first so the releasing signal can no longer reach this monitor. Playback
    // is then stopped before the members are destroyed, so the renderer is not called once output
    // has gone.
    ~Engine() {
        QObject::disconnect(releasing);
        if (playback)
            playback->stop();
    }
};

// Mode::off breaks out of the switch, so it ends at the "Off" label at the bottom. Any value
// outside the enum ends there too.
QString PreviewAudioMonitor::rawValue(Mode mode) {
    switch (mode) {
    case Mode::input:
        return QStringLiteral("Live input");
    case Mode::output:
        return QStringLiteral("Buffered output");
    case Mode::off:
        break;
    }
    return QStringLiteral("Off");
}

PreviewAudioMonitor::PreviewAudioMonitor(QObject *parent) : QObject(parent) {}

PreviewAudioMonitor::~PreviewAudioMonitor() = default;

void PreviewAudioMonitor::select(Mode mode, NativeProgramAudio *audio) {
    // Stopping first means that every early return below leaves the mode off.
    stop();
    if (mode == Mode::off || !audio)
        return;
    // The Engine lives on the heap, so the address of its output handed to createPlayback stays
    // valid when the pointer moves into m_engine.
    auto engine = std::make_unique<Engine>(audio->timeline(), mode == Mode::input);
    engine->playback = audio->audioSystem()->createPlayback(&engine->output);
    if (!engine->playback) {
        setError(QStringLiteral("The default output cannot be opened."));
        return;
    }
    // start() returns failure text when it fails. On that path the local engine is destroyed at
    // the return, which stops the playback again.
    if (const auto failure = engine->playback->start()) {
        setError(*failure);
        return;
    }
    // The renderer reads the program's timeline: it must stop before that goes away.
    engine->releasing =
        connect(audio, &NativeProgramAudio::releasing, this, &PreviewAudioMonitor::stop);
    // The mode is published and the old error cleared only after everything has succeeded.
    m_engine = std::move(engine);
    setMode(mode);
    setError({});
}

void PreviewAudioMonitor::stop() {
    m_engine.reset();
    setMode(Mode::off);
}

void PreviewAudioMonitor::setMode(Mode mode) {
    // Equal values return early, so listeners see a signal only on a real change.
    if (m_mode == mode)
        return;
    m_mode = mode;
    emit modeChanged();
}

void PreviewAudioMonitor::setError(const QString &error) {
    if (m_error == error)
        return;
    m_error = error;
    emit errorChanged();
}
