#include "PipeWireSource.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <utility>
#include <vector>

namespace hostvrn::camera {

struct PipeWireSource::Listeners {
    spa_hook stream{};
    spa_hook core{};
};

namespace {

// Buffers readers share; each reader holds one or two at a time.
constexpr int kReaderBuffers = 8;
constexpr int kMostReaderBuffers = 16;
// A buffer readers still hold this many frames after it went out is kept.
constexpr std::uint64_t kKeptFrames = 3;
// Frames in a row without a free buffer before the readers get fresh ones anyway.
constexpr int kStarvedFrames = 3;
// A renewal whose buffers have not come within this many frames may be asked for again.
constexpr std::uint64_t kRenewalPatienceFrames = kFramesPerSecond;
constexpr double kReportSeconds = 60.0;

void report(std::uint64_t count, bool first) {
    if (first)
        std::fprintf(stderr, "hostvrn-camera: Readers kept the camera's buffers (a reader that "
                             "died, stalls or keeps them); gave all readers fresh buffers.\n");
    else
        std::fprintf(stderr,
                     "hostvrn-camera: Readers kept the camera's buffers %llu more times in the "
                     "last minute; gave all readers fresh buffers each time.\n",
                     static_cast<unsigned long long>(count));
    std::fflush(stderr);
}

spa_video_format spaFormat(VideoFormat format) {
    switch (format) {
    case VideoFormat::BGRA:
        return SPA_VIDEO_FORMAT_BGRA;
    case VideoFormat::NV12:
        return SPA_VIDEO_FORMAT_NV12;
    case VideoFormat::I420:
        return SPA_VIDEO_FORMAT_I420;
    case VideoFormat::YUY2:
        return SPA_VIDEO_FORMAT_YUY2;
    }
    return SPA_VIDEO_FORMAT_UNKNOWN;
}

std::optional<VideoFormat> videoFormat(std::uint32_t spa) {
    for (VideoFormat format : kVideoFormats) {
        if (spaFormat(format) == spa)
            return format;
    }
    return std::nullopt;
}

const spa_pod *buildFormat(spa_pod_builder &b, VideoFormat format, FrameSize size) {
    const spa_rectangle rect = SPA_RECTANGLE(std::uint32_t(size.width), std::uint32_t(size.height));
    const spa_fraction rate = SPA_FRACTION(std::uint32_t(kFramesPerSecond), 1);
    spa_pod_frame f;
    spa_pod_builder_push_object(&b, &f, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
    spa_pod_builder_add(
        &b, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype,
        SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format, SPA_POD_Id(spaFormat(format)),
        SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&rect), SPA_FORMAT_VIDEO_framerate,
        SPA_POD_Fraction(&rate), SPA_FORMAT_VIDEO_maxFramerate, SPA_POD_Fraction(&rate), 0);
    if (format != VideoFormat::BGRA) {
        // Say which YUV this is, so readers do not guess from the picture size.
        spa_pod_builder_add(&b, SPA_FORMAT_VIDEO_colorRange,
                            SPA_POD_Id(SPA_VIDEO_COLOR_RANGE_16_235), SPA_FORMAT_VIDEO_colorMatrix,
                            SPA_POD_Id(SPA_VIDEO_COLOR_MATRIX_BT601), 0);
    }
    return static_cast<const spa_pod *>(spa_pod_builder_pop(&b, &f));
}

// Every format at both sizes, the preferred size first within each format; BGRA first.
std::vector<const spa_pod *> buildFormats(spa_pod_builder &b, int preferred) {
    std::vector<const spa_pod *> params;
    for (VideoFormat format : kVideoFormats) {
        params.push_back(buildFormat(b, format, kFormats[std::size_t(preferred)]));
        params.push_back(buildFormat(b, format, kFormats[std::size_t(1 - preferred)]));
    }
    return params;
}

} // namespace

PipeWireSource::PipeWireSource(ServiceLoop &loop, std::string manufacturer)
    : loop_(loop), manufacturer_(std::move(manufacturer)),
      listeners_(std::make_unique<Listeners>()), renewals_(loop, kReportSeconds, report) {}

PipeWireSource::~PipeWireSource() {
    if (stream_)
        pw_stream_destroy(stream_);
    if (core_) {
        spa_hook_remove(&listeners_->core);
        pw_core_disconnect(core_);
    }
    if (context_)
        pw_context_destroy(context_);
}

std::string PipeWireSource::connect(CameraDevice &device) {
    device_ = &device;
    context_ = pw_context_new(loop_.loop(), nullptr, 0);
    if (!context_)
        return "cannot create a PipeWire context";
    core_ = pw_context_connect(context_, nullptr, 0);
    if (!core_)
        return std::string("cannot connect to PipeWire (") + std::strerror(errno) + ")";

    static const pw_core_events coreEvents = [] {
        pw_core_events e{};
        e.version = PW_VERSION_CORE_EVENTS;
        e.error = [](void *data, std::uint32_t id, int, int res, const char *message) {
            auto *self = static_cast<PipeWireSource *>(data);
            if (id == PW_ID_CORE && res == -EPIPE) {
                self->failure_ =
                    std::string("PipeWire connection lost (") + (message ? message : "") + ")";
                self->loop_.quit();
            }
        };
        return e;
    }();
    pw_core_add_listener(core_, &listeners_->core, &coreEvents, this);

    pw_properties *props = pw_properties_new(
        PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_MEDIA_ROLE, "Camera",
        PW_KEY_MEDIA_CLASS, "Video/Source", PW_KEY_NODE_NAME, kServiceIdentifier,
        PW_KEY_NODE_DESCRIPTION, kDeviceName, PW_KEY_NODE_NICK, kDeviceName, PW_KEY_MEDIA_NAME,
        kSourceStreamName, PW_KEY_DEVICE_VENDOR_NAME, manufacturer_.c_str(),
        PW_KEY_DEVICE_PRODUCT_NAME, kDeviceModel, "varnow.camera.device-id", kDeviceIdentifier,
        "varnow.camera.transport", kTransportType, "varnow.camera.stream-id",
        kSourceStreamIdentifier, "varnow.camera.stream-name", kSourceStreamName,
        // Nothing to save by suspending a virtual source; and the session manager of Debian 12
        // crashes when a node it is about to suspend disappears (the service stopping soon
        // after the last reader left).
        "session.suspend-timeout-seconds", "0", nullptr);
    stream_ = pw_stream_new(core_, kDeviceName, props);
    if (!stream_)
        return std::string("cannot create the video stream (") + std::strerror(errno) + ")";

    static const pw_stream_events streamEvents = [] {
        pw_stream_events e{};
        e.version = PW_VERSION_STREAM_EVENTS;
        e.state_changed = [](void *data, pw_stream_state, pw_stream_state state,
                             const char *error) {
            static_cast<PipeWireSource *>(data)->onStateChanged(int(state), error);
        };
        e.add_buffer = [](void *data, pw_buffer *b) {
            static_cast<PipeWireSource *>(data)->addBuffer(b);
        };
        e.remove_buffer = [](void *data, pw_buffer *b) {
            static_cast<PipeWireSource *>(data)->removeBuffer(b);
        };
        e.param_changed = [](void *data, std::uint32_t id, const spa_pod *param) {
            static_cast<PipeWireSource *>(data)->onParamChanged(id, param);
        };
        return e;
    }();
    pw_stream_add_listener(stream_, &listeners_->stream, &streamEvents, this);

    std::uint8_t buffer[4096];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    std::vector<const spa_pod *> params = buildFormats(b, preferred_);
    const int res =
        pw_stream_connect(stream_, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                          pw_stream_flags(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS),
                          params.data(), std::uint32_t(params.size()));
    if (res < 0)
        return std::string("cannot connect the video stream (") + std::strerror(-res) + ")";
    return {};
}

void PipeWireSource::preferFormat(int index) {
    if (index >= 0 && index < int(kFormats.size()) && index != preferred_) {
        preferred_ = index;
        // Offering new formats to a streaming reader makes it renegotiate, and some readers
        // lose their output doing so: wait until it has left.
        if (negotiated_.width == 0)
            updateFormats();
        else
            formatsStale_ = true;
    }
    // Buffers must match what the reader negotiated: until it renegotiates, keep that size.
    if (const int negotiated = formatIndexOf(negotiated_); negotiated >= 0 && device_)
        device_->source().setProperties({negotiated, std::nullopt});
}

void PipeWireSource::updateFormats() {
    offerFormats(preferred_);
}

void PipeWireSource::offerFormats(int preferred) {
    if (!stream_)
        return;
    std::uint8_t buffer[4096];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    std::vector<const spa_pod *> params = buildFormats(b, preferred);
    pw_stream_update_params(stream_, params.data(), std::uint32_t(params.size()));
}

void PipeWireSource::onStateChanged(int state, const char *) {
    const bool streaming = state == PW_STREAM_STATE_STREAMING;
    if (streaming == streaming_ || !device_)
        return;
    streaming_ = streaming;
    if (streaming)
        device_->start(false);
    else
        device_->stop(false);
}

void PipeWireSource::onParamChanged(std::uint32_t id, const void *p) {
    const auto *param = static_cast<const spa_pod *>(p);
    if (id != SPA_PARAM_Format)
        return;
    if (!param) {
        negotiated_ = {}; // the reader left; the next one negotiates afresh
        if (std::exchange(formatsStale_, false))
            updateFormats();
        return;
    }
    spa_video_info_raw info{};
    if (spa_format_video_raw_parse(param, &info) < 0)
        return;
    const FrameSize size{int(info.size.width), int(info.size.height)};
    const int index = formatIndexOf(size);
    const auto format = videoFormat(info.format);
    if (index < 0 || !format)
        return;
    negotiated_ = size;
    format_ = *format;
    if (device_)
        device_->source().setProperties({index, std::nullopt});

    const FrameLayout layout = frameLayout(format_, size);
    std::uint8_t buffer[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    const spa_pod *params[2];
    params[0] = static_cast<const spa_pod *>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
        SPA_POD_CHOICE_RANGE_Int(kReaderBuffers, 2, kMostReaderBuffers), SPA_PARAM_BUFFERS_blocks,
        SPA_POD_Int(1), SPA_PARAM_BUFFERS_size, SPA_POD_Int(int(layout.bytes)),
        SPA_PARAM_BUFFERS_stride, SPA_POD_Int(int(layout.stride)), SPA_PARAM_BUFFERS_dataType,
        SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr))));
    params[1] = static_cast<const spa_pod *>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
        SPA_POD_Id(SPA_META_Header), SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_header))));
    pw_stream_update_params(stream_, params, 2);
}

