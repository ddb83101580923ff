/*
 * Implements the audio system on PipeWire: it lists devices and application streams, builds
 * microphone capture and program output streams, creates nodes from configuration fragments, and
 * watches the graph for changes. Every object shares a Connection, and its registry data and
 * streams are touched only while the thread loop is locked with PipeWireLoopLock. Stream callbacks
 * run on PipeWire's real-time thread. A microphone goes selectDevice, then installTap, then start,
 * and its process hands each dequeued buffer to the tap with a host-time stamp. A program output
 * goes selectDevice, createClock, allocateBuffers, then start, and links its own ports to the
 * target node.
 */
#include "Platform/Audio/PipeWireAudioSystem.h"

#include "Platform/Audio/PipeWireConnection.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaObject>
#include <QStringList>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <pipewire/extensions/metadata.h>
#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>
#include <spa/utils/json.h>
#include <time.h>
#include <vector>

namespace {

// The program output offers only this format: 48 kHz, two interleaved float channels, which is 8
// bytes per frame.
constexpr uint32_t outputRate = 48000;
constexpr uint32_t outputChannels = 2;

using Connection = PipeWireConnection;

class PipeWireMicrophone : public MicrophoneCapture {
public:
    // Lets the shared stream-event table template reach the private members its callbacks use.
    template <typename Stream> friend const pw_stream_events & ::waitableStreamEvents();
    explicit PipeWireMicrophone(std::shared_ptr<Connection> connection)
        : m_connection(std::move(connection)) {}
    ~PipeWireMicrophone() override { stop(); }

    // Syncs first so the registry includes recently added nodes. Fails for an unknown node or one
    // that is not an input. It only records the target and format; a running stream keeps its old
    // device until it is started again.
    bool selectDevice(const QString &uniqueId) override {
        PipeWireLoopLock lock(m_connection->loop);
        m_connection->sync();
        const NodeInfo *node = m_connection->findNode(uniqueId);
        if (!node || !node->isInput())
            return false;
        // By serial: the session manager matches a name only against plain sources, never
        // against a device that is also a sink.
        m_target = node->serial.isEmpty() ? uniqueId.toUtf8() : node->serial;
        // The numeric registry id goes into the stream properties as node.target, next to the
        // serial or name in PW_KEY_TARGET_OBJECT.
        m_targetId = QByteArray::number(node->id);
        // The stream's adapter converts from the device; ask for its own rate and channels.
        m_format.sampleRate = node->rate > 0 ? node->rate : 48000.0;
        m_format.channels = std::clamp<uint32_t>(node->channels, 1, 8);
        return true;
    }

    CaptureFormat format() const override { return m_format; }

    // The real-time thread reads the callback without a lock, so it changes only while no
    // stream runs: a tap changed on a running capture stops it first.
    void installTap(uint32_t bufferFrames, CaptureCallback callback) override {
        PipeWireLoopLock lock(m_connection->loop);
        destroyStream();
        m_bufferFrames = bufferFrames;
        m_callback = std::move(callback);
    }

    void removeTap() override {
        PipeWireLoopLock lock(m_connection->loop);
        destroyStream();
        m_callback = nullptr;
    }

