#pragma once

// A reader of the published camera for the media tests (run inside scripts/media-stack).

#include <atomic>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <pipewire/pipewire.h>
#include <pthread.h>
#include <sched.h>
#include <spa/param/video/format-utils.h>
#include <vector>

namespace hostvrn::camera::testing {

// A running thread loop with a core connected to the bus. Its owner creates its objects
// with the loop locked and destroys them, again locked, before this goes.
class LoopConnection {
public:
    explicit LoopConnection(const char *name) {
        pw_init(nullptr, nullptr);
        loop_ = pw_thread_loop_new(name, nullptr);
        context_ = pw_context_new(pw_thread_loop_get_loop(loop_), nullptr, 0);
        pw_thread_loop_start(loop_);
        lock();
        core_ = pw_context_connect(context_, nullptr, 0);
        unlock();
    }
    ~LoopConnection() {
        lock();
        if (core_)
            pw_core_disconnect(core_);
        unlock();
        pw_thread_loop_stop(loop_);
        pw_context_destroy(context_);
        pw_thread_loop_destroy(loop_);
    }
    LoopConnection(const LoopConnection &) = delete;
    LoopConnection &operator=(const LoopConnection &) = delete;

    void lock() { pw_thread_loop_lock(loop_); }
    void unlock() { pw_thread_loop_unlock(loop_); }
    // Null when the bus could not be reached.
    pw_core *core() const { return core_; }

private:
    pw_thread_loop *loop_ = nullptr;
    pw_context *context_ = nullptr;
    pw_core *core_ = nullptr;
};

// Each colour channel of the BGRA pixel lies within the tolerance of the grey.
inline bool showsGrey(std::uint32_t bgra, int grey, int tolerance = 10) {
    for (int shift : {0, 8, 16}) {
        const int channel = int((bgra >> shift) & 0xff);
        if (channel < grey - tolerance || channel > grey + tolerance)
            return false;
    }
    return true;
}

// A capture stream asking for BGRA of one size at 30 frames per second from the camera node.
// One that keeps its buffers never gives any back, as a stalled reader does.
class CameraReader {
public:
    enum class Buffers { GiveBack, Keep };
    explicit CameraReader(std::uint32_t width = 1024, std::uint32_t height = 768,
                          Buffers buffers = Buffers::GiveBack)
        : keep_(buffers == Buffers::Keep) {
        bus_.lock();
        if (bus_.core()) {
            stream_ =
                pw_stream_new(bus_.core(), "camera-reader",
                              pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY,
                                                "Capture", PW_KEY_MEDIA_ROLE, "Camera",
                                                PW_KEY_TARGET_OBJECT, "com.varnow.host.camera",
                                                "session.suspend-timeout-seconds", "0", nullptr));
            static const pw_stream_events events = [] {
                pw_stream_events e{};
                e.version = PW_VERSION_STREAM_EVENTS;
                e.param_changed = [](void *d, std::uint32_t id, const spa_pod *param) {
                    static_cast<CameraReader *>(d)->onParam(id, param);
                };
                e.process = [](void *d) { static_cast<CameraReader *>(d)->onProcess(); };
                return e;
            }();
            pw_stream_add_listener(stream_, &listener_, &events, this);
            std::uint8_t buffer[512];
            spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
            const spa_rectangle size = SPA_RECTANGLE(width, height);
            const spa_fraction rate = SPA_FRACTION(30, 1);
            const spa_pod *params[1] = {static_cast<const spa_pod *>(spa_pod_builder_add_object(
                &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
                SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype,
                SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
                SPA_POD_Id(SPA_VIDEO_FORMAT_BGRA), SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size),
                SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&rate)))};
            pw_stream_connect(
                stream_, PW_DIRECTION_INPUT, PW_ID_ANY,
                pw_stream_flags(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS), params,
                1);
        }
        bus_.unlock();
    }
    ~CameraReader() {
        bus_.lock();
        if (stream_)
            pw_stream_destroy(stream_);
        bus_.unlock();
    }

    bool connected() const { return stream_ != nullptr; }
    int buffers() const { return buffers_.load(); }
    int width() const { return width_.load(); }
    int height() const { return height_.load(); }
    int rate() const { return rate_.load(); }
    std::vector<std::int64_t> stamps() {
        std::lock_guard lock(mutex_);
        return stamps_;
    }
    std::vector<std::uint32_t> centres() {
        std::lock_guard lock(mutex_);
        return centres_;
    }
    // The first buffer from `from` on whose centre shows the grey.
    std::optional<std::size_t> firstShowing(int grey, std::size_t from, int tolerance = 10) {
        std::lock_guard lock(mutex_);
        for (std::size_t i = from; i < centres_.size(); ++i)
            if (showsGrey(centres_[i], grey, tolerance))
                return i;
        return std::nullopt;
    }
    // When each buffer with a centre arrived, monotonic nanoseconds.
    std::vector<std::int64_t> arrivals() {
        std::lock_guard lock(mutex_);
        return arrivals_;
    }

