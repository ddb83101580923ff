/*
 * Moves frames from one authorized producer (the sink) to any number of readers (sources) at a
 * fixed 30 frames per second. The first start() creates a repeating timer, and it is dropped once
 * the sink has stopped and no readers are left. Each tick asks for the producer's next sample if
 * no request is outstanding, then publishes a frame to the readers. Timer and completion callbacks
 * hold a weak pointer to self_, the cell that points back at this device and is nulled on
 * destruction. generation_ lets late completions from an ended sink run be ignored.
 */
#include "CameraDevice.h"

#include <cmath>
#include <cstdio>
#include <limits>

namespace hostvrn::camera {

namespace {
// Rounds to the nearest nanosecond: 1/30 s gives 33333333.
std::int64_t toNanoseconds(double seconds) {
    return std::int64_t(std::llround(seconds * double(kNanosecondsPerSecond)));
}

std::string formatLogLine(const char *what, int status, int pid) {
    char line[160];
    std::snprintf(line, sizeof line, "%s: status=%d pid=%d", what, status, pid);
    return line;
}
} // namespace

// latestTime_ starts at minus infinity, so the first frame's age is infinite and no stored frame
// is reused. One pool is created per entry of kFormats.
CameraDevice::CameraDevice(Services services)
    : services_(services), self_(std::make_shared<CameraDevice *>(this)),
      latestTime_(-std::numeric_limits<double>::infinity()) {
    for (std::size_t i = 0; i < kFormats.size(); ++i)
        pools_[i] = std::make_unique<FramePool>(kFormats[i].width, kFormats[i].height,
                                                kPoolAllocationThreshold);
}

// The cell is nulled before the timer goes, so a callback that already holds the shared pointer
// still sees null and does nothing.
CameraDevice::~CameraDevice() {
    *self_ = nullptr;
    timer_.reset();
}

std::optional<std::uint64_t> CameraDevice::sinkClientId() const {
    if (!sinkClient_)
        return std::nullopt;
    return sinkClient_->id;
}

// Exactly ten characters, each an uppercase ASCII letter or a digit; lowercase letters fail.
bool CameraDevice::isValidTeamIdentifier(const std::string &value) {
    if (value.size() != 10)
        return false;
    for (char c : value) {
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
            return false;
    }
    return true;
}

// Readers always pass. A sink passes only if no other client holds the sink and the client's code
// validates against a requirement built from the team identifier and producer info; the first
// success binds the sink to that client.
bool CameraDevice::authorize(const CameraClient &client, bool sink) {
    if (!sink)
        return true; // any program may read the camera
    if (sinkClient_ && sinkClient_->id != client.id)
        return false;

    auto team = services_.credentials.teamIdentifier();
    if (!team || !isValidTeamIdentifier(*team))
        return false;
    auto info = services_.credentials.producerInfo();
    if (!info)
        return false;

    auto found = services_.verifier.lookup(client, *info);
    if (found.status != 0 || !found.code) {
        services_.log.error(
            formatLogLine("Producer identity lookup failed", found.status, client.pid));
        return false;
    }
    auto requirement = services_.verifier.makeRequirement(*team, *info);
    if (!requirement)
        return false;
    const int status = services_.verifier.validate(*found.code, *requirement);
    if (status != 0) {
        services_.log.error(
            formatLogLine("Producer signature validation failed", status, client.pid));
        return false;
    }
    sinkClient_ = client;
    return true;
}

void CameraDevice::start(bool sink) {
    if (sink)
        sinkRunning_ = true;
    else
        ++sourceCount_;
    if (!timer_) {
        std::weak_ptr<CameraDevice *> weak = self_;
        timer_ = services_.timers.startRepeating(kTickPeriod, [weak] {
            if (auto self = weak.lock(); self && *self)
                (*self)->tick();
        });
    }
}

// Stopping the sink forgets its client and last frame. It bumps the generation so a pending
// completion is discarded, and it clears consuming_ so the next run can request again. The reader
// count never goes below zero.
void CameraDevice::stop(bool sink) {
    if (sink) {
        sinkRunning_ = false;
        sinkClient_.reset();
        latest_.reset();
        ++generation_;
        consuming_ = false;
    } else {
        sourceCount_ = std::max(sourceCount_ - 1, 0);
    }
    if (!sinkRunning_ && sourceCount_ == 0)
        timer_.reset();
}

void CameraDevice::disconnect(const CameraClient &client) {
    if (sinkClient_ && sinkClient_->id == client.id)
        stop(true);
}

void CameraDevice::tick() {
    const double now = services_.clock.now();
    // consuming_ keeps at most one sample request outstanding.
    if (sinkRunning_ && !consuming_ && sinkClient_) {
        consuming_ = true;
        const std::uint64_t generation = generation_;
        std::weak_ptr<CameraDevice *> weak = self_;
        services_.sinkFeed.requestNextSample(
            *sinkClient_, [weak, generation](SinkCompletion completion) {
                auto self = weak.lock();
                if (self && *self)
                    (*self)->handleCompletion(generation, std::move(completion));
            });
    }
    if (sourceCount_ >= 1)
        publish(now);
}

// Worked cases by the stored frame's age: 0.1 s reuses it with the producer's time stamp; 0.5 s
// reuses it stamped with now; 1.5 s passes null to the scaler.
void CameraDevice::publish(double now) {
    const int index = source_.formatIndex();
    const FrameSize size = kFormats[std::size_t(index)];
    const double age = now - latestTime_;
    const FrameRef candidate = (latest_ && age <= kFrameReuse) ? latest_ : nullptr;
    const double stamp = (candidate && age <= kFrameOwnStamp) ? presentationTime_ : now;
    // Time stamps only increase; a frame that would not be sent is not drawn either.
    if (!(stamp > lastSentTime_))
        return;

    // A stored frame already at the readers' size is sent as is; any other frame is scaled into a
    // buffer from the pool.
    if (candidate && candidate->width == size.width && candidate->height == size.height) {
        lastSentTime_ = stamp;
        services_.publisher.send(*candidate, toNanoseconds(stamp),
                                 kNanosecondsPerSecond / kFramesPerSecond);
        return;
    }
    auto buffer = pools_[std::size_t(index)]->acquire();
    // An empty pool skips this frame without advancing lastSentTime_.
    if (!buffer)
        return;
    scaler_.render(candidate.get(), *buffer);
    lastSentTime_ = stamp;
    services_.publisher.send(*buffer, toNanoseconds(stamp),
                             kNanosecondsPerSecond / kFramesPerSecond);
}

void CameraDevice::handleCompletion(std::uint64_t generation, SinkCompletion completion) {
    if (generation != generation_)
        return; // from a sink run that has ended
    consuming_ = false;
    if (completion.error != 0 || !completion.sample || !completion.sample->image)
        return;
    const SinkSample &sample = *completion.sample;
    const FrameSize size{sample.image->width, sample.image->height};
    // Only the sizes in kFormats, in BGRA, are kept.
    if (formatIndexOf(size) < 0 || sample.pixelFormat != kPixelFormatBGRA)
        return;
    const double now = services_.clock.now();
    const double pts = sample.presentationTime;
    // Keeps samples stamped up to 0.1 s ahead of now and less than 0.3 s behind it. With now at
    // 10, a stamp of 9.8 is kept and 9.6 is not.
    if (std::isfinite(pts) && pts <= now + kAcceptAhead && now - pts < kAcceptBehind) {
        latest_ = sample.image;
        latestTime_ = now;
        presentationTime_ = pts;
    }
    // Reported for every sample of a valid size and format, including those outside the time
    // window.
    services_.sinkFeed.scheduledOutputChanged(completion.sequenceNumber, toNanoseconds(now));
}

} // namespace hostvrn::camera
