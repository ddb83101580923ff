#pragma once

#include "CameraDevice.h"
#include "EventTally.h"
#include "FrameFormats.h"
#include "ServiceLoop.h"

#include <optional>
#include <string>
#include <vector>

struct pw_context;
struct pw_core;
struct pw_stream;
struct pw_buffer;
struct spa_meta_busy;

namespace hostvrn::camera {

// The source stream as other programs see it: a PipeWire Video/Source node, 1024×768 or
// 1280×720 at exactly 30 frames per second, in BGRA or, converted for the reader, NV12, I420
// or YUY2. It counts as one running source stream while a
// reader streams from it, and its active format follows what the reader negotiated.
//
// All readers share the stream's buffers: one that keeps them (stalled, dead or on purpose)
// would leave none for the others. Once half the buffers have been kept past a few frames, or
// no buffer was free for a few frames in a row, every reader gets fresh buffers, so no
// reader takes the picture from the others for more than a few frames.
class PipeWireSource : public FramePublisher {
public:
    PipeWireSource(ServiceLoop &loop, std::string manufacturer);
    ~PipeWireSource() override;
    PipeWireSource(const PipeWireSource &) = delete;
    PipeWireSource &operator=(const PipeWireSource &) = delete;

    // Empty on success, else the reason.
    std::string connect(CameraDevice &device);
    // Before the device goes away: tearing the stream down then no longer reaches it.
    void detach() { device_ = nullptr; }
    // Offers `index` first to readers that negotiate from now on. The active format stays the
    // one the current reader negotiated.
    void preferFormat(int index);

    void send(const PixelFrame &frame, std::int64_t presentationTimeNs,
              std::int64_t durationNs) override;

    // Set when the PipeWire connection failed after start-up.
    const std::string &failure() const { return failure_; }

private:
    struct Listeners;
    // A buffer of the current negotiation, and whether readers still hold it.
    struct Buffer {
        pw_buffer *buffer = nullptr;
        const spa_meta_busy *busy = nullptr; // none when the link shares no busy count
        std::uint64_t sentAt = 0;            // the frame it last went out with
    };
    void updateFormats();
    void offerFormats(int preferred);
    void addBuffer(pw_buffer *buffer);
    void removeBuffer(pw_buffer *buffer);
    void fill(pw_buffer *b, const PixelFrame &frame, std::int64_t presentationTimeNs);
    int keptBuffers() const;
    bool renewalDue(bool gotBuffer);
    void renewBuffers();
    void onStateChanged(int state, const char *error);
    void onParamChanged(std::uint32_t id, const void *param);

    ServiceLoop &loop_;
    std::string manufacturer_;
    CameraDevice *device_ = nullptr;
    pw_context *context_ = nullptr;
    pw_core *core_ = nullptr;
    pw_stream *stream_ = nullptr;
    std::unique_ptr<Listeners> listeners_;
    bool streaming_ = false;
    int preferred_ = 0;
    bool formatsStale_ = false; // preferred_ changed while a reader streamed
    FrameSize negotiated_{};
    VideoFormat format_ = VideoFormat::BGRA;
    std::uint64_t sequence_ = 0;
    std::string failure_;
    std::vector<Buffer> buffers_;            // of the current negotiation
    std::uint64_t frame_ = 0;                // frames offered so far
    int starvedFrames_ = 0;                  // frames in a row without a free buffer
    std::optional<std::uint64_t> renewedAt_; // frame of a renewal whose buffers have not come
    EventTally renewals_;
};

} // namespace hostvrn::camera
