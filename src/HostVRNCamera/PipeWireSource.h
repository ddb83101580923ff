#pragma once

#include "CameraDevice.h"
#include "FrameFormats.h"
#include "ServiceLoop.h"

#include <optional>
#include <string>

struct pw_context;
struct pw_core;
struct pw_stream;

namespace hostvrn::camera {

// The source stream as other programs see it: a PipeWire Video/Source node, 1024×768 or
// 1280×720 at exactly 30 frames per second, in BGRA or, converted for the reader, NV12, I420
// or YUY2. It counts as one running source stream while a
// reader streams from it, and its active format follows what the reader negotiated.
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
    void updateFormats();
    void offerFormats(int preferred);
    void noteNoFreeBuffer();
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
    int buffers_ = 0;                    // buffers of the current negotiation
    std::optional<double> starvedSince_; // since when no buffer was free
    std::uint64_t renewals_ = 0;
    std::optional<double> lastRenewalReport_;
    static constexpr double kStarvedSeconds = 1.0;
    static constexpr double kRenewalReportSeconds = 60.0;
};

} // namespace hostvrn::camera
