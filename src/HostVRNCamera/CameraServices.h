#pragma once

#include "PixelFrame.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hostvrn::camera {

// A connected program that may start streams. `id` is unique for the life of the service.
struct CameraClient {
    std::uint64_t id = 0;
    int pid = 0;
    unsigned uid = 0;
    int pidfd = -1;     // pins the process while it is checked; owned by the connection
    int pidfdError = 0; // -errno when no pidfd could be had
    // The program the process ran when it connected, read before anything it sent was taken.
    std::uint64_t connectDevice = 0;
    std::uint64_t connectInode = 0;
    // Non-zero once the connection may never feed: why (-errno, or a producer status).
    int connectStatus = 0;
    // What the peer's Hello described it with: descriptors it opened on its own /proc/self
    // maps, auxv and smaps (-1: none). A peer that is not dumpable can be read no other way.
    // Owned by the connection.
    int selfMaps = -1, selfAuxv = -1, selfSmaps = -1;
};

// Host-clock seconds (CLOCK_MONOTONIC in the service).
class Clock {
public:
    virtual ~Clock() = default;
    virtual double now() = 0;
};

class RepeatingTimer {
public:
    virtual ~RepeatingTimer() = default; // destroying the timer cancels it
};

class TimerFactory {
public:
    virtual ~TimerFactory() = default;
    // Fires at once, then every `period` seconds, on the service loop.
    virtual std::unique_ptr<RepeatingTimer> startRepeating(double period,
                                                           std::function<void()> fire) = 0;
};

struct SinkSample {
    FrameRef image;
    std::uint32_t pixelFormat = 0;
    double presentationTime = 0; // host-clock seconds as the feeder stamped it
};

struct SinkCompletion {
    std::optional<SinkSample> sample;
    std::uint64_t sequenceNumber = 0;
    int error = 0;
};

// The feeding side of the sink stream.
class SinkFeed {
public:
    virtual ~SinkFeed() = default;
    // Answers later, on the service loop, never from inside this call.
    virtual void requestNextSample(const CameraClient &client,
                                   std::function<void(SinkCompletion)> completion) = 0;
    virtual void scheduledOutputChanged(std::uint64_t sequenceNumber, std::int64_t hostTimeNs) = 0;
};

// The reading side of the source stream: where republished frames go.
class FramePublisher {
public:
    virtual ~FramePublisher() = default;
    virtual void send(const PixelFrame &frame, std::int64_t presentationTimeNs,
                      std::int64_t durationNs) = 0;
};

class ProducerLog {
public:
    virtual ~ProducerLog() = default;
    virtual void error(std::string_view line) = 0;
};

// The service's own installed inputs.
class ProducerCredentialSource {
public:
    virtual ~ProducerCredentialSource() = default;
    virtual std::optional<std::string> teamIdentifier() = 0;
    // The producer description, raw.
    virtual std::optional<std::string> producerInfo() = 0;
};

// What was found about a running client; opaque to the device.
class ProducerCode {
public:
    virtual ~ProducerCode() = default;
};

struct ProducerRequirement {
    std::string teamIdentifier;
    std::string identifier;
    std::vector<std::uint8_t> publicKey;
};

class ProducerVerifier {
public:
    virtual ~ProducerVerifier() = default;
    struct Lookup {
        int status = 0;
        std::unique_ptr<ProducerCode> code;
    };
    virtual Lookup lookup(const CameraClient &client, const std::string &producerInfo) = 0;
    virtual std::optional<ProducerRequirement> makeRequirement(const std::string &teamIdentifier,
                                                               const std::string &producerInfo) = 0;
    virtual int validate(const ProducerCode &code, const ProducerRequirement &requirement) = 0;
};

} // namespace hostvrn::camera