    // Returns nothing on success, and also when a stream already exists; otherwise returns a
    // message. It blocks, with the loop lock held through waitLocked, until the stream streams or
    // fails.
    std::optional<QString> start() override {
        PipeWireLoopLock lock(m_connection->loop);
        if (m_stream)
            return std::nullopt;
        if (m_target.isEmpty() || !(m_format.sampleRate > 0))
            return QStringLiteral("No microphone is selected.");
        // The latency is frames over rate. For example, 480 frames at 48000 gives "480/48000",
        // which is 10 ms. A buffer size of 0 falls back to 480.
        const QByteArray latency = QByteArray::number(m_bufferFrames ? m_bufferFrames : 480) + '/' +
                                   QByteArray::number(static_cast<int>(m_format.sampleRate));
        pw_properties *props = pw_properties_new(
            PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_MEDIA_ROLE,
            "Production", PW_KEY_NODE_NAME, "hostvrn.program-microphone", PW_KEY_NODE_DESCRIPTION,
            "Varnow program microphone", PW_KEY_TARGET_OBJECT, m_target.constData(), "node.target",
            m_targetId.constData(), PW_KEY_NODE_DONT_RECONNECT, "true", "node.dont-fallback",
            "true", PW_KEY_NODE_LATENCY, latency.constData(), nullptr);
        m_stream = pw_stream_new(m_connection->core, "Varnow program microphone", props);
        if (!m_stream)
            return QString::fromLocal8Bit(std::strerror(errno));
        // Stamps are reset before the listener is added, so the real-time thread starts each
        // stream from a clean state.
        m_stamps.reset();
        pw_stream_add_listener(m_stream, &m_listener, &waitableStreamEvents<PipeWireMicrophone>(),
                               this);
        // The format pod is built in this 1024-byte stack buffer, which only has to live through
        // pw_stream_connect.
        uint8_t buffer[1024];
        spa_pod_builder builder{};
        spa_pod_builder_init(&builder, buffer, sizeof buffer);
        const spa_pod *params[1] = {pipeWireFloatFormat(
            &builder, static_cast<uint32_t>(m_format.sampleRate), m_format.channels)};
        const auto flags = static_cast<pw_stream_flags>(
            PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS);
        // INPUT direction because the stream consumes audio. AUTOCONNECT lets the session manager
        // link it to the target named in the properties.
        if (const int result =
                pw_stream_connect(m_stream, PW_DIRECTION_INPUT, PW_ID_ANY, flags, params, 1);
            result < 0) {
            destroyStream();
            return QString::fromLocal8Bit(std::strerror(-result));
        }
        // The state callback updates m_state and wakes this wait. Without it, start would return
        // before the device delivers anything.
        m_connection->waitLocked([this] {
            return m_state == PW_STREAM_STATE_STREAMING || m_state == PW_STREAM_STATE_ERROR;
        });
        // On error the stream is destroyed, so isRunning reports false and a later start builds a
        // fresh one.
        if (m_state == PW_STREAM_STATE_ERROR) {
            const QString error =
                m_error.isEmpty() ? QStringLiteral("The microphone failed.") : m_error;
            destroyStream();
            return error;
        }
        return std::nullopt;
    }

    bool isRunning() const override {
        PipeWireLoopLock lock(m_connection->loop);
        return m_stream && m_state == PW_STREAM_STATE_STREAMING;
    }

    void stop() override {
        PipeWireLoopLock lock(m_connection->loop);
        destroyStream();
    }

private:
    // The hook is removed before the stream is destroyed, so no callback reaches this object
    // afterwards. Resetting the state stops a later start from seeing a stale STREAMING and
    // returning at once.
    void destroyStream() {
        if (!m_stream)
            return;
        spa_hook_remove(&m_listener);
        pw_stream_destroy(m_stream);
        m_stream = nullptr;
        m_state = PW_STREAM_STATE_UNCONNECTED;
    }

    // On PipeWire's real-time thread: the tap converts and places without a lock or an
    // allocation.
    void process() noexcept {
        // Dequeue returns null when no filled buffer is ready; then this cycle delivers nothing.
        pw_buffer *buffer = pw_stream_dequeue_buffer(m_stream);
        if (!buffer)
            return;
        spa_data &data = buffer->buffer->datas[0];
        if (data.data && data.chunk && m_callback) {
            // Each sample is a 4-byte float and channels are interleaved. In stereo a 3840-byte
            // chunk is 3840 / 8 = 480 frames.
            const uint32_t frameBytes = 4 * m_format.channels;
            // The offset and size are clamped to maxsize, so the pointer and frame count stay
            // inside the mapped data.
            const uint32_t offset = std::min(data.chunk->offset, data.maxsize);
            const uint32_t frames = std::min(data.chunk->size, data.maxsize - offset) / frameBytes;
            if (frames > 0) {
                std::optional<double> hostTime;
                // The host time stays empty when the stream gives no cycle timing; the tap still
                // gets the samples.
                if (const std::optional<CaptureCycle> cycle = pipeWireCaptureCycle(m_stream))
                    hostTime = m_stamps.stamp(*cycle, frames, m_format.sampleRate);
                m_callback(static_cast<const float *>(SPA_PTROFF(data.data, offset, void)), frames,
                           hostTime);
            }
        }
        // The buffer is returned on every path after dequeue, including when no frames were passed
        // on.
        pw_stream_queue_buffer(m_stream, buffer);
    }

