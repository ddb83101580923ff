/*
 * Captures the audio of chosen applications into a private PipeWire input stream, and plays
 * rendered audio through a PipeWire playback stream. The capture creates a stereo input node that
 * is never auto-linked. With the loop lock held, it waits until that node and its two input ports
 * exist, then registers as a graph observer. On each graph change it asks the filter about new
 * application streams, links the chosen ones into its inputs, and drops the links of streams that
 * went. Its process callback downmixes each buffer to mono in chunks and stamps each chunk with
 * host times. The playback connects an autoconnecting output stream, optionally aimed at one
 * device, waits until it streams, and leaves rendering to pipeWireRenderPlayback.
 */
#include "Platform/Audio/PipeWireConnection.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

namespace {

constexpr uint32_t captureRate = 48000;
constexpr uint32_t captureChannels = 2;
// Size of the mono scratch buffer, allocated once in the constructor. process() splits longer
// buffers into chunks of at most this many frames, so the real-time path never allocates. For
// example, 10,000 frames arrive at the consumer as 8192 and then 1808.
constexpr uint32_t maxDownmixFrames = 8192;

using Connection = PipeWireConnection;

// With the lock held: connects stream with one F32 format; the error text when refused.
std::optional<QString> connectStream(pw_stream *stream, pw_direction direction,
                                     pw_stream_flags flags, uint32_t channels) {
    // 1024 bytes is room for the single F32 format pod. The buffer lives only for this call.
    uint8_t buffer[1024];
    spa_pod_builder builder{};
    spa_pod_builder_init(&builder, buffer, sizeof buffer);
    const spa_pod *params[1] = {pipeWireFloatFormat(&builder, captureRate, channels)};
    // pw_stream_connect returns a negative errno on failure, so the error is negated before it is
    // turned into text.
    if (const int result = pw_stream_connect(stream, direction, PW_ID_ANY, flags, params, 1);
        result < 0)
        return QString::fromLocal8Bit(std::strerror(-result));
    return std::nullopt;
}

// One stream into which the chosen applications' streams are linked; never linked by the
// session manager. Linking runs on the loop thread as streams and ports come and go.
class PipeWireApplicationCapture : public ApplicationCapture, PipeWireGraphObserver {
public:
    // The friend template builds the shared stream event table, which needs this class's private
    // members such as process(), m_state and m_error.
    template <typename Stream> friend const pw_stream_events & ::waitableStreamEvents();
    PipeWireApplicationCapture(std::shared_ptr<Connection> connection,
                               ApplicationStreamFilter filter, CapturedAudioCallback callback)
        : m_connection(std::move(connection)), m_filter(std::move(filter)),
          m_callback(std::move(callback)), m_mono(maxDownmixFrames) {}
    ~PipeWireApplicationCapture() override { stop(); }

    std::optional<QString> start() override {
        PipeWireLoopLock lock(m_connection->loop);
        // A second start() on a running capture does nothing and reports success.
        if (m_stream)
            return std::nullopt;
        pw_properties *props = pw_properties_new(
            PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_MEDIA_ROLE,
            "Production", PW_KEY_NODE_NAME, "hostvrn.computer-audio", PW_KEY_NODE_DESCRIPTION,
            "Varnow computer audio", PW_KEY_NODE_AUTOCONNECT, "false", nullptr);
        m_stream = pw_stream_new(m_connection->core, "Varnow computer audio", props);
        if (!m_stream)
            return QString::fromLocal8Bit(std::strerror(errno));
        // The stamps are reset so a new stream's host times do not carry over from the cycles of
        // an earlier stream.
        m_stamps.reset();
        pw_stream_add_listener(m_stream, &m_listener,
                               &waitableStreamEvents<PipeWireApplicationCapture>(), this);
        const auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_MAP_BUFFERS);
        if (auto error = connectStream(m_stream, PW_DIRECTION_INPUT, flags, captureChannels)) {
            destroyStream();
            return error;
        }
        // Ready to link once the node and both input ports exist.
        const bool ready = m_connection->waitLocked([this] {
            const uint32_t node = pw_stream_get_node_id(m_stream);
            return m_state == PW_STREAM_STATE_ERROR ||
                   (node != SPA_ID_INVALID &&
                    m_connection->portsOf(node, true).size() >= captureChannels);
        });
        if (!ready || m_state == PW_STREAM_STATE_ERROR) {
            // The stream's own error text is preferred, then a broken connection, then a generic
            // message.
            const QString error = !m_error.isEmpty() ? m_error
                                  : m_connection->broken
                                      ? QStringLiteral("The audio system is not running.")
                                      : QStringLiteral("Computer audio capture did not start.");
            destroyStream();
            return error;
        }
        // The observer is added only once the ports exist. The immediate graphChanged() then links
        // application streams that are already playing, without waiting for the next graph change.
        m_connection->addObserver(this);
        graphChanged();
        return std::nullopt;
    }

