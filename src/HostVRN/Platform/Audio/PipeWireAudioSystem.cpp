#include "Platform/Audio/PipeWireAudioSystem.h"

#include "Platform/Audio/PipeWireLoop.h"
#include "Platform/Clock/HostClock.h"

#include <QJsonDocument>
#include <QJsonObject>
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

constexpr double timeoutSeconds = 3;
constexpr uint32_t maxRenderFrames = 480;
constexpr uint32_t outputRate = 48000;
constexpr uint32_t outputChannels = 2;

QString property(const spa_dict *props, const char *key) {
    const char *value = props ? spa_dict_lookup(props, key) : nullptr;
    return value ? QString::fromUtf8(value) : QString();
}

struct NodeInfo {
    uint32_t id = SPA_ID_INVALID;
    QByteArray serial; // object.serial: what a stream's target.object names unambiguously
    QString name;
    QString description;
    QString mediaClass;
    double rate = 0;
    uint32_t channels = 0;

    bool isInput() const {
        return mediaClass == QLatin1String("Audio/Source") ||
               mediaClass == QLatin1String("Audio/Source/Virtual") ||
               mediaClass == QLatin1String("Audio/Duplex");
    }
    // Accepts a playback stream: sinks, and virtual sources fed through their inputs.
    bool isOutput() const {
        return mediaClass == QLatin1String("Audio/Sink") ||
               mediaClass == QLatin1String("Audio/Duplex") ||
               mediaClass == QLatin1String("Audio/Source/Virtual");
    }
};

struct PortInfo {
    uint32_t nodeId = SPA_ID_INVALID;
    bool input = false;
    bool monitor = false;
    QByteArray channel; // audio.channel: FL, FR, MONO, ...
};

// The delay a stream's time report gives, in seconds (0 without a rate).
double delaySeconds(const pw_time &time) noexcept {
    return time.rate.denom ? static_cast<double>(time.delay) * time.rate.num / time.rate.denom : 0;
}

const spa_pod *floatFormat(spa_pod_builder *builder, uint32_t rate, uint32_t channels) {
    spa_audio_info_raw info{};
    info.format = SPA_AUDIO_FORMAT_F32;
    info.rate = rate;
    info.channels = channels;
    if (channels == 1) {
        info.position[0] = SPA_AUDIO_CHANNEL_MONO;
    } else if (channels == 2) {
        info.position[0] = SPA_AUDIO_CHANNEL_FL;
        info.position[1] = SPA_AUDIO_CHANNEL_FR;
    } else {
        info.flags = SPA_AUDIO_FLAG_UNPOSITIONED;
    }
    return spa_format_audio_raw_build(builder, SPA_PARAM_EnumFormat, &info);
}

} // namespace

// One connection to the PipeWire daemon: a thread loop, the registry's nodes and the default
// input from the "default" metadata. Fields are guarded by the thread loop's lock.
class PipeWireAudioSystem::Connection {
public:
    static std::shared_ptr<Connection> open() {
        ensurePipeWireInitialised();
        auto connection = std::shared_ptr<Connection>(new Connection());
        return connection->connect() ? connection : nullptr;
    }

    ~Connection() {
        if (!loop)
            return;
        if (core) {
            PipeWireLoopLock lock(loop);
            if (metadata) {
                spa_hook_remove(&metadataListener);
                pw_proxy_destroy(reinterpret_cast<pw_proxy *>(metadata));
            }
            if (registry) {
                spa_hook_remove(&registryListener);
                pw_proxy_destroy(reinterpret_cast<pw_proxy *>(registry));
            }
            spa_hook_remove(&coreListener);
            pw_core_disconnect(core);
        }
        pw_thread_loop_stop(loop);
        if (context)
            pw_context_destroy(context);
        pw_thread_loop_destroy(loop);
    }

