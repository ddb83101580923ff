/*
 * Lists the PipeWire video sources and captures pictures from one of them through a pw_stream. A
 * Connection owns a thread loop, a context and a core. CameraLister borrows a Connection: its
 * first sync round collects the Video/Source nodes, and its second gathers each node's EnumFormat
 * params, which addFormats turns into CameraFormat entries. PipeWireCameraStream owns a Connection
 * of its own and blocks in start until the stream is streaming or has failed. After that the loop
 * thread calls onParam, onProcess and onState, which copy pictures out through
 * PipeWireCameraBuffer and report failures. PipeWireCameraSystem keeps one listing connection
 * across calls, guarded by a mutex, and makes a new stream for each open.
 */
#include "Platform/Camera/PipeWireCameraSystem.h"

#include "Platform/Audio/PipeWireLoop.h"
#include "Platform/Camera/PipeWireCameraBuffer.h"
#include "Platform/Clock/HostClock.h"
#include "Services/CameraError.h"

#include <QLoggingCategory>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <list>
#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/iter.h>

namespace {

// Only warnings and worse are enabled by default; in this file failUnbacked is the only writer.
Q_LOGGING_CATEGORY(cameraCaptureLog, "com.varnow.host.CameraCapture", QtWarningMsg)

constexpr int listTimeoutSeconds = 2;
// These bound each single timed wait, in list's round trips and in start's loop; a wake that does
// not end the loop starts a new full period.
constexpr int startTimeoutSeconds = 5;

// The alpha variants are listed as the x format with the same byte order. Any other code becomes
// other, and addFormats keeps its native code beside it.
CameraPixelFormat pixelFormatOf(uint32_t spaFormat) {
    switch (spaFormat) {
    case SPA_VIDEO_FORMAT_YUY2:
        return CameraPixelFormat::yuyv;
    case SPA_VIDEO_FORMAT_BGRx:
    case SPA_VIDEO_FORMAT_BGRA:
        return CameraPixelFormat::bgrx;
    case SPA_VIDEO_FORMAT_RGBx:
    case SPA_VIDEO_FORMAT_RGBA:
        return CameraPixelFormat::rgbx;
    case SPA_VIDEO_FORMAT_I420:
        return CameraPixelFormat::i420;
    case SPA_VIDEO_FORMAT_NV12:
        return CameraPixelFormat::nv12;
    default:
        return CameraPixelFormat::other;
    }
}

// The values of a property: a fixed value, or the alternatives of a choice (its default
// first for a range: {default, min, max}).
template <typename T>
std::vector<T> propertyValues(const spa_pod *param, uint32_t key, uint32_t type,
                              uint32_t *choiceOut = nullptr) {
    // Searches the whole object, because no start property is given.
    const spa_pod_prop *prop = spa_pod_find_prop(param, nullptr, key);
    if (!prop)
        return {};
    uint32_t count = 0, choice = 0;
    // A plain value comes back with count 1 and choice None; a choice comes back as its array of
    // alternatives, the default first.
    const spa_pod *value = spa_pod_get_values(&prop->value, &count, &choice);
    // The type check ensures the body really holds values of T before it is cast below.
    if (!value || value->type != type || count == 0)
        return {};
    const T *values = static_cast<const T *>(SPA_POD_BODY_CONST(value));
    if (choiceOut)
        *choiceOut = choice;
    if (choice == SPA_CHOICE_None)
        return {values[0]};
    // Enum {30, 30, 15} becomes {30, 15}; an Enum holding only its default (count 1) falls through
    // and returns {default}. Range and Step choices keep every entry, default first.
    if (choice == SPA_CHOICE_Enum && count > 1)
        return std::vector<T>(values + 1, values + count); // the first is the default
    return std::vector<T>(values, values + count);
}

double rateOf(const spa_fraction &f) {
    // A zero denominator yields 0 instead of dividing by zero.
    return f.denom ? double(f.num) / f.denom : 0;
}

// One EnumFormat param becomes one format per pixel format and size.
void addFormats(const spa_pod *param, std::vector<CameraFormat> &formats) {
    uint32_t mediaType = 0, mediaSubtype = 0;
    // Params that fail to parse, or that are not video, add nothing.
    if (spa_format_parse(param, &mediaType, &mediaSubtype) < 0 || mediaType != SPA_MEDIA_TYPE_video)
        return;
    std::vector<std::pair<CameraPixelFormat, uint32_t>> pixelFormats;
    // MJPEG carries native code 0, because start asks for the mjpg subtype without a format id.
    if (mediaSubtype == SPA_MEDIA_SUBTYPE_mjpg) {
        pixelFormats.emplace_back(CameraPixelFormat::mjpeg, 0);
    } else if (mediaSubtype == SPA_MEDIA_SUBTYPE_raw) {
        for (uint32_t f : propertyValues<uint32_t>(param, SPA_FORMAT_VIDEO_format, SPA_TYPE_Id))
            pixelFormats.emplace_back(pixelFormatOf(f), f);
    } else {
        // Other subtypes are still listed, as other with code 0.
        pixelFormats.emplace_back(CameraPixelFormat::other, 0);
    }
    uint32_t sizeChoice = 0;
    std::vector<spa_rectangle> sizes = propertyValues<spa_rectangle>(
        param, SPA_FORMAT_VIDEO_size, SPA_TYPE_Rectangle, &sizeChoice);
    // A Range holds {default, min, max}, for example {640x480, 1x1, 4096x2160}, and only 640x480
    // is kept. An Enum keeps all of its sizes.
    if (sizeChoice == SPA_CHOICE_Range || sizeChoice == SPA_CHOICE_Step)
        sizes.resize(std::min<std::size_t>(sizes.size(), 1)); // the default size only
    uint32_t rateChoice = 0;
    const std::vector<spa_fraction> rates = propertyValues<spa_fraction>(
        param, SPA_FORMAT_VIDEO_framerate, SPA_TYPE_Fraction, &rateChoice);
    double minimum = 0, maximum = 0;
    // A Range such as {30/1, 1/1, 60/1} gives 1 to 60. Otherwise the bounds span the listed
    // values, so an Enum {30/1, 15/1} gives 15 to 30.
    if (rateChoice == SPA_CHOICE_Range && rates.size() >= 3) {
        minimum = rateOf(rates[1]);
        maximum = rateOf(rates[2]);
    } else if (!rates.empty()) {
        minimum = maximum = rateOf(rates[0]);
        for (const spa_fraction &r : rates) {
            minimum = std::min(minimum, rateOf(r));
            maximum = std::max(maximum, rateOf(r));
        }
    }
    // Every pixel format is paired with every size, all with the same rate bounds: two formats and
    // three sizes give six entries.
    for (const auto &[pixelFormat, code] : pixelFormats)
        for (const spa_rectangle &size : sizes)
            formats.push_back(
                {pixelFormat, int(size.width), int(size.height), minimum, maximum, code});
}

// A connection to PipeWire on a thread loop of its own.
class Connection {
public:
    // On any failure the later members stay null, so connected() is false, and the destructor
    // copes with each partial state.
    explicit Connection(const char *threadName) {
        ensurePipeWireInitialised();
        loop = pw_thread_loop_new(threadName, nullptr);
        if (!loop)
            return;
        context = pw_context_new(pw_thread_loop_get_loop(loop), nullptr, 0);
        if (!context || pw_thread_loop_start(loop) < 0)
            return;
        // The loop thread is already running, so the core must be connected under its lock.
        PipeWireLoopLock lock(loop);
        connectCore();
    }
    // The thread is stopped first so that no callback runs while the core and the context are torn
    // down.
    ~Connection() {
        if (loop)
            pw_thread_loop_stop(loop);
        disconnectCore();
        if (context)
            pw_context_destroy(context);
        if (loop)
            pw_thread_loop_destroy(loop);
    }
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;
    // True while a core exists, even one marked lost.
    bool connected() const { return core != nullptr; }

