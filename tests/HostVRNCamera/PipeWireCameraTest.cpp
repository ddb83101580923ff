// The published camera as a reader sees it: run inside scripts/media-stack.

#include "CameraTestSupport.h"
#include "ScaledColour.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>

using namespace hostvrn::camera::testing;

namespace {

// A capture stream asking for BGRA of one size at 30 frames per second from the camera node.
class CameraReader {
public:
    explicit CameraReader(std::uint32_t width = 1024, std::uint32_t height = 768) {
        pw_init(nullptr, nullptr);
        loop_ = pw_thread_loop_new("camera-reader", nullptr);
        context_ = pw_context_new(pw_thread_loop_get_loop(loop_), nullptr, 0);
        pw_thread_loop_start(loop_);
        pw_thread_loop_lock(loop_);
        core_ = pw_context_connect(context_, nullptr, 0);
        if (core_) {
            stream_ =
                pw_stream_new(core_, "camera-reader",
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
        pw_thread_loop_unlock(loop_);
    }
    ~CameraReader() {
        pw_thread_loop_lock(loop_);
        if (stream_)
            pw_stream_destroy(stream_);
        if (core_)
            pw_core_disconnect(core_);
        pw_thread_loop_unlock(loop_);
        pw_thread_loop_stop(loop_);
        pw_context_destroy(context_);
        pw_thread_loop_destroy(loop_);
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
            std::lock_guard lock(mutex_);
            centres_.push_back(centre);
            if (h)
                stamps_.push_back(h->pts);
            ++buffers_;
        }
        pw_stream_queue_buffer(stream_, b);
    }

    pw_thread_loop *loop_ = nullptr;
    pw_context *context_ = nullptr;
    pw_core *core_ = nullptr;
    pw_stream *stream_ = nullptr;
    spa_hook listener_{};
    std::atomic<int> buffers_{0}, width_{0}, height_{0}, rate_{0};
    std::mutex mutex_;
    std::vector<std::int64_t> stamps_;
    std::vector<std::uint32_t> centres_;
};

// The full properties of the camera node, as any program on the bus reads them.
class NodeProbe {
public:
    NodeProbe() {
        pw_init(nullptr, nullptr);
        loop_ = pw_thread_loop_new("camera-probe", nullptr);
        context_ = pw_context_new(pw_thread_loop_get_loop(loop_), nullptr, 0);
        pw_thread_loop_start(loop_);
        pw_thread_loop_lock(loop_);
        core_ = pw_context_connect(context_, nullptr, 0);
        if (core_) {
            registry_ = pw_core_get_registry(core_, PW_VERSION_REGISTRY, 0);
            static const pw_registry_events events = [] {
                pw_registry_events e{};
                e.version = PW_VERSION_REGISTRY_EVENTS;
                e.global = [](void *d, std::uint32_t id, std::uint32_t, const char *type,
                              std::uint32_t, const spa_dict *props) {
                    static_cast<NodeProbe *>(d)->onGlobal(id, type, props);
                };
                return e;
            }();
            pw_registry_add_listener(registry_, &registryListener_, &events, this);
        }
        pw_thread_loop_unlock(loop_);
    }
    ~NodeProbe() {
        pw_thread_loop_lock(loop_);
        if (node_)
            pw_proxy_destroy(reinterpret_cast<pw_proxy *>(node_));
        if (registry_)
            pw_proxy_destroy(reinterpret_cast<pw_proxy *>(registry_));
        if (core_)
            pw_core_disconnect(core_);
        pw_thread_loop_unlock(loop_);
        pw_thread_loop_stop(loop_);
        pw_context_destroy(context_);
        pw_thread_loop_destroy(loop_);
    }
    std::map<std::string, std::string> properties() {
        std::lock_guard lock(mutex_);
        return properties_;
    }

private:
    void onGlobal(std::uint32_t id, const char *type, const spa_dict *props) {
        const char *name = props ? spa_dict_lookup(props, PW_KEY_NODE_NAME) : nullptr;
        if (node_ || std::strcmp(type, PW_TYPE_INTERFACE_Node) != 0 || !name ||
            std::strcmp(name, "com.varnow.host.camera") != 0)
            return;
        node_ = static_cast<pw_node *>(
            pw_registry_bind(registry_, id, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, 0));
        static const pw_node_events events = [] {
            pw_node_events e{};
            e.version = PW_VERSION_NODE_EVENTS;
            e.info = [](void *d, const pw_node_info *info) {
                auto *self = static_cast<NodeProbe *>(d);
                if (!info->props)
                    return;
                std::lock_guard lock(self->mutex_);
                const spa_dict_item *item;
                spa_dict_for_each(item, info->props) self->properties_[item->key] = item->value;
            };
            return e;
        }();
        pw_node_add_listener(node_, &nodeListener_, &events, this);
    }