    void stop() override {
        PipeWireLoopLock lock(m_connection->loop);
        destroyStream();
    }

    void reconsider() override {
        PipeWireLoopLock lock(m_connection->loop);
        graphChanged();
    }

    // Loop thread (or reconsider()), lock held.
    void graphChanged() override {
        if (!m_stream)
            return;
        const uint32_t self = pw_stream_get_node_id(m_stream);
        // This node's input ports are looked up once per change and shared by every linkStream()
        // call below.
        const auto inputs = m_connection->portsOf(self, true);
        std::set<uint32_t> present;
        for (uint32_t id : m_connection->applicationStreamIds()) {
            present.insert(id);
            // A stream is offered to the filter until it answers link or skip. That answer is
            // cached in m_decided and not asked again while the stream stays present. A "later"
            // answer leaves the stream undecided.
            if (!m_decided.contains(id)) {
                const auto stream = m_connection->applicationStream(id);
                if (!stream)
                    continue; // its properties are still on the way
                const StreamChoice choice = m_filter(*stream);
                if (choice == StreamChoice::later)
                    continue; // asked again on reconsider() or the next change
                m_decided[id] = choice == StreamChoice::link;
            }
            // Linking is repeated on every change for streams chosen to link, so ports that appear
            // later still get linked. linkStream() skips pairs that are already linked.
            if (m_decided[id])
                linkStream(id, inputs);
        }
        // Streams that went: the daemon took their links down, so drop our handles.
        for (auto it = m_decided.begin(); it != m_decided.end();) {
            if (present.contains(it->first)) {
                ++it;
                continue;
            }
            // Only decided streams are in m_decided, so an undecided stream that vanishes needs no
            // cleanup.
            unlinkStream(it->first);
            it = m_decided.erase(it);
        }
    }

private:
    struct Link {
        uint32_t node;
        uint32_t outputPort;
        uint32_t inputPort;
        pw_proxy *proxy;
    };

    // FL to FL, FR to FR, any other channel (MONO among them) to both.
    void linkStream(uint32_t node,
                    const std::vector<std::pair<uint32_t, const PortInfo *>> &inputs) {
        // For example, an FL output links only to the FL input, while a single MONO output links
        // to both inputs, making two links.
        for (const auto &[outputPort, output] : m_connection->portsOf(node, false)) {
            const bool side = output->channel == "FL" || output->channel == "FR";
            for (const auto &[inputPort, input] : inputs) {
                if (side && input->channel != output->channel)
                    continue;
                // This check keeps repeated graph changes from creating the same link twice.
                const bool linked = std::any_of(m_links.begin(), m_links.end(), [&](const Link &l) {
                    return l.outputPort == outputPort && l.inputPort == inputPort;
                });
                if (linked)
                    continue;
                const uint32_t self = pw_stream_get_node_id(m_stream);
                // When createLink fails, nothing is recorded, so the next graph change tries that
                // pair again.
                if (pw_proxy *proxy = m_connection->createLink(node, outputPort, self, inputPort))
                    m_links.push_back({node, outputPort, inputPort, proxy});
            }
        }
    }

