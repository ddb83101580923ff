/*
 * A 33.333 ms timer on its own PipeWire thread loop produces the frames: on each tick it dequeues
 * a free buffer, paints every plane, stamps the header and queues the buffer again. Format
 * negotiation reaches onParam, which answers with the buffer layout and the header metadata that
 * tick relies on. The test thread touches only the atomics m_luma, m_lumaStamp, m_sent and
 * m_streaming, while all PipeWire calls run on the loop thread or under its lock in the
 * constructor and destructor.
 */
#pragma once

// A PipeWire camera for the media tests: a Video/Source node that drives its own graph at
// 30 frames a second, offers YUYV at one size and stamps every buffer's header with a
// monotonic time a fixed offset in the past.

#include "Platform/Clock/HostClock.h"

#include <atomic>
#include <cstring>
#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <string>

namespace camera_test {

// Not copyable, because the stream and timer callbacks hold this object's address.
class TestVideoSource {
public:
    // YUYV in one block, or a planar format with each plane in a block of its own.
    enum class Layout { yuyv, nv12Planes, i420Planes };
    // The chroma pair written to every U and V sample of the planar layouts; 0x80 for both gives a
    // grey picture.
    struct Colour {
        uint8_t u, v;
    };

    // stampOffsetSeconds: how far before "now" each buffer is stamped.
    TestVideoSource(const char *nodeName, const char *description, int width, int height,
                    double stampOffsetSeconds, uint8_t luma = 0x80, Layout layout = Layout::yuyv,
                    Colour colour = {0x80, 0x80})
        : m_width(width), m_height(height), m_stampOffset(stampOffsetSeconds), m_luma(luma),
          m_layout(layout), m_colour(colour) {
        pw_init(nullptr, nullptr);
        m_loop = pw_thread_loop_new("test-video-source", nullptr);
        pw_thread_loop_start(m_loop);
        pw_thread_loop_lock(m_loop);
        pw_properties *props = pw_properties_new(
            PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_MEDIA_ROLE,
            "Camera", PW_KEY_MEDIA_CLASS, "Video/Source", PW_KEY_NODE_NAME, nodeName,
            PW_KEY_NODE_DESCRIPTION, description, "session.suspend-timeout-seconds", "0", nullptr);
        static const pw_stream_events events = [] {
            pw_stream_events e{};
            e.version = PW_VERSION_STREAM_EVENTS;
            e.param_changed = [](void *data, uint32_t id, const spa_pod *param) {
                static_cast<TestVideoSource *>(data)->onParam(id, param);
            };
            // Only the STREAMING state sets the flag, and tick paints nothing while it is false.
            e.state_changed = [](void *data, pw_stream_state, pw_stream_state state, const char *) {
                static_cast<TestVideoSource *>(data)->m_streaming =
                    state == PW_STREAM_STATE_STREAMING;
            };
            return e;
        }();
        m_stream = pw_stream_new_simple(pw_thread_loop_get_loop(m_loop), description, props,
                                        &events, this);
        uint8_t buffer[1024];
        spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
        const spa_rectangle size = SPA_RECTANGLE(uint32_t(width), uint32_t(height));
        const spa_fraction rate = SPA_FRACTION(30, 1);
        // Offers exactly one format, size and rate, so a consumer can list only this one capture
        // size.
        const spa_pod *format = static_cast<const spa_pod *>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
            SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype,
            SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format, SPA_POD_Id(videoFormat()),
            SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size), SPA_FORMAT_VIDEO_framerate,
            SPA_POD_Fraction(&rate)));
        // DRIVER makes this stream pace its own graph from the timer; MAP_BUFFERS makes each
        // block's data pointer usable for painting.
        pw_stream_connect(m_stream, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                          pw_stream_flags(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS),
                          &format, 1);
        m_timer = pw_loop_add_timer(
            pw_thread_loop_get_loop(m_loop),
            [](void *data, uint64_t) { static_cast<TestVideoSource *>(data)->tick(); }, this);
        // A relative timer, first after 33.333 ms and then every 33.333 ms, which gives about 30
        // buffers a second.
        timespec value{0, 33'333'333}, interval{0, 33'333'333};
        pw_loop_update_timer(pw_thread_loop_get_loop(m_loop), m_timer, &value, &interval, false);
        pw_thread_loop_unlock(m_loop);
    }
    // The timer and stream are destroyed under the lock so that no tick runs while they go away.
    // The thread is stopped before its loop is destroyed.
    ~TestVideoSource() {
        pw_thread_loop_lock(m_loop);
        pw_loop_destroy_source(pw_thread_loop_get_loop(m_loop), m_timer);
        pw_stream_destroy(m_stream);
        pw_thread_loop_unlock(m_loop);
        pw_thread_loop_stop(m_loop);
        pw_thread_loop_destroy(m_loop);
    }
    TestVideoSource(const TestVideoSource &) = delete;
    TestVideoSource &operator=(const TestVideoSource &) = delete;

    // The number of buffers queued so far.
    int sent() const { return m_sent.load(); }
    // The picture's grey from the next buffer on.
    void setLuma(uint8_t luma) { m_luma = luma; }
    // The stamp (monotonic nanoseconds) of the first buffer painted with the current grey;
    // -1 until one is sent.
    int64_t lumaStamp() const { return m_lumaStamp.load(); }

