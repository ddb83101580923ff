/*
 * Mirrors a PipeWire daemon's graph for the audio layer and fills playback buffers on the
 * real-time thread. connect() starts a thread loop, attaches core and registry listeners and syncs
 * twice. From then on, registry events on the loop thread feed addGlobal and removeGlobal. These
 * keep the nodes, the ports, the bound application streams and clients, and the default input from
 * the "default" metadata, and each change ends in notify() to the observers. Callers read or wait
 * on that state only with the loop's lock held, through sync() or waitLocked(). On the playback
 * side, pipeWireRenderPlayback dequeues a buffer, stamps it through pipeWirePlaybackTimestamp and
 * PlaybackDropouts, renders it in chunks and queues it back.
 */
#include "Platform/Audio/PipeWireConnection.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <spa/param/audio/format-utils.h>

namespace {

// One render call covers at most this many frames, which is 10 ms at the playback rate; a larger
// buffer is rendered in several calls.
constexpr uint32_t maxRenderFrames = 480;
// The format pipeWireRenderPlayback fills buffers in: 48 kHz with two interleaved float channels.
// The rate also turns device ticks and buffered frames into time.
constexpr uint32_t playbackRate = 48000;
constexpr uint32_t playbackChannels = 2;

} // namespace

QString pipeWireProperty(const spa_dict *props, const char *key) {
    const char *value = props ? spa_dict_lookup(props, key) : nullptr;
    return value ? QString::fromUtf8(value) : QString();
}

// Gives nullopt when the stream has no time report or its clock has not run yet (now not
// positive). The position is set only with a usable tick: at a rate of 1/48000 the tick is about
// 20.8 µs and positionRate becomes 48000 per second.
std::optional<CaptureCycle> pipeWireCaptureCycle(pw_stream *stream) noexcept {
    pw_time time{};
    if (pw_stream_get_time_n(stream, &time, sizeof time) != 0 || time.now <= 0)
        return std::nullopt;
    CaptureCycle cycle;
    cycle.hostTime = HostClock::fromNanoseconds(time.now);
    cycle.delay = pipeWireDelaySeconds(time);
    if (const std::optional<double> tick = pipeWireTickSeconds(time.rate)) {
        cycle.position = time.ticks;
        cycle.positionRate = 1 / *tick;
    }
    return cycle;
}