    void unlinkStream(uint32_t node) {
        std::erase_if(m_links, [node](const Link &link) {
            if (link.node != node)
                return false;
            // The proxy is destroyed inside the predicate, so the handle and its record go away
            // together.
            pw_proxy_destroy(link.proxy);
            return true;
        });
    }

    void destroyStream() {
        if (!m_stream)
            return;
        // Removed first, so the connection stops calling graphChanged() on this object while its
        // state is torn down.
        m_connection->removeObserver(this);
        for (const Link &link : m_links)
            pw_proxy_destroy(link.proxy);
        m_links.clear();
        // Clearing the decisions means a later start() asks the filter again about every stream.
        m_decided.clear();
        spa_hook_remove(&m_listener);
        pw_stream_destroy(m_stream);
        m_stream = nullptr;
        // The state is reset so the next start()'s wait does not see a stale ERROR.
        m_state = PW_STREAM_STATE_UNCONNECTED;
    }

    // On the thread loop, with its lock held: the stereo mix of the linked streams becomes
    // mono for the consumer.
    void process() {
        pw_buffer *buffer = pw_stream_dequeue_buffer(m_stream);
        if (!buffer)
            return;
        const spa_data &data = buffer->buffer->datas[0];
        if (data.data && data.chunk) {
            const uint32_t frameBytes = captureChannels * sizeof(float);
            // The offset and size are clamped to the mapped buffer, so the reads stay inside it.
            // For example, with maxsize 4096, offset 4000 and size 800: (4096 − 4000) / 8 = 12
            // frames.
            const uint32_t offset = std::min(data.chunk->offset, data.maxsize);
            const uint32_t frames = std::min(data.chunk->size, data.maxsize - offset) / frameBytes;
            const auto *stereo = static_cast<const float *>(SPA_PTROFF(data.data, offset, void));
            std::optional<double> start;
            const std::optional<CaptureCycle> cycle = pipeWireCaptureCycle(m_stream);
            // start is the host time of the buffer's first frame. With no cycle report, hostTime
            // is left unset on every chunk.
            if (cycle && frames > 0)
                start = m_stamps.stamp(*cycle, frames, captureRate);
            for (uint32_t done = 0; done < frames;) {
                const uint32_t count = std::min(maxDownmixFrames, frames - done);
                for (uint32_t i = 0; i < count; ++i) {
                    const float *frame = stereo + 2 * static_cast<size_t>(done + i);
                    // Each mono sample is the average of the left and right samples.
                    m_mono[i] = 0.5f * (frame[0] + frame[1]);
                }
                CapturedAudio audio;
                audio.data = m_mono.data();
                audio.bytes = count * static_cast<uint32_t>(sizeof(float));
                audio.sampleRate = captureRate;
                audio.channels = 1;
                audio.bitsPerSample = 32;
                audio.isFloat = true;
                if (start)
                    audio.hostTime = *start + static_cast<double>(done) / captureRate;
                m_callback(audio);
                done += count;
            }
        }
        // The buffer is returned to the stream even when it carried no data.
        pw_stream_queue_buffer(m_stream, buffer);
    }

    std::shared_ptr<Connection> m_connection;
    ApplicationStreamFilter m_filter;
    CapturedAudioCallback m_callback;
    std::vector<float> m_mono;
    CaptureStamps m_stamps; // the loop's, once the stream runs
    pw_stream *m_stream = nullptr;
    spa_hook m_listener{};
    pw_stream_state m_state = PW_STREAM_STATE_UNCONNECTED;
    QString m_error;
    std::map<uint32_t, bool> m_decided; // application stream node → linked
    std::vector<Link> m_links;
};

// A playback stream that the session manager links to the default output or to the
// chosen device.
class PipeWirePlayback : public AudioPlayback {
public:
    template <typename Stream> friend const pw_stream_events & ::waitableStreamEvents();
    PipeWirePlayback(std::shared_ptr<Connection> connection, OutputRenderer *renderer,
                     QString deviceId)
        : m_connection(std::move(connection)), m_renderer(renderer),
          m_deviceId(std::move(deviceId)) {}
    ~PipeWirePlayback() override { stop(); }