    std::shared_ptr<Connection> m_connection;
    QByteArray m_target;
    QByteArray m_targetId;
    CaptureFormat m_format;
    uint32_t m_bufferFrames = 480;
    CaptureCallback m_callback;
    CaptureStamps m_stamps; // the real-time thread's, once the stream runs
    pw_stream *m_stream = nullptr;
    spa_hook m_listener{};
    pw_stream_state m_state = PW_STREAM_STATE_UNCONNECTED;
    QString m_error;
};

// Renders the program through the OutputRenderer into one chosen device. Its links are made by
// hand instead of by the session manager.
class PipeWireProgramOutput : public ProgramOutput {
public:
    PipeWireProgramOutput(std::shared_ptr<Connection> connection, OutputRenderer *renderer)
        : m_connection(std::move(connection)), m_renderer(renderer) {}
    ~PipeWireProgramOutput() override { stop(); }

    // Keeps only the node id. Non-output or unknown nodes are refused and leave the previous
    // target in place.
    bool selectDevice(const QString &uniqueId) override {
        PipeWireLoopLock lock(m_connection->loop);
        m_connection->sync();
        const NodeInfo *node = m_connection->findNode(uniqueId);
        if (!node || !node->isOutput())
            return false;
        m_targetNode = node->id;
        return true;
    }

    // The clock is the stream's own time report; it exists once the stream does.
    bool createClock() override {
        PipeWireLoopLock lock(m_connection->loop);
        if (m_stream)
            return true;
        // Fails until selectDevice has chosen a target.
        if (m_targetNode == SPA_ID_INVALID)
            return false;
        // Not for the session manager to link: the output links itself to the virtual device
        // only (a virtual source, which the session manager would not feed), so it can never
        // fall back to another device. Its latency is the graph's usual quantum: asking for
        // less made the graph run 256-frame cycles (the power of two below) with 5 ms
        // deadlines for every node on it, while the buffers' stamps already place the
        // program exactly whatever the quantum.
        pw_properties *props = pw_properties_new(
            PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Playback", PW_KEY_MEDIA_ROLE,
            "Production", PW_KEY_NODE_NAME, "hostvrn.program-output", PW_KEY_NODE_DESCRIPTION,
            "Varnow program output", PW_KEY_NODE_AUTOCONNECT, "false", PW_KEY_NODE_DONT_RECONNECT,
            "true", PW_KEY_NODE_LATENCY, "1024/48000", nullptr);
        m_stream = pw_stream_new(m_connection->core, "Varnow program output", props);
        if (!m_stream)
            return false;
        // One static event table serves every instance; the data pointer tells them apart.
        // state_changed stores the state and signals the loop, waking waitLocked.
        static const pw_stream_events events = [] {
            pw_stream_events e{};
            e.version = PW_VERSION_STREAM_EVENTS;
            e.state_changed = [](void *data, pw_stream_state, pw_stream_state state, const char *) {
                auto *self = static_cast<PipeWireProgramOutput *>(data);
                self->m_state = state;
                pw_thread_loop_signal(self->m_connection->loop, false);
            };
            e.process = [](void *data) { static_cast<PipeWireProgramOutput *>(data)->process(); };
            return e;
        }();
        pw_stream_add_listener(m_stream, &m_listener, &events, this);
        return true;
    }