    // With the lock held: waits until the daemon has answered everything sent so far.
    bool sync() {
        if (broken)
            return false;
        const int seq = pw_core_sync(core, PW_ID_CORE, 0);
        if (seq < 0)
            return false;
        waitSeq = seq;
        synced = false;
        return waitLocked([this] { return synced; });
    }

    // With the lock held: waits for ready() or a broken connection, at most 3 s.
    template <typename Ready> bool waitLocked(Ready ready) {
        const double deadline = HostClock::monotonicNow() + timeoutSeconds;
        while (!ready() && !broken) {
            const double left = deadline - HostClock::monotonicNow();
            if (left <= 0)
                return false;
            timespec abstime{};
            pw_thread_loop_get_time(loop, &abstime, static_cast<int64_t>(left * 1e9));
            pw_thread_loop_timed_wait_full(loop, &abstime);
        }
        return ready();
    }

    const NodeInfo *findNode(const QString &name) const {
        for (const auto &[id, node] : nodes) {
            if (node.name == name)
                return &node;
        }
        return nullptr;
    }

    pw_thread_loop *loop = nullptr;
    pw_context *context = nullptr;
    pw_core *core = nullptr;
    pw_registry *registry = nullptr;
    pw_metadata *metadata = nullptr;
    uint32_t metadataId = SPA_ID_INVALID;
    spa_hook coreListener{};
    spa_hook registryListener{};
    spa_hook metadataListener{};
    std::map<uint32_t, NodeInfo> nodes; // by global id: the daemon's order
    std::map<uint32_t, PortInfo> ports;
    QString defaultSource;
    std::atomic<bool> broken{false};
    int waitSeq = -1;
    bool synced = false;

private:
    Connection() = default;

    bool connect() {
        loop = pw_thread_loop_new("hostvrn-audio", nullptr);
        if (!loop)
            return false;
        context = pw_context_new(pw_thread_loop_get_loop(loop), nullptr, 0);
        if (!context || pw_thread_loop_start(loop) != 0)
            return false;
        PipeWireLoopLock lock(loop);
        core = pw_context_connect(context, nullptr, 0);
        if (!core)
            return false;
        static const pw_core_events coreEvents = [] {
            pw_core_events events{};
            events.version = PW_VERSION_CORE_EVENTS;
            events.done = [](void *data, uint32_t id, int seq) {
                auto *self = static_cast<Connection *>(data);
                if (id == PW_ID_CORE && seq == self->waitSeq) {
                    self->synced = true;
                    pw_thread_loop_signal(self->loop, false);
                }
            };
            events.error = [](void *data, uint32_t id, int, int res, const char *) {
                auto *self = static_cast<Connection *>(data);
                if (id == PW_ID_CORE && res == -EPIPE) {
                    self->broken = true;
                    pw_thread_loop_signal(self->loop, false);
                }
            };
            return events;
        }();
        pw_core_add_listener(core, &coreListener, &coreEvents, this);

        static const pw_registry_events registryEvents = [] {
            pw_registry_events events{};
            events.version = PW_VERSION_REGISTRY_EVENTS;
            events.global = [](void *data, uint32_t id, uint32_t, const char *type, uint32_t,
                               const spa_dict *props) {
                static_cast<Connection *>(data)->addGlobal(id, type, props);
            };
            events.global_remove = [](void *data, uint32_t id) {
                static_cast<Connection *>(data)->removeGlobal(id);
            };
            return events;
        }();
        registry = pw_core_get_registry(core, PW_VERSION_REGISTRY, 0);
        if (!registry)
            return false;
        pw_registry_add_listener(registry, &registryListener, &registryEvents, this);
        // Twice: the first answer brings the globals, the second the bound metadata's values.
        return sync() && sync();
    }