private:
    uint32_t videoFormat() const {
        switch (m_layout) {
        case Layout::nv12Planes:
            return SPA_VIDEO_FORMAT_NV12;
        case Layout::i420Planes:
            return SPA_VIDEO_FORMAT_I420;
        case Layout::yuyv:
            break;
        }
        return SPA_VIDEO_FORMAT_YUY2;
    }
    // One data block per plane: 1 for YUYV, 2 for NV12 (luma and interleaved UV), 3 for I420.
    int blocks() const {
        return m_layout == Layout::yuyv ? 1 : m_layout == Layout::nv12Planes ? 2 : 3;
    }
    // Bytes per row of block i; every block is as large as the first.
    int rowBytes(int block) const {
        if (m_layout == Layout::yuyv)
            return m_width * 2;
        // NV12 interleaves U and V, so its chroma rows are as wide as its luma rows. At 320 pixels
        // wide that is 320 bytes, against 160 bytes for each I420 chroma plane.
        if (block == 0 || m_layout == Layout::nv12Planes)
            return m_width;
        return m_width / 2;
    }
    // Chroma planes have half the rows; 240 rows of luma give 120.
    int rows(int block) const { return block == 0 ? m_height : m_height / 2; }

    // Leaves a block untouched when it is unmapped or too small for its plane. A 320 × 240 YUYV
    // block needs 640 × 240 = 153600 bytes, with luma in the even bytes and neutral 0x80 chroma in
    // the odd bytes.
    void paint(spa_data &d, int block, uint8_t luma) {
        const int stride = rowBytes(block);
        const int bytes = stride * rows(block);
        if (!d.data || d.maxsize < uint32_t(bytes))
            return;
        auto *p = static_cast<uint8_t *>(d.data);
        for (int i = 0; i < bytes; ++i) {
            if (m_layout == Layout::yuyv)
                p[i] = i % 2 == 0 ? luma : 0x80;
            else if (block == 0)
                p[i] = luma;
            else if (m_layout == Layout::nv12Planes)
                p[i] = i % 2 == 0 ? m_colour.u : m_colour.v;
            else
                p[i] = block == 1 ? m_colour.u : m_colour.v;
        }
        // The chunk tells the consumer where the plane's valid bytes start, its row stride and
        // their count.
        d.chunk->offset = 0;
        d.chunk->stride = stride;
        d.chunk->size = uint32_t(bytes);
    }

    void onParam(uint32_t id, const spa_pod *param) {
        // Replies only when a format is set; a null param clears the format and gets no reply.
        if (id != SPA_PARAM_Format || !param)
            return;
        const int stride = rowBytes(0);
        uint8_t buffer[1024];
        spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
        const spa_pod *params[2];
        // Asks for 4 buffers (2 to 8 accepted). Each block is sized from the first plane's stride
        // times the full height, which is at least as large as any chroma plane needs.
        params[0] = static_cast<const spa_pod *>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
            SPA_POD_CHOICE_RANGE_Int(4, 2, 8), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(blocks()),
            SPA_PARAM_BUFFERS_size, SPA_POD_Int(stride * m_height), SPA_PARAM_BUFFERS_stride,
            SPA_POD_Int(stride)));
        // Requests the header metadata in which tick writes each buffer's time.
        params[1] = static_cast<const spa_pod *>(
            spa_pod_builder_add_object(&b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta,
                                       SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header),
                                       SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_header))));
        pw_stream_update_params(m_stream, params, 2);
    }

    void tick() {
        if (!m_streaming)
            return;
        // When the consumer holds every buffer, this tick is skipped without counting.
        pw_buffer *b = pw_stream_dequeue_buffer(m_stream);
        if (!b)
            return;
        // Reads the grey once, so the painting and the stamp bookkeeping use the same value even
        // if setLuma runs in between.
        const uint8_t luma = m_luma;
        // Paints as many blocks as both the buffer provides and the layout defines.
        for (uint32_t block = 0; block < b->buffer->n_datas && int(block) < blocks(); ++block)
            paint(b->buffer->datas[block], int(block), luma);
        // Worked example: with the monotonic clock at 100.0 s and an offset of 0.2 s, the stamp is
        // 99 800 000 000 ns.
        const int64_t stamp = int64_t((HostClock::monotonicNow() - m_stampOffset) * 1e9);
        // Without negotiated header metadata the buffer is still sent and counted, but carries no
        // time.
        if (auto *h = static_cast<spa_meta_header *>(
                spa_buffer_find_meta_data(b->buffer, SPA_META_Header, sizeof(spa_meta_header)))) {
            h->pts = stamp;
            h->flags = 0;
        }
        // m_paintedLuma starts at −1, so the first buffer always records its stamp. After setLuma,
        // the first buffer carrying the new grey records its stamp.
        if (luma != m_paintedLuma) {
            m_paintedLuma = luma;
            m_lumaStamp = stamp;
        }
        pw_stream_queue_buffer(m_stream, b);
        ++m_sent;
    }

    int m_width, m_height;
    double m_stampOffset;
    // Atomic because setLuma writes it from the test thread while tick reads it on the loop
    // thread.
    std::atomic<uint8_t> m_luma;
    Layout m_layout;
    Colour m_colour;
    int m_paintedLuma = -1; // loop thread only
    std::atomic<int64_t> m_lumaStamp{-1};
    pw_thread_loop *m_loop = nullptr;
    pw_stream *m_stream = nullptr;
    spa_source *m_timer = nullptr;
    // Written by the state callback on the loop thread and read by tick.
    std::atomic<bool> m_streaming{false};
    std::atomic<int> m_sent{0};
};

} // namespace camera_test