    // PipeWire owns the buffers and asks for each in turn; nothing to prime.
    bool allocateBuffers(uint32_t count, uint32_t bytes) override {
        // For example, 2 buffers of 8 bytes pass; 4 bytes fail because a stereo float frame needs
        // 8.
        return count > 0 && bytes >= outputChannels * sizeof(float);
    }

    // PipeWire starts as soon as the stream is linked; each buffer's stamp says when it plays.
    bool start(double) override {
        // The requested start time is ignored.
        PipeWireLoopLock lock(m_connection->loop);
        if (!m_stream)
            return false;
        uint8_t buffer[1024];
        spa_pod_builder builder{};
        spa_pod_builder_init(&builder, buffer, sizeof buffer);
        const spa_pod *params[1] = {pipeWireFloatFormat(&builder, outputRate, outputChannels)};
        // No AUTOCONNECT, unlike the microphone: linkToTarget makes every link itself.
        const auto flags =
            static_cast<pw_stream_flags>(PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS);
        if (pw_stream_connect(m_stream, PW_DIRECTION_OUTPUT, PW_ID_ANY, flags, params, 1) < 0)
            return false;
        if (!linkToTarget())
            return false;
        // Unconnected also ends the wait, so a stream that drops back before streaming reports
        // failure instead of waiting on.
        m_connection->waitLocked([this] {
            return m_state == PW_STREAM_STATE_STREAMING || m_state == PW_STREAM_STATE_ERROR ||
                   m_state == PW_STREAM_STATE_UNCONNECTED;
        });
        return m_state == PW_STREAM_STATE_STREAMING;
    }

    // Links are destroyed even when no stream exists. The target stays, so createClock and start
    // can run again.
    void stop() override {
        PipeWireLoopLock lock(m_connection->loop);
        for (pw_proxy *link : m_links)
            pw_proxy_destroy(link);
        m_links.clear();
        if (!m_stream)
            return;
        spa_hook_remove(&m_listener);
        pw_stream_destroy(m_stream);
        m_stream = nullptr;
    }

private:
    // With the lock held: links each output channel to the target's input of the same
    // channel (or the same place), once both nodes' ports are known.
    bool linkToTarget() {
        // Ready once the stream has a node id, its node shows at least two output ports, and the
        // target shows at least one input port.
        const auto ready = [this] {
            const uint32_t node = pw_stream_get_node_id(m_stream);
            return node != SPA_ID_INVALID &&
                   m_connection->portsOf(node, false).size() >= outputChannels &&
                   !m_connection->portsOf(m_targetNode, true).empty();
        };
        if (!m_connection->waitLocked(ready))
            return false;
        const uint32_t node = pw_stream_get_node_id(m_stream);
        const auto outputs = m_connection->portsOf(node, false);
        const auto inputs = m_connection->portsOf(m_targetNode, true);
        // Each output port picks an input with the same channel, e.g. FL to FL. If none matches
        // and the counts are equal, it uses the input at the same position. Otherwise it uses the
        // first input, so on a mono device both FL and FR feed its one port.
        for (size_t i = 0; i < outputs.size(); ++i) {
            auto input = std::find_if(inputs.begin(), inputs.end(), [&](const auto &candidate) {
                return candidate.second->channel == outputs[i].second->channel;
            });
            if (input == inputs.end() && inputs.size() == outputs.size())
                input = inputs.begin() + static_cast<std::ptrdiff_t>(i);
            if (input == inputs.end())
                input = inputs.begin(); // a mono device takes every channel
            pw_proxy *link =
                m_connection->createLink(node, outputs[i].first, m_targetNode, input->first);
            // Links made before a failure stay in m_links until stop destroys them.
            if (!link)
                return false;
            m_links.push_back(link);
        }
        // The round trip makes the daemon process the new links before start waits for streaming.
        return m_connection->sync();
    }