    void addGlobal(uint32_t id, const char *type, const spa_dict *props) {
        if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0) {
            NodeInfo node;
            node.id = id;
            node.serial = property(props, PW_KEY_OBJECT_SERIAL).toUtf8();
            node.name = property(props, PW_KEY_NODE_NAME);
            node.description = property(props, PW_KEY_NODE_DESCRIPTION);
            node.mediaClass = property(props, PW_KEY_MEDIA_CLASS);
            node.rate = property(props, "audio.rate").toDouble();
            node.channels = property(props, "audio.channels").toUInt();
            nodes[id] = node;
        } else if (std::strcmp(type, PW_TYPE_INTERFACE_Port) == 0) {
            PortInfo port;
            port.nodeId = property(props, PW_KEY_NODE_ID).toUInt();
            port.input = property(props, PW_KEY_PORT_DIRECTION) == QLatin1String("in");
            port.monitor = property(props, PW_KEY_PORT_MONITOR) == QLatin1String("true");
            port.channel = property(props, PW_KEY_AUDIO_CHANNEL).toUtf8();
            ports[id] = port;
            // Someone may be waiting for a node's ports.
            pw_thread_loop_signal(loop, false);
        } else if (std::strcmp(type, PW_TYPE_INTERFACE_Metadata) == 0 && !metadata &&
                   property(props, PW_KEY_METADATA_NAME) == QLatin1String("default")) {
            metadata = static_cast<pw_metadata *>(
                pw_registry_bind(registry, id, PW_TYPE_INTERFACE_Metadata, PW_VERSION_METADATA, 0));
            if (!metadata)
                return;
            metadataId = id;
            static const pw_metadata_events metadataEvents = [] {
                pw_metadata_events events{};
                events.version = PW_VERSION_METADATA_EVENTS;
                events.property = [](void *data, uint32_t subject, const char *key, const char *,
                                     const char *value) {
                    static_cast<Connection *>(data)->metadataProperty(subject, key, value);
                    return 0;
                };
                return events;
            }();
            pw_metadata_add_listener(metadata, &metadataListener, &metadataEvents, this);
        }
    }

    void removeGlobal(uint32_t id) {
        nodes.erase(id);
        ports.erase(id);
        if (id == metadataId && metadata) {
            spa_hook_remove(&metadataListener);
            pw_proxy_destroy(reinterpret_cast<pw_proxy *>(metadata));
            metadata = nullptr;
            metadataId = SPA_ID_INVALID;
            defaultSource.clear();
        }
    }

    void metadataProperty(uint32_t subject, const char *key, const char *value) {
        if (subject != PW_ID_CORE)
            return;
        if (!key) {
            defaultSource.clear();
        } else if (std::strcmp(key, "default.audio.source") == 0) {
            // The value is a JSON object such as {"name":"alsa_input.usb-mic"}.
            defaultSource = value ? QJsonDocument::fromJson(QByteArray(value))
                                        .object()
                                        .value(QLatin1String("name"))
                                        .toString()
                                  : QString();
        }
    }
};

namespace {

using Connection = PipeWireAudioSystem::Connection;

class PipeWireMicrophone : public MicrophoneCapture {
public:
    explicit PipeWireMicrophone(std::shared_ptr<Connection> connection)
        : m_connection(std::move(connection)) {}
    ~PipeWireMicrophone() override { stop(); }

    bool selectDevice(const QString &uniqueId) override {
        PipeWireLoopLock lock(m_connection->loop);
        m_connection->sync();
        const NodeInfo *node = m_connection->findNode(uniqueId);
        if (!node || !node->isInput())
            return false;
        // By serial: the session manager matches a name only against plain sources, never
        // against a device that is also a sink.
        m_target = node->serial.isEmpty() ? uniqueId.toUtf8() : node->serial;
        m_targetId = QByteArray::number(node->id);
        // The stream's adapter converts from the device; ask for its own rate and channels.
        m_format.sampleRate = node->rate > 0 ? node->rate : 48000.0;
        m_format.channels = std::clamp<uint32_t>(node->channels, 1, 8);
        return true;
    }

    CaptureFormat format() const override { return m_format; }

    void installTap(uint32_t bufferFrames, CaptureCallback callback) override {
        PipeWireLoopLock lock(m_connection->loop);
        m_bufferFrames = bufferFrames;
        m_callback = std::move(callback);
    }