    // Connects again, in the same context, when the server dropped the connection (it
    // restarted) or stopped answering; with the loop's lock held.
    bool reconnectWhenLost() {
        // A live core is kept. A lost one is replaced by a new core in the same context, and the
        // result says whether that succeeded.
        if (core && !lost)
            return true;
        disconnectCore();
        if (context)
            connectCore();
        return core != nullptr;
    }

    pw_thread_loop *loop = nullptr;
    pw_context *context = nullptr;
    pw_core *core = nullptr;
    // Set by the core error callback on EPIPE, or by CameraLister when a round trip times out;
    // cleared by connectCore.
    bool lost = false; // the server ended the connection, or left a question unanswered

private:
    void connectCore() {
        core = pw_context_connect(context, nullptr, 0);
        if (!core)
            return;
        // The event table is built once and shared by every Connection; the callback finds its
        // object through the data pointer. That is why copying is deleted, since the address
        // registered here must stay put.
        static const pw_core_events events = [] {
            pw_core_events e{};
            e.version = PW_VERSION_CORE_EVENTS;
            e.error = [](void *data, uint32_t id, int, int res, const char *) {
                if (id == PW_ID_CORE && res == -EPIPE)
                    static_cast<Connection *>(data)->lost = true;
            };
            return e;
        }();
        pw_core_add_listener(core, &m_coreHook, &events, this);
        lost = false;
    }
    // The hook is removed before the core goes, so no error callback reaches a core already
    // disconnected.
    void disconnectCore() {
        if (!core)
            return;
        spa_hook_remove(&m_coreHook);
        pw_core_disconnect(core);
        core = nullptr;
    }