    pw_thread_loop *loop_ = nullptr;
    pw_context *context_ = nullptr;
    pw_core *core_ = nullptr;
    pw_registry *registry_ = nullptr;
    pw_node *node_ = nullptr;
    spa_hook registryListener_{}, nodeListener_{};
    std::mutex mutex_;
    std::map<std::string, std::string> properties_;
};

TEST(PipeWireCameraTest, NodeCarriesTheCameraIdentity) {
    ASSERT_NE(std::getenv("XDG_RUNTIME_DIR"), nullptr) << "run inside scripts/media-stack";
    SKIP_UNLESS_ROOT();
    CameraInstall install;
    auto service = install.startService(false);
    NodeProbe probe;
    ASSERT_TRUE(waitFor([&] { return probe.properties().count("media.class") != 0; }, 10))
        << install.serviceLog();
    const auto props = probe.properties();
    const std::pair<const char *, const char *> expected[] = {
        {"media.class", "Video/Source"},
        {"node.description", "Varnow Camera (Virtual)"},
        {"varnow.camera.device-id", "4B7C4058-A637-45B1-B931-B69085379A11"},
        {"varnow.camera.stream-id", "0B23376D-A744-44DB-BC61-0C06BCF06A1D"},
        {"varnow.camera.stream-name", "Varnow Camera Video"},
        {"varnow.camera.transport", "virt"},
        {"device.product.name", "Varnow Camera (Virtual)"},
        {"session.suspend-timeout-seconds", "0"},
    };
    for (const auto &[key, value] : expected) {
        auto it = props.find(key);
        ASSERT_NE(it, props.end()) << key;
        EXPECT_EQ(it->second, value) << key;
    }
    EXPECT_EQ(service->stop(), 0);
}

TEST(PipeWireCameraTest, ReaderGetsThirtyBgraFramesASecondAndTheFedPicture) {
    ASSERT_NE(std::getenv("XDG_RUNTIME_DIR"), nullptr) << "run inside scripts/media-stack";
    SKIP_UNLESS_ROOT();
    CameraInstall install;
    auto service = install.startService(false);
    ASSERT_TRUE(fs::exists(install.socket())) << install.serviceLog();

    CameraReader reader;
    ASSERT_TRUE(reader.connected());
    ASSERT_TRUE(waitFor([&] { return reader.buffers() > 0; }, 10)) << install.serviceLog();
    EXPECT_EQ(reader.width(), 1024);
    EXPECT_EQ(reader.height(), 768);
    EXPECT_EQ(reader.rate(), 30);

    // Black at 30 per second without a feeder; count over two seconds.
    const int before = reader.buffers();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const int perTwoSeconds = reader.buffers() - before;
    EXPECT_GE(perTwoSeconds, 40);
    EXPECT_LE(perTwoSeconds, 80);

    const auto fed = install.feed(install.executable, {"--seconds", "1.5", "--color", "FF3366CC"});
    EXPECT_EQ(fed.exitCode, 0) << fed.output << install.serviceLog();

    const auto centres = reader.centres();
    EXPECT_NE(std::count(centres.begin(), centres.end(), 0xFF3366CCu), 0);
    EXPECT_EQ(centres.front(), 0xFF000000u);
    const auto stamps = reader.stamps();
    ASSERT_GE(stamps.size(), 2u);
    for (std::size_t i = 1; i < stamps.size(); ++i)
        ASSERT_GT(stamps[i], stamps[i - 1]) << "at buffer " << i;
    EXPECT_EQ(service->stop(), 0);
}

TEST(PipeWireCameraTest, WidescreenReaderNegotiatesItsSizeAndSeesTheFeedPillarboxed) {
    ASSERT_NE(std::getenv("XDG_RUNTIME_DIR"), nullptr) << "run inside scripts/media-stack";
    SKIP_UNLESS_ROOT();
    CameraInstall install;
    auto service = install.startService(false);
    CameraReader reader(1280, 720);
    ASSERT_TRUE(waitFor([&] { return reader.buffers() > 0; }, 10)) << install.serviceLog();
    EXPECT_EQ(reader.width(), 1280);
    EXPECT_EQ(reader.height(), 720);
    // A 4:3 feed is pillarboxed: picture in the middle.
    const auto fed = install.feed(install.executable, {"--seconds", "1", "--color", "FF3366CC"});
    EXPECT_EQ(fed.exitCode, 0) << fed.output;
    const auto centres = reader.centres();
    EXPECT_TRUE(std::any_of(centres.begin(), centres.end(),
                            [](std::uint32_t c) { return scaledColour(c, 0xFF3366CCu); }));
}

TEST(PipeWireCameraTest, ReaderKeepsItsSizeWhenTheFeederSelectsTheOther) {
    ASSERT_NE(std::getenv("XDG_RUNTIME_DIR"), nullptr) << "run inside scripts/media-stack";
    SKIP_UNLESS_ROOT();
    CameraInstall install;
    auto service = install.startService(false);
    CameraReader reader(1024, 768);
    ASSERT_TRUE(waitFor([&] { return reader.buffers() > 0; }, 10)) << install.serviceLog();
    // The feeder selects 1280 × 720 on both streams while the reader streams 4:3: the reader
    // goes on at its size and sees the feed letterboxed.
    const auto fed =
        install.feed(install.executable, {"--seconds", "1", "--color", "FF3366CC", "--widescreen"});
    EXPECT_EQ(fed.exitCode, 0) << fed.output << install.serviceLog();
    const int before = reader.buffers();
    EXPECT_TRUE(waitFor([&] { return reader.buffers() > before + 5; }, 5))
        << "the reader still receives frames";
    EXPECT_EQ(reader.width(), 1024);
    EXPECT_EQ(reader.height(), 768);
    const auto centres = reader.centres();
    EXPECT_TRUE(std::any_of(centres.begin(), centres.end(),
                            [](std::uint32_t c) { return scaledColour(c, 0xFF3366CCu); }));
    EXPECT_EQ(service->stop(), 0);
}

} // namespace