    void removeTap() override {
        PipeWireLoopLock lock(m_connection->loop);
        m_callback = nullptr;
    }

    std::optional<QString> start() override {
        PipeWireLoopLock lock(m_connection->loop);
        if (m_stream)
            return std::nullopt;
        if (m_target.isEmpty() || !(m_format.sampleRate > 0))
            return QStringLiteral("No microphone is selected.");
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
        static const pw_stream_events events = [] {
            pw_stream_events e{};
            e.version = PW_VERSION_STREAM_EVENTS;
            e.state_changed = [](void *data, pw_stream_state, pw_stream_state state,
                                 const char *error) {
                auto *self = static_cast<PipeWireMicrophone *>(data);
                self->m_state = state;
                if (error)
                    self->m_error = QString::fromUtf8(error);
                pw_thread_loop_signal(self->m_connection->loop, false);
            };
            e.process = [](void *data) { static_cast<PipeWireMicrophone *>(data)->process(); };
            return e;
        }();
        pw_stream_add_listener(m_stream, &m_listener, &events, this);
        uint8_t buffer[1024];
        spa_pod_builder builder{};
        spa_pod_builder_init(&builder, buffer, sizeof buffer);
        const spa_pod *params[1] = {
            floatFormat(&builder, static_cast<uint32_t>(m_format.sampleRate), m_format.channels)};
        const auto flags =
            static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS);
        if (const int result =
                pw_stream_connect(m_stream, PW_DIRECTION_INPUT, PW_ID_ANY, flags, params, 1);
            result < 0) {
            destroyStream();
            return QString::fromLocal8Bit(std::strerror(-result));
        }
        m_connection->waitLocked([this] {
            return m_state == PW_STREAM_STATE_STREAMING || m_state == PW_STREAM_STATE_ERROR;
        });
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
    void destroyStream() {
        if (!m_stream)
            return;
        spa_hook_remove(&m_listener);
        pw_stream_destroy(m_stream);
        m_stream = nullptr;
        m_state = PW_STREAM_STATE_UNCONNECTED;
    }

    // On the thread loop, with its lock held (not a real-time thread: the tap converts).
    void process() {
        pw_buffer *buffer = pw_stream_dequeue_buffer(m_stream);
        if (!buffer)
            return;
        spa_data &data = buffer->buffer->datas[0];
        if (data.data && data.chunk && m_callback) {
            const uint32_t frameBytes = 4 * m_format.channels;
            const uint32_t offset = std::min(data.chunk->offset, data.maxsize);
            const uint32_t frames = std::min(data.chunk->size, data.maxsize - offset) / frameBytes;
            pw_time time{};
            std::optional<double> hostTime;
            if (pw_stream_get_time_n(m_stream, &time, sizeof time) == 0 && time.now > 0) {
                // The buffer's first frame was captured its length and the path's delay ago.
                hostTime = HostClock::fromNanoseconds(time.now) - delaySeconds(time) -
                           static_cast<double>(frames) / m_format.sampleRate;
            }
            if (frames > 0)
                m_callback(static_cast<const float *>(SPA_PTROFF(data.data, offset, void)), frames,
                           hostTime);
        }
        pw_stream_queue_buffer(m_stream, buffer);
    }