private:
    void onParam(std::uint32_t id, const spa_pod *param) {
        if (!param || id != SPA_PARAM_Format)
            return;
        spa_video_info_raw info{};
        if (spa_format_video_raw_parse(param, &info) < 0)
            return;
        width_ = int(info.size.width);
        height_ = int(info.size.height);
        rate_ = info.framerate.denom ? int(info.framerate.num / info.framerate.denom) : 0;
        std::uint8_t buffer[256];
        spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
        const spa_pod *meta[1] = {static_cast<const spa_pod *>(
            spa_pod_builder_add_object(&b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta,
                                       SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header),
                                       SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_header))))};
        pw_stream_update_params(stream_, meta, 1);
    }
    void onProcess() {
        if (!realTime_) {
            // Buffers this reader has not given back are ones the camera cannot fill: left
            // at normal priority on a busy machine it would cost the camera the frames the
            // test counts (where the system allows it).
            sched_param param{};
            param.sched_priority = 88;
            pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
            realTime_ = true;
        }
        pw_buffer *b = pw_stream_dequeue_buffer(stream_);
        if (!b)
            return;
        spa_buffer *buf = b->buffer;
        const auto *h = static_cast<spa_meta_header *>(
            spa_buffer_find_meta_data(buf, SPA_META_Header, sizeof(spa_meta_header)));
        const spa_data &d = buf->datas[0];
        const int w = width_, hgt = height_;
        if (d.data && d.chunk->size >= std::uint32_t(w * hgt * 4) && w > 0) {
            std::uint32_t centre = 0;
            const std::size_t stride = d.chunk->stride > 0 ? std::size_t(d.chunk->stride) : w * 4;
            std::memcpy(&centre,
                        static_cast<const std::uint8_t *>(d.data) + d.chunk->offset +
                            std::size_t(hgt / 2) * stride + std::size_t(w / 2) * 4,
                        4);
            timespec now{};
            clock_gettime(CLOCK_MONOTONIC, &now);
            std::lock_guard lock(mutex_);
            arrivals_.push_back(std::int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec);
            centres_.push_back(centre);
            if (h)
                stamps_.push_back(h->pts);
            ++buffers_;
        }
        if (!keep_)
            pw_stream_queue_buffer(stream_, b);
    }

    const bool keep_;
    bool realTime_ = false;
    LoopConnection bus_{"camera-reader"};
    pw_stream *stream_ = nullptr;
    spa_hook listener_{};
    std::atomic<int> buffers_{0}, width_{0}, height_{0}, rate_{0};
    std::mutex mutex_;
    std::vector<std::int64_t> stamps_;
    std::vector<std::uint32_t> centres_;
    std::vector<std::int64_t> arrivals_;
};

} // namespace hostvrn::camera::testing