    // On PipeWire's real-time thread.
    void process() noexcept { pipeWireRenderPlayback(m_stream, m_renderer, m_playback); }

    std::shared_ptr<Connection> m_connection;
    OutputRenderer *m_renderer;
    uint32_t m_targetNode = SPA_ID_INVALID;
    std::vector<pw_proxy *> m_links;
    pw_stream *m_stream = nullptr;
    spa_hook m_listener{};
    pw_stream_state m_state = PW_STREAM_STATE_UNCONNECTED;
    PlaybackPosition m_playback; // real-time thread only
};

} // namespace

PipeWireAudioSystem::PipeWireAudioSystem() = default;
PipeWireAudioSystem::~PipeWireAudioSystem() = default;

// The mutex guards the shared pointer. A missing or broken connection is reopened; objects created
// earlier keep the old one through their own shared pointers. The result is null if opening fails.
std::shared_ptr<PipeWireConnection> PipeWireAudioSystem::connection() {
    const std::lock_guard lock(m_connectionMutex);
    if (!m_connection || m_connection->broken)
        m_connection = Connection::open();
    return m_connection;
}

// No connection reports sizeUnavailable; a failed sync reports listUnavailable. Only named nodes
// whose media class starts with "Audio/" are listed, each with 1 or 0 inputs and outputs by its
// kind.
AudioDeviceList PipeWireAudioSystem::allDevices() {
    AudioDeviceList list;
    const std::shared_ptr<Connection> c = connection();
    if (!c) {
        list.status = AudioDeviceList::Status::sizeUnavailable;
        return list;
    }
    PipeWireLoopLock lock(c->loop);
    if (!c->sync()) {
        list.status = AudioDeviceList::Status::listUnavailable;
        return list;
    }
    for (const auto &[id, node] : c->nodes) {
        if (node.name.isEmpty() || !node.mediaClass.startsWith(QLatin1String("Audio/")))
            continue;
        list.devices.push_back(
            {node.name, node.description, node.isInput() ? 1u : 0u, node.isOutput() ? 1u : 0u});
    }
    list.defaultInputId = c->defaultSource;
    return list;
}

std::unique_ptr<MicrophoneCapture> PipeWireAudioSystem::createMicrophoneCapture() {
    std::shared_ptr<Connection> c = connection();
    if (!c)
        return nullptr;
    return std::make_unique<PipeWireMicrophone>(std::move(c));
}

std::unique_ptr<ProgramOutput> PipeWireAudioSystem::createProgramOutput(OutputRenderer *renderer) {
    std::shared_ptr<Connection> c = connection();
    if (!c || !renderer)
        return nullptr;
    return std::make_unique<PipeWireProgramOutput>(std::move(c), renderer);
}

std::optional<std::vector<ApplicationStream>> PipeWireAudioSystem::applicationStreams() {
    const std::shared_ptr<Connection> c = connection();
    if (!c)
        return std::nullopt;
    PipeWireLoopLock lock(c->loop);
    // Twice: new streams' properties arrive one answer after their globals.
    if (!c->sync() || !c->sync())
        return std::nullopt;
    // Ids whose stream can no longer be built are skipped, so the list may be shorter than the id
    // list.
    std::vector<ApplicationStream> streams;
    for (uint32_t id : c->applicationStreamIds()) {
        if (auto stream = c->applicationStream(id))
            streams.push_back(std::move(*stream));
    }
    return streams;
}

std::unique_ptr<ApplicationCapture>
PipeWireAudioSystem::createApplicationCapture(ApplicationStreamFilter filter,
                                              CapturedAudioCallback callback) {
    std::shared_ptr<Connection> c = connection();
    if (!c || !filter || !callback)
        return nullptr;
    return createPipeWireApplicationCapture(std::move(c), std::move(filter), std::move(callback));
}

