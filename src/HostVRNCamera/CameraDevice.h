#pragma once

#include "CameraServices.h"
#include "CameraStream.h"
#include "FrameScaler.h"

#include <array>
#include <memory>
#include <optional>

namespace hostvrn::camera {

// The virtual camera: who may feed it, which streams run, and the republishing every 1/30 s.
// Everything runs on the one service loop; nothing here is thread-safe.
class CameraDevice {
public:
    struct Services {
        Clock &clock;
        TimerFactory &timers;
        SinkFeed &sinkFeed;
        FramePublisher &publisher;
        ProducerCredentialSource &credentials;
        ProducerVerifier &verifier;
        ProducerLog &log;
    };

    explicit CameraDevice(Services services);
    ~CameraDevice();
    CameraDevice(const CameraDevice &) = delete;
    CameraDevice &operator=(const CameraDevice &) = delete;

    CameraStream &source() { return source_; }
    CameraStream &sink() { return sink_; }

    bool authorize(const CameraClient &client, bool sink);
    void start(bool sink);
    void stop(bool sink);
    void disconnect(const CameraClient &client);

    // Observable state, for the service and its tests.
    bool timerRunning() const { return timer_ != nullptr; }
    int sourceCount() const { return sourceCount_; }
    bool sinkRunning() const { return sinkRunning_; }
    std::optional<std::uint64_t> sinkClientId() const;
    bool consuming() const { return consuming_; }
    const FrameRef &latest() const { return latest_; }
    double lastSentTime() const { return lastSentTime_; }

    static bool isValidTeamIdentifier(const std::string &value);

private:
    void tick();
    void publish(double now);
    void handleCompletion(std::uint64_t generation, SinkCompletion completion);

    Services services_;
    std::shared_ptr<CameraDevice *> self_; // lets timers and completions outlive the device safely
    CameraStream source_{false};
    CameraStream sink_{true};
    std::unique_ptr<RepeatingTimer> timer_;
    int sourceCount_ = 0;
    bool sinkRunning_ = false;
    std::optional<CameraClient> sinkClient_;
    bool consuming_ = false;
    std::uint64_t generation_ = 1;
    FrameRef latest_;
    double presentationTime_ = 0;
    double latestTime_;
    double lastSentTime_ = 0;
    std::array<std::unique_ptr<FramePool>, kFormats.size()> pools_;
    FrameScaler scaler_;
};

} // namespace hostvrn::camera