    std::optional<QString> start() override {
        PipeWireLoopLock lock(m_connection->loop);
        if (m_stream)
            return std::nullopt;
        pw_properties *props =
            pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Playback",
                              PW_KEY_NODE_NAME, "hostvrn.playback", PW_KEY_NODE_DESCRIPTION,
                              "Varnow playback", PW_KEY_NODE_LATENCY, "480/48000", nullptr);
        if (!m_deviceId.isEmpty()) {
            m_connection->sync();
            const NodeInfo *node = m_connection->findNode(m_deviceId);
            // A device id that names no node, or names a node that is not an output, fails start()
            // before any stream exists. props is freed here because it would otherwise have passed
            // to pw_stream_new.
            if (!node || !node->isOutput()) {
                pw_properties_free(props);
                return QStringLiteral("The output device is not available.");
            }
            pw_properties_set(
                props, PW_KEY_TARGET_OBJECT,
                (node->serial.isEmpty() ? m_deviceId.toUtf8() : node->serial).constData());
            // The stream is bound to this device, so PipeWire does not move it to another output
            // when the device goes away.
            pw_properties_set(props, PW_KEY_NODE_DONT_RECONNECT, "true");
        }
        m_stream = pw_stream_new(m_connection->core, "Varnow playback", props);
        if (!m_stream)
            return QString::fromLocal8Bit(std::strerror(errno));
        pw_stream_add_listener(m_stream, &m_listener, &waitableStreamEvents<PipeWirePlayback>(),
                               this);
        const auto flags = static_cast<pw_stream_flags>(
            PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS);
        if (auto error = connectStream(m_stream, PW_DIRECTION_OUTPUT, flags, 2)) {
            destroyStream();
            return error;
        }
        // Unlike the capture, this waits for actual streaming. The wait's result is not used;
        // m_state decides success.
        m_connection->waitLocked([this] {
            return m_state == PW_STREAM_STATE_STREAMING || m_state == PW_STREAM_STATE_ERROR;
        });
        if (m_state != PW_STREAM_STATE_STREAMING) {
            const QString error = !m_error.isEmpty() ? m_error
                                  : m_connection->broken
                                      ? QStringLiteral("The audio system is not running.")
                                      : QStringLiteral("No output device is playing.");
            destroyStream();
            return error;
        }
        return std::nullopt;
    }

    void stop() override {
        PipeWireLoopLock lock(m_connection->loop);
        destroyStream();
    }

private:
    // m_playback is touched only here, on the real-time thread.
    void process() { pipeWireRenderPlayback(m_stream, m_renderer, m_playback); }

    void destroyStream() {
        if (!m_stream)
            return;
        // The listener is removed before the stream is destroyed, so no event reaches this object
        // during teardown.
        spa_hook_remove(&m_listener);
        pw_stream_destroy(m_stream);
        m_stream = nullptr;
        m_state = PW_STREAM_STATE_UNCONNECTED;
    }

    std::shared_ptr<Connection> m_connection;
    OutputRenderer *m_renderer;
    QString m_deviceId;
    pw_stream *m_stream = nullptr;
    spa_hook m_listener{};
    pw_stream_state m_state = PW_STREAM_STATE_UNCONNECTED;
    QString m_error;
    PlaybackPosition m_playback; // real-time thread only
};

} // namespace

// Both factories return objects that do nothing until start(). Their destructors call stop(),
// which tears down any stream under the loop lock.
std::unique_ptr<ApplicationCapture>
createPipeWireApplicationCapture(std::shared_ptr<PipeWireConnection> connection,
                                 ApplicationStreamFilter filter, CapturedAudioCallback callback) {
    return std::make_unique<PipeWireApplicationCapture>(std::move(connection), std::move(filter),
                                                        std::move(callback));
}

std::unique_ptr<AudioPlayback>
createPipeWirePlayback(std::shared_ptr<PipeWireConnection> connection, OutputRenderer *renderer,
                       const QString &deviceId) {
    return std::make_unique<PipeWirePlayback>(std::move(connection), renderer, deviceId);
}