    spa_hook m_coreHook{};
};

// Lists the Video/Source nodes with their formats, waiting for the server's answers.
class CameraLister {
public:
    // Borrows the connection, whose core must exist; cameras checks this through reconnectWhenLost
    // first.
    explicit CameraLister(Connection &c) : m_c(c) {}

    std::vector<CameraDeviceInfo> list() {
        // The loop lock is held throughout. pw_thread_loop_timed_wait releases it while waiting,
        // which lets the loop thread run the callbacks below.
        PipeWireLoopLock lock(m_c.loop);
        static const pw_core_events coreEvents = [] {
            pw_core_events e{};
            e.version = PW_VERSION_CORE_EVENTS;
            e.done = [](void *data, uint32_t id, int seq) {
                auto *self = static_cast<CameraLister *>(data);
                // A done event for any other sync sequence is ignored.
                if (id == PW_ID_CORE && seq == self->m_pending) {
                    self->m_done = true;
                    pw_thread_loop_signal(self->m_c.loop, false);
                }
            };
            return e;
        }();
        static const pw_registry_events registryEvents = [] {
            pw_registry_events e{};
            e.version = PW_VERSION_REGISTRY_EVENTS;
            e.global = [](void *data, uint32_t id, uint32_t, const char *type, uint32_t,
                          const spa_dict *props) {
                static_cast<CameraLister *>(data)->onGlobal(id, type, props);
            };
            return e;
        }();
        // Every hook is tied to this lister and removed before list returns, so the lister can be
        // a temporary.
        pw_core_add_listener(m_c.core, &m_coreHook, &coreEvents, this);
        m_registry = pw_core_get_registry(m_c.core, PW_VERSION_REGISTRY, 0);
        pw_registry_add_listener(m_registry, &m_registryHook, &registryEvents, this);
        // First round: the nodes; second: their formats.
        const bool answered = roundTrip() && (startEnumeration(), roundTrip());
        if (!answered)
            m_c.lost = true;
        // A node that appeared after the formats were asked for was never bound.
        for (Node &node : m_nodes) {
            if (!node.proxy)
                continue;
            spa_hook_remove(&node.hook);
            pw_proxy_destroy(reinterpret_cast<pw_proxy *>(node.proxy));
        }
        spa_hook_remove(&m_registryHook);
        pw_proxy_destroy(reinterpret_cast<pw_proxy *>(m_registry));
        spa_hook_remove(&m_coreHook);
        std::vector<CameraDeviceInfo> result;
        // A failed round returns nothing, even though some nodes may already be known.
        if (!answered)
            return result;
        // A node whose bind failed, or that had no EnumFormat, is still listed, with no formats.
        for (Node &node : m_nodes)
            result.push_back(std::move(node.info));
        return result;
    }

private:
    struct Node {
        uint32_t id = 0;
        CameraDeviceInfo info;
        pw_node *proxy = nullptr;
        spa_hook hook{};
    };