std::unique_ptr<AudioPlayback> PipeWireAudioSystem::createPlayback(OutputRenderer *renderer,
                                                                   const QString &deviceId) {
    std::shared_ptr<Connection> c = connection();
    if (!c || !renderer)
        return nullptr;
    return createPipeWirePlayback(std::move(c), renderer, deviceId);
}

// Opens a connection of its own instead of using the shared one, and looks the name up once.
bool PipeWireAudioSystem::nodeExists(const QString &nodeName) {
    const std::shared_ptr<Connection> c = Connection::open();
    if (!c)
        return false;
    PipeWireLoopLock lock(c->loop);
    return c->findNode(nodeName) != nullptr;
}

bool PipeWireAudioSystem::createObjectFromFragment(const QByteArray &fragment) {
    // context.objects = [ { factory = <name> args = { ... } } ]
    const QByteArray text = fragment + '\0';
    spa_json top{}, objects{}, object{};
    spa_json_init(&top, text.constData(), static_cast<size_t>(fragment.size()));
    char key[256];
    bool found = false;
    // Walks top-level keys and skips each value until context.objects. Only the first object in
    // that array is used; a fragment without it fails.
    while (spa_json_get_string(&top, key, sizeof key) > 0) {
        if (std::strcmp(key, "context.objects") == 0) {
            found = spa_json_enter_array(&top, &objects) > 0 &&
                    spa_json_enter_object(&objects, &object) > 0;
            break;
        }
        const char *value = nullptr;
        if (spa_json_next(&top, &value) <= 0)
            return false;
    }
    if (!found)
        return false;

    QByteArray factory;
    QByteArray args;
    // Other keys in the object are skipped. The factory must fit 255 bytes, and args counts only
    // when it is an object.
    while (spa_json_get_string(&object, key, sizeof key) > 0) {
        const char *value = nullptr;
        const int length = spa_json_next(&object, &value);
        if (length <= 0)
            return false;
        if (std::strcmp(key, "factory") == 0) {
            char name[256];
            if (spa_json_parse_stringn(value, length, name, sizeof name) <= 0)
                return false;
            factory = name;
        } else if (std::strcmp(key, "args") == 0 && spa_json_is_object(value, length)) {
            // Args are kept as the raw text of the JSON object and parsed as properties later.
            args = QByteArray(value, spa_json_container_len(&object, value, length));
        }
    }
    if (factory.isEmpty() || args.isEmpty())
        return false;

    const std::shared_ptr<Connection> c = Connection::open();
    if (!c)
        return false;
    PipeWireLoopLock lock(c->loop);
    pw_properties *props = pw_properties_new_string(args.constData());
    if (!props)
        return false;
    // The node name is copied before the properties are freed, so it can be used after
    // pw_properties_free.
    const QByteArray nodeName = pw_properties_get(props, PW_KEY_NODE_NAME);
    auto *proxy = static_cast<pw_proxy *>(pw_core_create_object(
        c->core, factory.constData(), PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, &props->dict, 0));
    pw_properties_free(props);
    if (!proxy)
        return false;
    // Two round trips, as in applicationStreams, before checking. A fragment without a node name
    // counts as present once the daemon answers.
    const bool answered = c->sync() && c->sync();
    const bool present = answered && (nodeName.isEmpty() || c->findNode(nodeName) != nullptr);
    pw_proxy_destroy(proxy); // the node lingers in the daemon
    return present;
}

namespace {

// Loop thread, lock held: hands each appearance or departure of one node to the main thread.
class NodeWatch final : public PipeWireGraphObserver {
public:
    NodeWatch(std::shared_ptr<Connection> connection, QString name, QObject *context,
              std::function<void()> changed)
        : m_connection(std::move(connection)), m_name(std::move(name)), m_context(context),
          m_changed(std::move(changed)) {
        // Presence is recorded under the lock before registering, so the first graphChanged
        // compares against the current state.
        PipeWireLoopLock lock(m_connection->loop);
        m_present = m_connection->findNode(m_name) != nullptr;
        m_connection->addObserver(this);
    }
    ~NodeWatch() override {
        PipeWireLoopLock lock(m_connection->loop);
        m_connection->removeObserver(this);
    }
    NodeWatch(const NodeWatch &) = delete;
    NodeWatch &operator=(const NodeWatch &) = delete;