void PipeWireSource::addBuffer(pw_buffer *buffer) {
    const auto *busy = static_cast<const spa_meta_busy *>(
        spa_buffer_find_meta_data(buffer->buffer, SPA_META_Busy, sizeof(spa_meta_busy)));
    buffers_.push_back({buffer, busy, frame_});
    renewedAt_.reset(); // fresh buffers came
}

void PipeWireSource::removeBuffer(pw_buffer *buffer) {
    std::erase_if(buffers_, [buffer](const Buffer &b) { return b.buffer == buffer; });
}

void PipeWireSource::send(const PixelFrame &frame, std::int64_t presentationTimeNs, std::int64_t) {
    if (!streaming_ || !stream_)
        return;
    ++frame_;
    // A buffer a reader still holds goes to the back of the queue: try each before giving up.
    pw_buffer *b = nullptr;
    for (int tries = std::max(int(buffers_.size()), 1); !b && tries > 0; --tries) {
        b = pw_stream_dequeue_buffer(stream_);
        if (!b && errno != EBUSY)
            break;
    }
    if (b) {
        fill(b, frame, presentationTimeNs);
        for (Buffer &known : buffers_) {
            if (known.buffer == b)
                known.sentAt = frame_;
        }
        pw_stream_queue_buffer(stream_, b);
    } // else every buffer is with the readers: this frame is skipped
    if (renewalDue(b != nullptr))
        renewBuffers();
}