    // Takes only Video/Source nodes that have a name. The shown name falls back from the
    // description to the nick, and then to the node name itself.
    void onGlobal(uint32_t id, const char *type, const spa_dict *props) {
        if (!props || std::string_view(type) != PW_TYPE_INTERFACE_Node)
            return;
        const char *mediaClass = spa_dict_lookup(props, PW_KEY_MEDIA_CLASS);
        if (!mediaClass || std::string_view(mediaClass) != "Video/Source")
            return;
        const char *name = spa_dict_lookup(props, PW_KEY_NODE_NAME);
        if (!name)
            return;
        const char *description = spa_dict_lookup(props, PW_KEY_NODE_DESCRIPTION);
        if (!description)
            description = spa_dict_lookup(props, PW_KEY_NODE_NICK);
        const char *deviceId = spa_dict_lookup(props, "varnow.camera.device-id");
        Node &node = m_nodes.emplace_back();
        node.id = id;
        node.info.id = QString::fromUtf8(name);
        node.info.name = QString::fromUtf8(description ? description : name);
        // An absent device-id property leaves the identifier null.
        node.info.deviceIdentifier = deviceId ? QString::fromUtf8(deviceId) : QString();
    }

    void startEnumeration() {
        static const pw_node_events nodeEvents = [] {
            pw_node_events e{};
            e.version = PW_VERSION_NODE_EVENTS;
            // The Node address is the listener data; m_nodes being a std::list keeps it valid as
            // nodes are added.
            e.param = [](void *data, int, uint32_t id, uint32_t, uint32_t, const spa_pod *param) {
                auto *node = static_cast<Node *>(data);
                if (id == SPA_PARAM_EnumFormat && param)
                    addFormats(param, node->info.formats);
            };
            return e;
        }();
        for (Node &node : m_nodes) {
            node.proxy = static_cast<pw_node *>(
                pw_registry_bind(m_registry, node.id, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, 0));
            if (!node.proxy)
                continue;
            pw_node_add_listener(node.proxy, &node.hook, &nodeEvents, &node);
            // Asks for every EnumFormat param, from index 0 with no count limit and no filter.
            pw_node_enum_params(node.proxy, 0, SPA_PARAM_EnumFormat, 0, UINT32_MAX, nullptr);
        }
    }

    // Returns false as soon as any wait times out.
    bool roundTrip() {
        m_done = false;
        m_pending = pw_core_sync(m_c.core, PW_ID_CORE, 0);
        while (!m_done)
            if (pw_thread_loop_timed_wait(m_c.loop, listTimeoutSeconds) != 0)
                return false;
        return true;
    }

    Connection &m_c;
    pw_registry *m_registry = nullptr;
    spa_hook m_coreHook{};
    spa_hook m_registryHook{};
    std::list<Node> m_nodes; // stable addresses for the node listeners
    int m_pending = 0;
    bool m_done = false;
};

class PipeWireCameraStream final : public CameraStream {
public:
    // Each stream gets its own connection and capture thread.
    PipeWireCameraStream(CameraPictureHandler picture, CameraFailureHandler failed)
        : m_connection("com.varnow.host.camera.capture"), m_picture(std::move(picture)),
          m_failed(std::move(failed)) {}
    ~PipeWireCameraStream() override { stop(); }

    // Connects and waits until pictures flow; throws CameraError.
    void start(const QString &id, const CameraFormat &format, double rate) {
        // Every failure throws this same error. A stream made before the throw is destroyed by the
        // destructor's stop.
        const CameraError didNotStart(QStringLiteral("The camera did not start."));
        if (!m_connection.connected())
            throw didNotStart;
        // Recorded before the stream exists, because onParam and onProcess read it.
        m_pixelFormat = format.pixelFormat;
        PipeWireLoopLock lock(m_connection.loop);
        pw_properties *props =
            pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                              PW_KEY_MEDIA_ROLE, "Camera", PW_KEY_TARGET_OBJECT,
                              id.toUtf8().constData(), PW_KEY_NODE_DONT_RECONNECT, "true", nullptr);
        m_stream = pw_stream_new(m_connection.core, "HostVRN camera", props);
        if (!m_stream)
            throw didNotStart;
        static const pw_stream_events events = [] {
            pw_stream_events e{};
            e.version = PW_VERSION_STREAM_EVENTS;
            e.state_changed = [](void *data, pw_stream_state, pw_stream_state state, const char *) {
                static_cast<PipeWireCameraStream *>(data)->onState(state);
            };
            e.param_changed = [](void *data, uint32_t id, const spa_pod *param) {
                static_cast<PipeWireCameraStream *>(data)->onParam(id, param);
            };
            e.process = [](void *data) { static_cast<PipeWireCameraStream *>(data)->onProcess(); };
            // The marker is the address of the static unbacked; a null user_data means the buffer
            // is read.
            e.add_buffer = [](void *, pw_buffer *buffer) {
                // A block its file does not back is never read: its pictures are dropped.
                buffer->user_data = PipeWireCameraBuffer::isBacked(*buffer->buffer)
                                        ? nullptr
                                        : const_cast<bool *>(&unbacked);
            };
            return e;
        }();
        pw_stream_add_listener(m_stream, &m_hook, &events, this);