    // Called with the lock held on the loop thread. Only a change of presence is posted, queued to
    // the context's thread.
    void graphChanged() override {
        const bool present = m_connection->findNode(m_name) != nullptr;
        if (present == m_present)
            return;
        m_present = present;
        QMetaObject::invokeMethod(m_context, m_changed, Qt::QueuedConnection);
    }

private:
    std::shared_ptr<Connection> m_connection;
    QString m_name;
    QObject *m_context;
    std::function<void()> m_changed;
    bool m_present = false;
};

// The audio devices (their names and kinds) and the default input as the registry has them:
// what the device list shows.
QStringList deviceSignature(const Connection &connection) {
    // The default source comes first, so a change of default alone changes the signature. Unnamed
    // audio nodes count here too.
    QStringList signature{connection.defaultSource};
    for (const auto &[id, node] : connection.nodes)
        if (node.mediaClass.startsWith(QLatin1String("Audio/")))
            signature << node.name + QLatin1Char('\n') + node.description + QLatin1Char('\n') +
                             node.mediaClass;
    return signature;
}

// On the loop thread with its lock held: tells the context when the device signature moved.
class DeviceWatch final : public PipeWireGraphObserver {
public:
    DeviceWatch(std::shared_ptr<Connection> connection, QObject *context,
                std::function<void()> changed)
        : m_connection(std::move(connection)), m_context(context), m_changed(std::move(changed)) {
        PipeWireLoopLock lock(m_connection->loop);
        // Syncs before taking the baseline, so nodes already in the daemon do not show up as a
        // change.
        m_connection->sync();
        m_signature = deviceSignature(*m_connection);
        m_connection->addObserver(this);
    }
    ~DeviceWatch() override {
        *m_alive = false; // a change already on its way is not told any more
        PipeWireLoopLock lock(m_connection->loop);
        m_connection->removeObserver(this);
    }
    DeviceWatch(const DeviceWatch &) = delete;
    DeviceWatch &operator=(const DeviceWatch &) = delete;

    void graphChanged() override {
        QStringList signature = deviceSignature(*m_connection);
        if (signature == m_signature)
            return;
        m_signature = std::move(signature);
        // The alive flag and callback are captured by value, so the queued call never touches this
        // object, which may be gone by the time it runs.
        QMetaObject::invokeMethod(
            m_context,
            [alive = m_alive, changed = m_changed] {
                if (*alive)
                    changed();
            },
            Qt::QueuedConnection);
    }

private:
    std::shared_ptr<Connection> m_connection;
    QObject *m_context;
    std::function<void()> m_changed;
    QStringList m_signature;
    // Read on the context's thread, cleared there as the handle goes.
    std::shared_ptr<std::atomic<bool>> m_alive = std::make_shared<std::atomic<bool>>(true);
};

} // namespace

std::shared_ptr<void> PipeWireAudioSystem::watchDevices(QObject *context,
                                                        std::function<void()> changed) {
    // A connection of its own: the shared one may be opened anew meanwhile.
    std::shared_ptr<Connection> c = Connection::open();
    if (!c)
        return nullptr;
    return std::make_shared<DeviceWatch>(std::move(c), context, std::move(changed));
}

// Like watchDevices, it uses its own connection. The returned handle's destruction removes the
// observer.
std::shared_ptr<void> PipeWireAudioSystem::watchNode(const QString &nodeName, QObject *context,
                                                     std::function<void()> changed) {
    std::shared_ptr<Connection> c = Connection::open();
    if (!c)
        return nullptr;
    return std::make_shared<NodeWatch>(std::move(c), nodeName, context, std::move(changed));
}