    std::shared_ptr<Connection> m_connection;
    QByteArray m_target;
    QByteArray m_targetId;
    CaptureFormat m_format;
    uint32_t m_bufferFrames = 480;
    CaptureCallback m_callback;
    pw_stream *m_stream = nullptr;
    spa_hook m_listener{};
    pw_stream_state m_state = PW_STREAM_STATE_UNCONNECTED;
    QString m_error;
};

class PipeWireProgramOutput : public ProgramOutput {
public:
    PipeWireProgramOutput(std::shared_ptr<Connection> connection, OutputRenderer *renderer)
        : m_connection(std::move(connection)), m_renderer(renderer) {}
    ~PipeWireProgramOutput() override { stop(); }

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
        if (m_targetNode == SPA_ID_INVALID)
            return false;
        // Not for the session manager to link: the output links itself to the virtual device
        // only (a virtual source, which the session manager would not feed), so it can never
        // fall back to another device.
        pw_properties *props = pw_properties_new(
            PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Playback", PW_KEY_MEDIA_ROLE,
            "Production", PW_KEY_NODE_NAME, "hostvrn.program-output", PW_KEY_NODE_DESCRIPTION,
            "Varnow program output", PW_KEY_NODE_AUTOCONNECT, "false", PW_KEY_NODE_DONT_RECONNECT,
            "true", PW_KEY_NODE_LATENCY, "480/48000", nullptr);
        m_stream = pw_stream_new(m_connection->core, "Varnow program output", props);
        if (!m_stream)
            return false;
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
        return count > 0 && bytes >= outputChannels * sizeof(float);
    }

    // PipeWire starts as soon as the stream is linked; each buffer's stamp says when it plays.
    bool start(double) override {
        PipeWireLoopLock lock(m_connection->loop);
        if (!m_stream)
            return false;
        uint8_t buffer[1024];
        spa_pod_builder builder{};
        spa_pod_builder_init(&builder, buffer, sizeof buffer);
        const spa_pod *params[1] = {floatFormat(&builder, outputRate, outputChannels)};
        const auto flags =
            static_cast<pw_stream_flags>(PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS);
        if (pw_stream_connect(m_stream, PW_DIRECTION_OUTPUT, PW_ID_ANY, flags, params, 1) < 0)
            return false;
        if (!linkToTarget())
            return false;
        m_connection->waitLocked([this] {
            return m_state == PW_STREAM_STATE_STREAMING || m_state == PW_STREAM_STATE_ERROR ||
                   m_state == PW_STREAM_STATE_UNCONNECTED;
        });
        return m_state == PW_STREAM_STATE_STREAMING;
    }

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
    std::vector<std::pair<uint32_t, const PortInfo *>> portsOf(uint32_t node, bool input) const {
        std::vector<std::pair<uint32_t, const PortInfo *>> found;
        for (const auto &[id, port] : m_connection->ports) {
            if (port.nodeId == node && port.input == input && !port.monitor)
                found.emplace_back(id, &port);
        }
        return found;
    }

    // With the lock held: links each output channel to the target's input of the same
    // channel (or the same place), once both nodes' ports are known.
    bool linkToTarget() {
        const auto ready = [this] {
            const uint32_t node = pw_stream_get_node_id(m_stream);
            return node != SPA_ID_INVALID && portsOf(node, false).size() >= outputChannels &&
                   !portsOf(m_targetNode, true).empty();
        };
        if (!m_connection->waitLocked(ready))
            return false;
        const uint32_t node = pw_stream_get_node_id(m_stream);
        const auto outputs = portsOf(node, false);
        const auto inputs = portsOf(m_targetNode, true);
        for (size_t i = 0; i < outputs.size(); ++i) {
            auto input = std::find_if(inputs.begin(), inputs.end(), [&](const auto &candidate) {
                return candidate.second->channel == outputs[i].second->channel;
            });
            if (input == inputs.end() && inputs.size() == outputs.size())
                input = inputs.begin() + static_cast<std::ptrdiff_t>(i);
            if (input == inputs.end())
                input = inputs.begin(); // a mono device takes every channel
            const QByteArray outputNode = QByteArray::number(node);
            const QByteArray outputPort = QByteArray::number(outputs[i].first);
            const QByteArray inputNode = QByteArray::number(m_targetNode);
            const QByteArray inputPort = QByteArray::number(input->first);
            pw_properties *props = pw_properties_new(
                PW_KEY_LINK_OUTPUT_NODE, outputNode.constData(), PW_KEY_LINK_OUTPUT_PORT,
                outputPort.constData(), PW_KEY_LINK_INPUT_NODE, inputNode.constData(),
                PW_KEY_LINK_INPUT_PORT, inputPort.constData(), nullptr);
            auto *link = static_cast<pw_proxy *>(
                pw_core_create_object(m_connection->core, "link-factory", PW_TYPE_INTERFACE_Link,
                                      PW_VERSION_LINK, &props->dict, 0));
            pw_properties_free(props);
            if (!link)
                return false;
            m_links.push_back(link);
        }
        return m_connection->sync();
    }