        uint8_t buffer[1024];
        spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
        spa_pod_frame frame;
        spa_pod_builder_push_object(&b, &frame, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
        spa_pod_builder_add(&b, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video), 0);
        // Raw formats ask for their native code, so a format listed as other is still requested by
        // its code.
        if (format.pixelFormat == CameraPixelFormat::mjpeg) {
            spa_pod_builder_add(&b, SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_mjpg), 0);
        } else {
            spa_pod_builder_add(&b, SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw),
                                SPA_FORMAT_VIDEO_format, SPA_POD_Id(format.nativeCode), 0);
        }
        const spa_rectangle size = SPA_RECTANGLE(uint32_t(format.width), uint32_t(format.height));
        spa_pod_builder_add(&b, SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size), 0);
        if (rate > 0) {
            // The rate is rounded to a whole number per second, so 29.97 asks for 30/1; a rate of
            // 0 or below leaves the framerate open.
            const spa_fraction fraction = SPA_FRACTION(uint32_t(std::lround(rate)), 1);
            spa_pod_builder_add(&b, SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&fraction), 0);
        }
        const auto *param = static_cast<const spa_pod *>(spa_pod_builder_pop(&b, &frame));
        if (pw_stream_connect(
                m_stream, PW_DIRECTION_INPUT, PW_ID_ANY,
                pw_stream_flags(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS), &param,
                1) < 0)
            throw didNotStart;
        // A timeout ends the wait; any state but streaming then throws.
        while (m_state != PW_STREAM_STATE_STREAMING && m_state != PW_STREAM_STATE_ERROR)
            if (pw_thread_loop_timed_wait(m_connection.loop, startTimeoutSeconds) != 0)
                break;
        if (m_state != PW_STREAM_STATE_STREAMING)
            throw didNotStart;
        // Only after this do stream errors reach m_failed; during start they surface as the throw.
        m_started = true;
    }

    // Does nothing without a loop or a stream, so the destructor's call after stop, or after a
    // failed start, has no effect.
    void stop() override {
        if (!m_connection.loop)
            return;
        PipeWireLoopLock lock(m_connection.loop);
        if (!m_stream)
            return;
        // Set before the stream is destroyed, so the stream's teardown cannot report a failure.
        m_stopped = true;
        spa_hook_remove(&m_hook);
        pw_stream_destroy(m_stream);
        m_stream = nullptr;
    }

