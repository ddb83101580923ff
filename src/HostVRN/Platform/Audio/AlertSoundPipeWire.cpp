/*
 * Plays a fixed two-note chime on the default output through a PipeWire stream run by its own
 * thread loop. The samples are built once at construction. Each play destroys any earlier stream,
 * starts the loop on first use, and connects a new mono float stream whose process callback copies
 * the next samples and pads with silence. A single-shot timer on the main thread destroys the
 * stream soon after the chime ends.
 */
#include "Platform/Audio/AlertSoundPipeWire.h"

#include "Platform/Audio/PipeWireLoop.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>

namespace {

constexpr uint32_t rate = 48000;

// Two short notes (a fifth apart) with soft edges, so the sound cannot be taken for
// the 1 kHz countdown or bleep tone of the program.
std::vector<float> chime() {
    std::vector<float> samples;
    const auto note = [&samples](double frequency, double seconds) {
        const auto frames = static_cast<size_t>(seconds * rate);
        // rate/200 is 240 frames, so the edge factor ramps over the first and last 240 frames of
        // each note to avoid clicks.
        const size_t fade = rate / 200; // 5 ms
        for (size_t i = 0; i < frames; ++i) {
            // For the 0.09 s note of 4320 frames, frame 120 gets edge 120/240 = 0.5, and so does
            // frame 4200.
            const double edge = std::min({1.0, double(i) / fade, double(frames - i) / fade});
            const double phase = 2.0 * std::numbers::pi * frequency * double(i) / rate;
            samples.push_back(static_cast<float>(0.25 * edge * std::sin(phase)));
        }
    };
    note(880.0, 0.09);
    note(1318.5, 0.12);
    // 4320 + 5760 frames give 10080 samples, about 0.21 s.
    return samples;
}

} // namespace

struct AlertSoundPipeWire::Stream {
    const std::vector<float> *samples = nullptr;
    size_t position = 0; // only the loop thread touches it
    pw_stream *stream = nullptr;
    spa_hook listener{};

    static void onProcess(void *data) {
        auto *self = static_cast<Stream *>(data);
        pw_buffer *buffer = pw_stream_dequeue_buffer(self->stream);
        if (!buffer)
            return;
        spa_data &out = buffer->buffer->datas[0];
        auto *dst = static_cast<float *>(out.data);
        if (!dst)
            return;
        // The stream is mono, so there is one float per frame, capped by the requested count when
        // one is given.
        uint32_t frames = out.maxsize / sizeof(float);
        if (buffer->requested)
            frames = std::min<uint32_t>(frames, static_cast<uint32_t>(buffer->requested));
        // Clamping position keeps left at zero rather than wrapping once the chime has been fully
        // copied.
        const size_t left = self->samples->size() - std::min(self->position, self->samples->size());
        const size_t copied = std::min<size_t>(frames, left);
        std::copy_n(self->samples->data() + self->position, copied, dst);
        // After the chime ends, each buffer is silence until the stream is released.
        std::fill(dst + copied, dst + frames, 0.0f);
        self->position += copied;
        out.chunk->offset = 0;
        out.chunk->stride = sizeof(float);
        out.chunk->size = frames * sizeof(float);
        pw_stream_queue_buffer(self->stream, buffer);
    }
};

AlertSoundPipeWire::AlertSoundPipeWire() : m_samples(chime()) {
    m_release.setSingleShot(true);
    QObject::connect(&m_release, &QTimer::timeout, [this] { releaseStream(); });
}

AlertSoundPipeWire::~AlertSoundPipeWire() {
    // The stream goes before the loop stops, since destroying it uses the loop.
    releaseStream();
    if (m_loop) {
        pw_thread_loop_stop(m_loop);
        pw_thread_loop_destroy(m_loop);
    }
}

bool AlertSoundPipeWire::ensureLoop() {
    if (m_loop)
        return true;
    ensurePipeWireInitialised();
    m_loop = pw_thread_loop_new("hostvrn-alert", nullptr);
    if (!m_loop)
        return false;
    if (pw_thread_loop_start(m_loop) < 0) {
        pw_thread_loop_destroy(m_loop);
        m_loop = nullptr;
        return false;
    }
    return true;
}

void AlertSoundPipeWire::play() {
    // A new play cuts off any chime still sounding, so at most one stream exists.
    releaseStream();
    if (!ensureLoop())
        return;

    // Static, so the events table outlives every stream that points at it.
    static const pw_stream_events events = [] {
        pw_stream_events e{};
        e.version = PW_VERSION_STREAM_EVENTS;
        e.process = &Stream::onProcess;
        return e;
    }();

    auto stream = std::make_unique<Stream>();
    stream->samples = &m_samples;
    // Creation and connection happen under the loop lock because the loop thread may already be
    // running callbacks.
    pw_thread_loop_lock(m_loop);
    pw_properties *props = pw_properties_new(
        PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Playback", PW_KEY_MEDIA_ROLE,
        "Notification", PW_KEY_APP_NAME, "HostVRN", PW_KEY_NODE_NAME, "hostvrn-alert", nullptr);
    // Without a sound server this fails and the alert is simply not heard.
    stream->stream = pw_stream_new_simple(pw_thread_loop_get_loop(m_loop), "Alert", props, &events,
                                          stream.get());
    if (stream->stream) {
        // The format pod lives in this stack buffer and is needed only for the connect call.
        uint8_t podBuffer[512];
        spa_pod_builder builder = SPA_POD_BUILDER_INIT(podBuffer, sizeof(podBuffer));
        spa_audio_info_raw info{};
        info.format = SPA_AUDIO_FORMAT_F32;
        info.rate = rate;
        info.channels = 1;
        info.position[0] = SPA_AUDIO_CHANNEL_MONO;
        const spa_pod *params[1] = {
            spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
        const auto flags =
            static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS);
        if (pw_stream_connect(stream->stream, PW_DIRECTION_OUTPUT, PW_ID_ANY, flags, params, 1) <
            0) {
            pw_stream_destroy(stream->stream);
            stream->stream = nullptr;
        }
    }
    pw_thread_loop_unlock(m_loop);
    if (!stream->stream)
        return;
    // Moving the unique_ptr keeps the Stream at the address already given to the callback.
    m_stream = std::move(stream);
    // Let go of the stream once the sound and the output's latency have passed.
    const double seconds = double(m_samples.size()) / rate + 0.5;
    m_release.start(static_cast<int>(seconds * 1000));
}

void AlertSoundPipeWire::releaseStream() {
    m_release.stop();
    if (!m_stream)
        return;
    {
        // pw_stream_destroy runs inside the lock scope, and the Stream it used as callback data is
        // freed only afterwards.
        PipeWireLoopLock lock(m_loop);
        pw_stream_destroy(m_stream->stream);
    }
    m_stream.reset();
}