// Builds into the caller's builder, so the returned pod lives in that builder's buffer. Channel
// counts other than one or two get no positions and are flagged unpositioned.
const spa_pod *pipeWireFloatFormat(spa_pod_builder *builder, uint32_t rate, uint32_t channels) {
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

double PlaybackDropouts::update(double lead) noexcept {
    // Smaller moves of the lead are the two clocks' rounding, not a lost cycle.
    constexpr double minDropoutFrames = 32;
    // The first lead after a start or a restart is taken as the one the buffers play at; nothing
    // is late or lost yet.
    if (!m_started) {
        m_started = true;
        m_previousLead = m_lead = lead;
        return 0;
    }
    // Beyond this a count that jumped is a clock that started afresh, not frames lost.
    constexpr double maxDropoutFrames = 48000.0 * 3600;
    // A non-finite lead is ignored, and every stored lead stays as it was.
    if (!std::isfinite(lead))
        return 0;
    // A rise of 32 frames or more is not believed until the next call repeats it. From a lead of
    // 100, a call with 300 gives confirmed 100 and returns 200 as late. If the next lead is back
    // near 100, nothing is lost; if it stays at 300, it is confirmed, 200 frames join m_lost and 0
    // is returned.
    const double confirmed = lead - m_previousLead >= minDropoutFrames ? m_previousLead : lead;
    m_previousLead = lead;
    const double lost = confirmed - m_lead;
    // A shrinking lead gives a negative loss, which is never counted; m_lead simply follows it
    // down.
    if (lost >= minDropoutFrames && lost <= maxDropoutFrames)
        m_lost += std::llround(lost);
    m_lead = confirmed;
    return lead - confirmed;
}

std::optional<OutputTimestamp> pipeWirePlaybackTimestamp(const pw_time &time,
                                                         PlaybackPosition &playback) noexcept {
    // No time from the stream yet: the buffer gets no stamp and the dropout state is left alone.
    if (time.now <= 0)
        return std::nullopt;
    double late = 0;
    // With denom zero there is no clock rate, so nothing counts as late, the delay term is 0, and
    // only now and the buffered frames place the buffer.
    if (time.rate.denom) {
        const std::optional<double> tick = pipeWireTickSeconds(time.rate);
        if (!tick)
            return std::nullopt;
        // Ticks that went back (a glitch, or a clock started afresh) tell nothing of
        // dropouts: the lead is learnt again from the next report on.
        const bool wentBack = playback.ticks && time.ticks < *playback.ticks;
        playback.ticks = time.ticks;
        if (wentBack) {
            playback.dropouts.restart();
        } else {
            // Device ticks become 48 kHz frames; for example, 96000 ticks at 1/48000 give 96000
            // frames. Less the frames produced before this buffer, that is the lead the dropout
            // tracker watches.
            const double deviceFrames = static_cast<double>(time.ticks) * *tick * playbackRate;
            late = playback.dropouts.update(deviceFrames -
                                            static_cast<double>(playback.producedFrames));
        }
    }
    // The host time is now, plus the graph delay, plus the buffered frames less the frames this
    // call came late. For example, 480 buffered and 200 late add (480 − 200) / 48000 ≈ 5.8 ms.
    return OutputTimestamp{playback.producedFrames,
                           HostClock::fromNanoseconds(time.now) + pipeWireDelaySeconds(time) +
                               (static_cast<double>(time.buffered) - late) / playbackRate,
                           playback.dropouts.lostFrames()};
}

void pipeWireRenderPlayback(pw_stream *stream, OutputRenderer *renderer,
                            PlaybackPosition &playback) noexcept {
    // No free buffer this cycle: nothing is rendered and producedFrames does not move.
    pw_buffer *buffer = pw_stream_dequeue_buffer(stream);
    if (!buffer)
        return;
    spa_data &data = buffer->buffer->datas[0];
    // A buffer without memory or chunk is handed back unfilled, so the stream does not lose it.
    if (!data.data || !data.chunk) {
        pw_stream_queue_buffer(stream, buffer);
        return;
    }
    const uint32_t frameBytes = playbackChannels * sizeof(float);
    // The frames that fit, capped by what the graph asked for: a maxsize of 8192 holds 1024 stereo
    // float frames, and a request of 256 cuts that to 256.
    uint32_t frames = data.maxsize / frameBytes;
    if (buffer->requested > 0)
        frames = static_cast<uint32_t>(std::min<uint64_t>(buffer->requested, frames));

    pw_time time{};
    std::optional<OutputTimestamp> timestamp;
    const bool timed = pw_stream_get_time_n(stream, &time, sizeof time) == 0;
    OutputCycleMonitor *monitor = renderer->cycleMonitor();
    // The cycle's length in ns comes from its frame count; for example, 256 frames are 5,333,333
    // ns. Without a time report the start is passed as 0.
    if (monitor)
        monitor->begin(timed ? time.now : 0, int64_t(frames) * 1'000'000'000 / playbackRate);
    if (timed)
        timestamp = pipeWirePlaybackTimestamp(time, playback);
    const OutputTimestamp *stamp = timestamp ? &*timestamp : nullptr;
    auto *out = static_cast<float *>(data.data);
    // 1024 frames go as 480, 480 and 64, and every chunk gets the same stamp, that of the buffer's
    // first frame.
    for (uint32_t done = 0; done < frames;) {
        const uint32_t chunk = std::min(maxRenderFrames, frames - done);
        renderer->render(out + static_cast<size_t>(done) * playbackChannels, chunk, stamp);
        done += chunk;
    }
    if (monitor)
        monitor->end(playback.dropouts.lostFrames());
    playback.producedFrames += frames;
    // The chunk describes exactly the frames written, starting at the beginning of the buffer.
    data.chunk->offset = 0;
    data.chunk->stride = static_cast<int32_t>(frameBytes);
    data.chunk->size = frames * frameBytes;
    pw_stream_queue_buffer(stream, buffer);
}

// A node or client bound for its full properties.
struct PipeWireConnection::Bound {
    PipeWireConnection *owner = nullptr;
    pw_proxy *proxy = nullptr;
    spa_hook listener{};
    ApplicationInfo info;

    Bound() = default;
    Bound(const Bound &) = delete;
    Bound &operator=(const Bound &) = delete;
    // A Bound whose bind failed has no proxy and owns nothing. Otherwise the listener is unhooked
    // before the proxy it listens on is destroyed.
    ~Bound() {
        if (!proxy)
            return;
        spa_hook_remove(&listener);
        pw_proxy_destroy(proxy);
    }

    // Called from the info event only when the properties changed. Each call overwrites the fields
    // it reads, so a missing key resets its field: the process id to 0 and the text fields to
    // empty.
    void read(const spa_dict *props, bool isClient) {
        if (!props)
            return;
        info.known = true;
        // Only a node names its owning client; a missing or non-numeric id becomes SPA_ID_INVALID,
        // and a client's own entry keeps that value.
        if (!isClient) {
            bool ok = false;
            const uint32_t client = pipeWireProperty(props, PW_KEY_CLIENT_ID).toUInt(&ok);
            info.clientId = ok ? client : SPA_ID_INVALID;
        }
        info.processId = pipeWireProperty(props, PW_KEY_APP_PROCESS_ID).toLongLong();
        info.binary = pipeWireProperty(props, PW_KEY_APP_PROCESS_BINARY);
        info.name = pipeWireProperty(props, PW_KEY_APP_NAME);
        // Runs on the loop thread inside the event, so observers see the new info at once.
        owner->notify();
    }
};

PipeWireConnection::PipeWireConnection() = default;

// The constructor is private, so the shared_ptr is built from new here. A failed connect drops the
// half-built connection, and its destructor frees whatever connect created.
std::shared_ptr<PipeWireConnection> PipeWireConnection::open() {
    ensurePipeWireInitialised();
    auto connection = std::shared_ptr<PipeWireConnection>(new PipeWireConnection());
    return connection->connect() ? connection : nullptr;
}

PipeWireConnection::~PipeWireConnection() {
    if (!loop)
        return;
    // Every proxy and listener is released with the loop's lock held: the Bound entries first,
    // then the metadata and the registry, and only then is the core disconnected.
    if (core) {
        PipeWireLoopLock lock(loop);
        m_streams.clear();
        m_clients.clear();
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
    // The loop thread is stopped after the lock scope has ended; the context and the loop go last,
    // since everything above ran on them.
    pw_thread_loop_stop(loop);
    if (context)
        pw_context_destroy(context);
    pw_thread_loop_destroy(loop);
}

bool PipeWireConnection::sync() {
    if (broken)
        return false;
    // The daemon answers with a done event carrying this sequence number once it has handled
    // everything sent before it. A negative result means the request failed.
    const int seq = pw_core_sync(core, PW_ID_CORE, 0);
    if (seq < 0)
        return false;
    waitSeq = seq;
    synced = false;
    // False on a broken connection, or when no answer comes within timeoutSeconds.
    return waitLocked([this] { return synced; });
}

const NodeInfo *PipeWireConnection::findNode(const QString &name) const {
    // A linear search in ascending global id, so with duplicated names the lowest id wins. The
    // pointer stays valid only while the node stays in the map.
    for (const auto &[id, node] : nodes) {
        if (node.name == name)
            return &node;
    }
    return nullptr;
}

std::vector<std::pair<uint32_t, const PortInfo *>> PipeWireConnection::portsOf(uint32_t node,
                                                                               bool input) const {
    std::vector<std::pair<uint32_t, const PortInfo *>> found;
    for (const auto &[id, port] : ports) {
        if (port.nodeId == node && port.input == input && !port.monitor)
            found.emplace_back(id, &port);
    }
    return found;
}

pw_proxy *PipeWireConnection::createLink(uint32_t outputNode, uint32_t outputPort,
                                         uint32_t inputNode, uint32_t inputPort) {
    const QByteArray outNode = QByteArray::number(outputNode);
    const QByteArray outPort = QByteArray::number(outputPort);
    const QByteArray inNode = QByteArray::number(inputNode);
    const QByteArray inPort = QByteArray::number(inputPort);
    // The link factory takes its ends as decimal strings of global ids.
    pw_properties *props =
        pw_properties_new(PW_KEY_LINK_OUTPUT_NODE, outNode.constData(), PW_KEY_LINK_OUTPUT_PORT,
                          outPort.constData(), PW_KEY_LINK_INPUT_NODE, inNode.constData(),
                          PW_KEY_LINK_INPUT_PORT, inPort.constData(), nullptr);
    auto *link = static_cast<pw_proxy *>(pw_core_create_object(
        core, "link-factory", PW_TYPE_INTERFACE_Link, PW_VERSION_LINK, &props->dict, 0));
    pw_properties_free(props);
    return link;
}

std::optional<ApplicationStream> PipeWireConnection::applicationStream(uint32_t nodeId) const {
    const auto node = m_streams.find(nodeId);
    // Not an application stream, or its node properties have not arrived yet.
    if (node == m_streams.end() || !node->second->info.known)
        return std::nullopt;
    const ApplicationInfo &info = node->second->info;
    ApplicationStream stream{nodeId, info.processId, info.binary, info.name};
    // A pulse client names its process on the node (its client is the pulse server); a
    // native client only on its client object.
    if (stream.processId == 0 && info.clientId != SPA_ID_INVALID) {
        // A client id with no bound client leaves the stream without a process id rather than
        // failing.
        const auto client = m_clients.find(info.clientId);
        if (client != m_clients.end()) {
            const ApplicationInfo &owner = client->second->info;
            // The client is bound but its properties are still on the way, so this gives nullopt;
            // their arrival calls notify().
            if (!owner.known)
                return std::nullopt;
            stream.processId = owner.processId;
            // The node's own binary and name win; the client's values fill only what the node left
            // empty.
            if (stream.binary.isEmpty())
                stream.binary = owner.binary;
            if (stream.name.isEmpty())
                stream.name = owner.name;
        }
    }
    return stream;
}

std::vector<uint32_t> PipeWireConnection::applicationStreamIds() const {
    std::vector<uint32_t> ids;
    // In ascending global id, including streams whose info has not arrived; applicationStream()
    // turns those down.
    for (const auto &[id, bound] : m_streams)
        ids.push_back(id);
    return ids;
}

void PipeWireConnection::addObserver(PipeWireGraphObserver *observer) {
    // There is no check for duplicates: an observer added twice is told twice, and removeObserver
    // erases every copy.
    m_observers.push_back(observer);
}

void PipeWireConnection::removeObserver(PipeWireGraphObserver *observer) {
    std::erase(m_observers, observer);
}

void PipeWireConnection::notify() {
    // Iterating a copy lets an observer add or remove observers from graphChanged(); one removed
    // during the pass is still called in that pass.
    const std::vector<PipeWireGraphObserver *> observers = m_observers;
    for (PipeWireGraphObserver *observer : observers)
        observer->graphChanged();
}

bool PipeWireConnection::connect() {
    // Each failure below returns false with the handles made so far kept in the fields, where the
    // destructor frees them.
    loop = pw_thread_loop_new("hostvrn-audio", nullptr);
    if (!loop)
        return false;
    // The real-time client configuration: its data loop, where the program output and the
    // monitor render, runs at real-time priority where the system grants it. Under the
    // plain one it competes with every busy thread and misses graph cycles under load.
    context = pw_context_new(pw_thread_loop_get_loop(loop),
                             pw_properties_new(PW_KEY_CONFIG_NAME, "client-rt.conf", nullptr), 0);
    // The loop thread runs before the core connects, so it can dispatch the connection's events;
    // from here on the fields are touched under the lock.
    if (!context || pw_thread_loop_start(loop) != 0)
        return false;
    PipeWireLoopLock lock(loop);
    core = pw_context_connect(context, nullptr, 0);
    if (!core)
        return false;
    // One event table, built once, serves every connection; each callback reaches its connection
    // through the data pointer.
    static const pw_core_events coreEvents = [] {
        pw_core_events events{};
        events.version = PW_VERSION_CORE_EVENTS;
        events.done = [](void *data, uint32_t id, int seq) {
            auto *self = static_cast<PipeWireConnection *>(data);
            // Only the done for the sequence that sync() waits on wakes it; other answers are
            // ignored.
            if (id == PW_ID_CORE && seq == self->waitSeq) {
                self->synced = true;
                pw_thread_loop_signal(self->loop, false);
            }
        };
        events.error = [](void *data, uint32_t id, int, int res, const char *) {
            auto *self = static_cast<PipeWireConnection *>(data);
            // Only a broken pipe on the core marks the connection broken, and it stays set, so
            // later sync() and waitLocked() calls return at once.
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
            static_cast<PipeWireConnection *>(data)->addGlobal(id, type, props);
        };
        events.global_remove = [](void *data, uint32_t id) {
            static_cast<PipeWireConnection *>(data)->removeGlobal(id);
        };
        return events;
    }();
    // Registry events are dispatched by the loop thread once this thread releases the lock, which
    // the waits inside sync() do.
    registry = pw_core_get_registry(core, PW_VERSION_REGISTRY, 0);
    if (!registry)
        return false;
    pw_registry_add_listener(registry, &registryListener, &registryEvents, this);
    // Twice: the first answer brings the globals, the second what was bound on the way.
    return sync() && sync();
}

void PipeWireConnection::bind(std::map<uint32_t, std::unique_ptr<Bound>> &into, uint32_t id,
                              const char *type, uint32_t version, bool isClient) {
    // The Bound's heap address stays the same when its unique_ptr moves into the map, so the
    // listener's data pointer remains valid.
    auto bound = std::make_unique<Bound>();
    bound->owner = this;
    bound->proxy = static_cast<pw_proxy *>(pw_registry_bind(registry, id, type, version, 0));
    // A failed bind stores nothing, so that node or client never counts as an application stream
    // or as an owner.
    if (!bound->proxy)
        return;
    if (isClient) {
        static const pw_client_events events = [] {
            pw_client_events e{};
            e.version = PW_VERSION_CLIENT_EVENTS;
            e.info = [](void *data, const pw_client_info *info) {
                if (info && (info->change_mask & PW_CLIENT_CHANGE_MASK_PROPS))
                    static_cast<Bound *>(data)->read(info->props, true);
            };
            return e;
        }();
        pw_proxy_add_object_listener(bound->proxy, &bound->listener, &events, bound.get());
    } else {
        static const pw_node_events events = [] {
            pw_node_events e{};
            e.version = PW_VERSION_NODE_EVENTS;
            e.info = [](void *data, const pw_node_info *info) {
                if (info && (info->change_mask & PW_NODE_CHANGE_MASK_PROPS))
                    static_cast<Bound *>(data)->read(info->props, false);
            };
            return e;
        }();
        pw_proxy_add_object_listener(bound->proxy, &bound->listener, &events, bound.get());
    }
    // An id seen again replaces its old entry, whose destructor unhooks and destroys the old
    // proxy.
    into[id] = std::move(bound);
}

void PipeWireConnection::addGlobal(uint32_t id, const char *type, const spa_dict *props) {
    if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0) {
        NodeInfo node;
        node.id = id;
        // All fields come from the registry's summary properties; a missing key leaves empty text
        // or 0.
        node.serial = pipeWireProperty(props, PW_KEY_OBJECT_SERIAL).toUtf8();
        node.name = pipeWireProperty(props, PW_KEY_NODE_NAME);
        node.description = pipeWireProperty(props, PW_KEY_NODE_DESCRIPTION);
        node.mediaClass = pipeWireProperty(props, PW_KEY_MEDIA_CLASS);
        node.rate = pipeWireProperty(props, "audio.rate").toDouble();
        node.channels = pipeWireProperty(props, "audio.channels").toUInt();
        // Only application output streams are bound for their full properties; other nodes are
        // kept from the summary alone.
        if (node.mediaClass == QLatin1String("Stream/Output/Audio"))
            bind(m_streams, id, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, false);
        nodes[id] = node;
        notify(); // a device came
    } else if (std::strcmp(type, PW_TYPE_INTERFACE_Client) == 0) {
        bind(m_clients, id, PW_TYPE_INTERFACE_Client, PW_VERSION_CLIENT, true);
    } else if (std::strcmp(type, PW_TYPE_INTERFACE_Port) == 0) {
        PortInfo port;
        // A port's node comes from node.id; a missing or unreadable value gives 0.
        port.nodeId = pipeWireProperty(props, PW_KEY_NODE_ID).toUInt();
        port.input = pipeWireProperty(props, PW_KEY_PORT_DIRECTION) == QLatin1String("in");
        port.monitor = pipeWireProperty(props, PW_KEY_PORT_MONITOR) == QLatin1String("true");
        port.channel = pipeWireProperty(props, PW_KEY_AUDIO_CHANNEL).toUtf8();
        ports[id] = port;
        // Someone may be waiting for a node's ports.
        pw_thread_loop_signal(loop, false);
        notify();
    } else if (std::strcmp(type, PW_TYPE_INTERFACE_Metadata) == 0 && !metadata &&
               pipeWireProperty(props, PW_KEY_METADATA_NAME) == QLatin1String("default")) {
        // Only the first metadata named "default" is bound; others are ignored while it lasts.
        metadata = static_cast<pw_metadata *>(
            pw_registry_bind(registry, id, PW_TYPE_INTERFACE_Metadata, PW_VERSION_METADATA, 0));
        if (!metadata)
            return;
        // Kept so that removeGlobal can tell when this metadata goes.
        metadataId = id;
        static const pw_metadata_events metadataEvents = [] {
            pw_metadata_events events{};
            events.version = PW_VERSION_METADATA_EVENTS;
            events.property = [](void *data, uint32_t subject, const char *key, const char *,
                                 const char *value) {
                static_cast<PipeWireConnection *>(data)->metadataProperty(subject, key, value);
                return 0;
            };
            return events;
        }();
        pw_metadata_add_listener(metadata, &metadataListener, &metadataEvents, this);
    }
}

void PipeWireConnection::removeGlobal(uint32_t id) {
    // Every map is tried because the id's type is not known here; observers are told only when
    // something kept was removed.
    const bool watched =
        m_streams.erase(id) + m_clients.erase(id) + ports.erase(id) + nodes.erase(id) > 0;
    // The metadata going also drops the default input, since nothing else supplies it.
    if (id == metadataId && metadata) {
        spa_hook_remove(&metadataListener);
        pw_proxy_destroy(reinterpret_cast<pw_proxy *>(metadata));
        metadata = nullptr;
        metadataId = SPA_ID_INVALID;
        defaultSource.clear();
    }
    if (watched)
        notify();
}

void PipeWireConnection::metadataProperty(uint32_t subject, const char *key, const char *value) {
    // Only properties on the core subject count; metadata about other objects is ignored.
    if (subject != PW_ID_CORE)
        return;
    const QString before = defaultSource;
    // A null key removes all of the subject's properties, and with them the default input.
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
    // A null value (the key removed), or JSON without a name, gives an empty default. Observers
    // hear only a real change, so repeating the same value stays silent.
    if (defaultSource != before)
        notify();
}