private:
    void onState(pw_stream_state state) {
        // Every state change wakes start's wait.
        m_state = state;
        pw_thread_loop_signal(m_connection.loop, false);
        // A camera that goes away or breaks while it runs.
        if (m_started && !m_stopped &&
            (state == PW_STREAM_STATE_ERROR || state == PW_STREAM_STATE_UNCONNECTED)) {
            m_stopped = true;
            if (m_failed)
                m_failed(QString());
        }
    }

    void onParam(uint32_t id, const spa_pod *param) {
        // A parse failure keeps the previous size; at 0 that size makes onProcess drop every
        // picture.
        if (id != SPA_PARAM_Format || !param)
            return;
        if (m_pixelFormat == CameraPixelFormat::mjpeg) {
            spa_video_info_mjpg info{};
            if (spa_format_video_mjpg_parse(param, &info) >= 0) {
                m_width = int(info.size.width);
                m_height = int(info.size.height);
            }
        } else {
            spa_video_info_raw info{};
            if (spa_format_video_raw_parse(param, &info) >= 0) {
                m_width = int(info.size.width);
                m_height = int(info.size.height);
            }
        }
        uint8_t buffer[256];
        spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
        // Asks for header metadata on the buffers, which is where onProcess finds each picture's
        // time.
        const spa_pod *meta = static_cast<const spa_pod *>(
            spa_pod_builder_add_object(&b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta,
                                       SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header),
                                       SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_header))));
        pw_stream_update_params(m_stream, &meta, 1);
    }

    // Runs on the loop thread. Each dequeued buffer is queued back whether or not its picture was
    // used.
    void onProcess() {
        pw_buffer *b = pw_stream_dequeue_buffer(m_stream);
        if (!b)
            return;
        const double arrival = HostClock::monotonicNow();
        spa_buffer *buf = b->buffer;
        // The picture points into m_copy, which the next picture overwrites, so the handler must
        // finish with it during the call.
        RawCameraPicture picture;
        if (b->user_data != &unbacked && m_width > 0 && m_height > 0 &&
            PipeWireCameraBuffer::copyPicture(*buf, m_pixelFormat, m_width, m_height, m_copy,
                                              picture)) {
            picture.arrival = arrival;
            if (auto *h = static_cast<const spa_meta_header *>(
                    spa_buffer_find_meta_data(buf, SPA_META_Header, sizeof(spa_meta_header)))) {
                // The header lives in the producer's memory, so it is read once through volatile.
                // A pts of 0 or below leaves the stamp unset.
                const int64_t pts = static_cast<const volatile spa_meta_header *>(h)->pts;
                if (pts > 0)
                    picture.stamp = HostClock::fromNanoseconds(pts);
            }
            if (m_picture)
                m_picture(picture);
        }
        pw_stream_queue_buffer(m_stream, b);
        // Before start finishes, such pictures are only dropped; after it, m_stopped limits the
        // report to once.
        if (b->user_data == &unbacked && m_started && !m_stopped)
            failUnbacked();
    }

    // Such a camera never gives a picture here: the host is told rather than left waiting.
    void failUnbacked() {
        m_stopped = true;
        qCWarning(cameraCaptureLog)
            << "Camera buffers refused: a block is not a memfd sealed against shrinking, or its"
               " file is shorter than it claims; no picture of this camera is read";
        if (m_failed)
            m_failed(QStringLiteral(
                "The camera shares its pictures in memory it could still shrink under HostVRN, "
                "so they cannot be read safely. Choose another camera."));
    }

    // Only its address matters, as the marker in user_data.
    static constexpr bool unbacked = true; // marks a buffer whose pictures are dropped

    Connection m_connection;
    CameraPictureHandler m_picture;
    CameraFailureHandler m_failed;
    pw_stream *m_stream = nullptr;
    spa_hook m_hook{};
    pw_stream_state m_state = PW_STREAM_STATE_UNCONNECTED;
    CameraPixelFormat m_pixelFormat = CameraPixelFormat::other;
    int m_width = 0;
    int m_height = 0;
    // Reused from picture to picture, which saves a new allocation for each picture.
    std::vector<uint8_t> m_copy; // the picture being handed on, private to this process
    bool m_started = false;
    bool m_stopped = false;
};

} // namespace

// The connection the cameras are listed through: made at the first list and kept, so that
// PipeWire's configuration (the user's fragments among it) is read once, not at every list.
struct PipeWireCameraSystem::ListConnection {
    // Its loop thread is named differently from the capture threads.
    Connection connection{"hostvrn-camera-list"};
};

PipeWireCameraSystem::PipeWireCameraSystem() = default;
PipeWireCameraSystem::~PipeWireCameraSystem() = default;

std::vector<CameraDeviceInfo> PipeWireCameraSystem::cameras() {
    // The mutex serialises listing, so the one connection never serves two lists at once.
    const std::lock_guard listing(m_listing);
    if (!m_list)
        m_list = std::make_unique<ListConnection>();
    Connection &connection = m_list->connection;
    // A loop that failed to come up stays failed, because m_list is kept, so every later list is
    // empty.
    if (!connection.loop)
        return {};
    {
        // The lock covers only the reconnect, and it is released before list takes the loop lock
        // itself.
        PipeWireLoopLock lock(connection.loop);
        if (!connection.reconnectWhenLost())
            return {};
    }
    return CameraLister(connection).list();
}

std::unique_ptr<CameraStream> PipeWireCameraSystem::open(const QString &id,
                                                         const CameraFormat &format, double rate,
                                                         CameraPictureHandler picture,
                                                         CameraFailureHandler failed) {
    auto stream = std::make_unique<PipeWireCameraStream>(std::move(picture), std::move(failed));
    // A CameraError thrown by start destroys the stream through the unique_ptr.
    stream->start(id, format, rate);
    return stream;
}

std::shared_ptr<CameraSystem> CameraSystem::pipeWire() {
    // One system is made on first use and shared for the rest of the process's life.
    static const std::shared_ptr<CameraSystem> system = std::make_shared<PipeWireCameraSystem>();
    return system;
}
