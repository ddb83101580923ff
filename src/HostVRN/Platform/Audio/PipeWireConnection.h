#pragma once

// Internal to the PipeWire backend of the audio layer: the one connection to the daemon
// that the device list, the microphone, the program output, the application capture and
// playback streams share.

#include "Platform/Audio/AudioSystem.h"
#include "Platform/Audio/CaptureStamps.h"
#include "Platform/Audio/OutputTimestamp.h"
#include "Platform/Audio/PipeWireLoop.h"
#include "Platform/Clock/HostClock.h"

#include <QByteArray>
#include <QString>
#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <pipewire/extensions/metadata.h>
#include <pipewire/pipewire.h>
#include <spa/pod/builder.h>
#include <vector>

QString pipeWireProperty(const spa_dict *props, const char *key);

// The seconds a tick of a time report's clock lasts: none for a rate no audio clock runs at
// (ticks of 1 ns to 1 ms), which would turn its ticks into frames beyond any count.
inline std::optional<double> pipeWireTickSeconds(const spa_fraction &rate) noexcept {
    if (rate.num == 0 || rate.denom == 0)
        return std::nullopt;
    const double seconds = static_cast<double>(rate.num) / rate.denom;
    if (!(seconds >= 1e-9 && seconds <= 1e-3))
        return std::nullopt;
    return seconds;
}

// The delay a stream's time report gives, in seconds (0 without a usable rate).
inline double pipeWireDelaySeconds(const pw_time &time) noexcept {
    return static_cast<double>(time.delay) * pipeWireTickSeconds(time.rate).value_or(0);
}

// What the cycle that just ran told a capture stream (see CaptureStamps); nullopt when the
// stream cannot tell.
std::optional<CaptureCycle> pipeWireCaptureCycle(pw_stream *stream) noexcept;

// An F32 interleaved format (mono, FL FR, or unpositioned).
const spa_pod *pipeWireFloatFormat(spa_pod_builder *builder, uint32_t rate, uint32_t channels);

// Tells a playback device's own dropouts from calls that merely came late. In both the
// device's frame count runs ahead of ours (lead: its frames less ours); a late call's buffer
// still queues behind the previous one, so the next call's lead is back, while after a
// dropout the lead stays. Real-time safe.
class PlaybackDropouts {
public:
    // How far this call's lead runs ahead of where its buffer plays, in frames.
    double update(double lead) noexcept;
    // The device's count starts afresh (its clock went back): the lead is learnt anew, the
    // frames lost so far stay.
    void restart() noexcept { m_started = false; }
    int64_t lostFrames() const noexcept { return m_lost; }

private:
    bool m_started = false;
    double m_previousLead = 0;
    double m_lead = 0; // the lead the buffers play at
    int64_t m_lost = 0;
};

// A playback stream's count of the frames it produced, and its device's dropouts.
struct PlaybackPosition {
    int64_t producedFrames = 0;
    PlaybackDropouts dropouts;
    std::optional<uint64_t> ticks; // of the last time report with a usable rate
};

// The time stamp of the buffer a playback stream fills now, from its time report; counts
// the device's dropouts. None when the report has no time yet or a rate no clock runs at;
// ticks that went back are not counted, and the lead is learnt afresh from the next report.
std::optional<OutputTimestamp> pipeWirePlaybackTimestamp(const pw_time &time,
                                                         PlaybackPosition &playback) noexcept;

// On a playback stream's real-time thread: fills its next buffer through renderer as 48 kHz
// stereo float, in chunks of at most 480 frames, stamped with the host time it plays.
void pipeWireRenderPlayback(pw_stream *stream, OutputRenderer *renderer,
                            PlaybackPosition &playback) noexcept;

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

// What a bound node or client says about the application behind it (its full properties,
// which the registry's summary leaves out).
struct ApplicationInfo {
    bool known = false; // its properties have arrived
    uint32_t clientId = SPA_ID_INVALID;
    int64_t processId = 0;
    QString binary;
    QString name;
};

// Told, on the loop thread with its lock held, when nodes, application streams, clients or
// ports come, change or go, and when the default input changes.
class PipeWireGraphObserver {
public:
    virtual ~PipeWireGraphObserver() = default;
    virtual void graphChanged() = 0;
};

// One connection to the PipeWire daemon: a thread loop, the registry's nodes and ports, the
// application streams and clients, and the default input from the "default" metadata.
// Fields are guarded by the thread loop's lock.
class PipeWireConnection {
public:
    static std::shared_ptr<PipeWireConnection> open();
    ~PipeWireConnection();
    PipeWireConnection(const PipeWireConnection &) = delete;
    PipeWireConnection &operator=(const PipeWireConnection &) = delete;

    // With the lock held: waits until the daemon has answered everything sent so far.
    bool sync();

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

    const NodeInfo *findNode(const QString &name) const;
    // The node's non-monitor ports of one direction, by global id.
    std::vector<std::pair<uint32_t, const PortInfo *>> portsOf(uint32_t node, bool input) const;
    // A link from an output port to an input port, owned by the caller; null when refused.
    pw_proxy *createLink(uint32_t outputNode, uint32_t outputPort, uint32_t inputNode,
                         uint32_t inputPort);

    // With the lock held: an application output stream once its node's and, where the node
    // does not name its process, its client's properties have arrived.
    std::optional<ApplicationStream> applicationStream(uint32_t nodeId) const;
    std::vector<uint32_t> applicationStreamIds() const;

    void addObserver(PipeWireGraphObserver *observer);
    void removeObserver(PipeWireGraphObserver *observer);

    static constexpr double timeoutSeconds = 3;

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
    struct Bound;

    PipeWireConnection();
    bool connect();
    void addGlobal(uint32_t id, const char *type, const spa_dict *props);
    void removeGlobal(uint32_t id);
    void metadataProperty(uint32_t subject, const char *key, const char *value);
    void bind(std::map<uint32_t, std::unique_ptr<Bound>> &into, uint32_t id, const char *type,
              uint32_t version, bool isClient);
    void notify();

    std::map<uint32_t, std::unique_ptr<Bound>> m_streams; // Stream/Output/Audio nodes
    std::map<uint32_t, std::unique_ptr<Bound>> m_clients;
    std::vector<PipeWireGraphObserver *> m_observers;
};

std::unique_ptr<ApplicationCapture>
createPipeWireApplicationCapture(std::shared_ptr<PipeWireConnection> connection,
                                 ApplicationStreamFilter filter, CapturedAudioCallback callback);
std::unique_ptr<AudioPlayback>
createPipeWirePlayback(std::shared_ptr<PipeWireConnection> connection, OutputRenderer *renderer,
                       const QString &deviceId);

// The events of a stream whose owner waits on the loop for its state: the state and any
// error are kept and the waiting thread woken; Stream::process() runs on the real-time
// thread. Stream keeps m_state, m_error and m_connection, and befriends this function.
template <typename Stream> const pw_stream_events &waitableStreamEvents() {
    static const pw_stream_events events = [] {
        pw_stream_events e{};
        e.version = PW_VERSION_STREAM_EVENTS;
        e.state_changed = [](void *data, pw_stream_state, pw_stream_state state,
                             const char *error) {
            auto *self = static_cast<Stream *>(data);
            self->m_state = state;
            if (error)
                self->m_error = QString::fromUtf8(error);
            pw_thread_loop_signal(self->m_connection->loop, false);
        };
        e.process = [](void *data) { static_cast<Stream *>(data)->process(); };
        return e;
    }();
    return events;
}