    // On PipeWire's real-time thread: renders in place, in chunks of at most 480 frames.
    void process() noexcept {
        pw_buffer *buffer = pw_stream_dequeue_buffer(m_stream);
        if (!buffer)
            return;
        spa_data &data = buffer->buffer->datas[0];
        if (!data.data || !data.chunk) {
            pw_stream_queue_buffer(m_stream, buffer);
            return;
        }
        const uint32_t frameBytes = outputChannels * sizeof(float);
        uint32_t frames = data.maxsize / frameBytes;
        if (buffer->requested > 0)
            frames = static_cast<uint32_t>(std::min<uint64_t>(buffer->requested, frames));

        pw_time time{};
        OutputTimestamp timestamp{m_producedFrames, 0};
        const OutputTimestamp *stamp = nullptr;
        if (pw_stream_get_time_n(m_stream, &time, sizeof time) == 0 && time.now > 0) {
            timestamp.hostTime = HostClock::fromNanoseconds(time.now) + delaySeconds(time) +
                                 static_cast<double>(time.buffered) / outputRate;
            stamp = &timestamp;
        }
        auto *out = static_cast<float *>(data.data);
        for (uint32_t done = 0; done < frames;) {
            const uint32_t chunk = std::min(maxRenderFrames, frames - done);
            m_renderer->render(out + static_cast<size_t>(done) * outputChannels, chunk, stamp);
            done += chunk;
        }
        m_producedFrames += frames;
        data.chunk->offset = 0;
        data.chunk->stride = static_cast<int32_t>(frameBytes);
        data.chunk->size = frames * frameBytes;
        pw_stream_queue_buffer(m_stream, buffer);
    }

    std::shared_ptr<Connection> m_connection;
    OutputRenderer *m_renderer;
    uint32_t m_targetNode = SPA_ID_INVALID;
    std::vector<pw_proxy *> m_links;
    pw_stream *m_stream = nullptr;
    spa_hook m_listener{};
    pw_stream_state m_state = PW_STREAM_STATE_UNCONNECTED;
    int64_t m_producedFrames = 0; // real-time thread only
};

} // namespace

PipeWireAudioSystem::PipeWireAudioSystem() = default;
PipeWireAudioSystem::~PipeWireAudioSystem() = default;

std::shared_ptr<PipeWireAudioSystem::Connection> PipeWireAudioSystem::connection() {
    if (!m_connection || m_connection->broken)
        m_connection = Connection::open();
    return m_connection;
}

AudioDeviceList PipeWireAudioSystem::devices() {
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
    return std::nullopt;
}

std::unique_ptr<ApplicationCapture>
PipeWireAudioSystem::createApplicationCapture(ApplicationStreamFilter, CapturedAudioCallback) {
    return nullptr;
}

std::unique_ptr<AudioPlayback> PipeWireAudioSystem::createPlayback(OutputRenderer *,
                                                                   const QString &) {
    return nullptr;
}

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
    const QByteArray nodeName = pw_properties_get(props, PW_KEY_NODE_NAME);
    auto *proxy = static_cast<pw_proxy *>(pw_core_create_object(
        c->core, factory.constData(), PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, &props->dict, 0));
    pw_properties_free(props);
    if (!proxy)
        return false;
    const bool answered = c->sync() && c->sync();
    const bool present = answered && (nodeName.isEmpty() || c->findNode(nodeName) != nullptr);
    pw_proxy_destroy(proxy); // the node lingers in the daemon
    return present;
}