void PipeWireSource::fill(pw_buffer *b, const PixelFrame &frame, std::int64_t presentationTimeNs) {
    spa_buffer *buf = b->buffer;
    spa_data &d = buf->datas[0];
    const FrameLayout layout = frameLayout(format_, negotiated_);
    // Converted straight into the reader's buffer, only into the format it negotiated.
    if (frame.width == negotiated_.width && frame.height == negotiated_.height && d.data &&
        convertFrame(frame, format_, static_cast<std::uint8_t *>(d.data), d.maxsize)) {
        d.chunk->offset = 0;
        d.chunk->stride = std::int32_t(layout.stride);
        d.chunk->size = std::uint32_t(layout.bytes);
    } else {
        d.chunk->size = 0; // sizes changed under renegotiation: an empty buffer
    }
    if (auto *h = static_cast<spa_meta_header *>(
            spa_buffer_find_meta_data(buf, SPA_META_Header, sizeof(spa_meta_header)))) {
        h->pts = presentationTimeNs;
        h->flags = 0;
        h->seq = sequence_++;
        h->dts_offset = 0;
    }
}

// Buffers readers have held for longer than a reader that keeps up holds one.
int PipeWireSource::keptBuffers() const {
    int kept = 0;
    for (const Buffer &b : buffers_) {
        kept += b.busy && __atomic_load_n(&b.busy->count, __ATOMIC_RELAXED) > 0 &&
                frame_ - b.sentAt >= kKeptFrames;
    }
    return kept;
}

bool PipeWireSource::renewalDue(bool gotBuffer) {
    starvedFrames_ = gotBuffer ? 0 : starvedFrames_ + 1;
    if (renewedAt_ && frame_ - *renewedAt_ < kRenewalPatienceFrames)
        return false; // the last renewal's buffers are still to come
    return starvedFrames_ >= kStarvedFrames ||
           (buffers_.size() >= 2 && std::size_t(keptBuffers()) * 2 >= buffers_.size());
}

// A reader that dies or stalls holding buffers keeps them marked busy for good, and once all
// are, no reader gets a picture again. Offering the formats anew makes PipeWire renegotiate
// every link and hand out fresh buffers; the node keeps its identity, so linked readers stay.
void PipeWireSource::renewBuffers() {
    renewedAt_ = frame_;
    starvedFrames_ = 0;
    // The size readers negotiated stays first, so renewing the buffers changes no reader's size;
    // the preferred order comes back once they have left.
    const int negotiated = formatIndexOf(negotiated_);
    offerFormats(negotiated >= 0 ? negotiated : preferred_);
    if (negotiated >= 0 && negotiated != preferred_)
        formatsStale_ = true;
    renewals_.note();
}

} // namespace hostvrn::camera
