/*
 * Test doubles for the camera device's injected services. Each records what the device asked of
 * it, and a test steers the answers through its public fields. FakeTimers keeps the started
 * callback in fire, and FakeSinkFeed queues pull completions for a test to answer oldest first.
 * RecordingPublisher snapshots each sent frame. FakeCredentials and FakeVerifier supply producer
 * identity, with a switch for each failing step. solidFrame builds a one-colour shared frame.
 */
#pragma once

#include "CameraDevice.h"

#include <deque>
#include <string>
#include <vector>

namespace hostvrn::camera::testing {

struct FakeClock : Clock {
    // Time moves only when a test writes this field; now() never advances on its own.
    double time = 1000.0;
    double now() override { return time; }
};

struct FakeTimers : TimerFactory {
    struct Timer : RepeatingTimer {
        FakeTimers *owner;
        explicit Timer(FakeTimers *o) : owner(o) {}
        // Destroying the handle clears fire, so a stopped timer cannot be fired and tick reports
        // that no timer runs.
        ~Timer() override { owner->fire = nullptr; }
    };
    // Holds only the most recently started callback; a second start replaces the first.
    std::function<void()> fire;
    double period = 0;
    int started = 0;
    // Records the period, takes the callback and counts the start; dropping the returned handle is
    // what clears fire.
    std::unique_ptr<RepeatingTimer> startRepeating(double p, std::function<void()> f) override {
        period = p;
        fire = std::move(f);
        ++started;
        return std::make_unique<Timer>(this);
    }
};

struct FakeSinkFeed : SinkFeed {
    std::deque<std::function<void(SinkCompletion)>> pending;
    std::vector<std::uint64_t> requestsFrom;
    std::vector<std::pair<std::uint64_t, std::int64_t>> notices;
    void requestNextSample(const CameraClient &client,
                           std::function<void(SinkCompletion)> completion) override {
        requestsFrom.push_back(client.id);
        pending.push_back(std::move(completion));
    }
    void scheduledOutputChanged(std::uint64_t sequence, std::int64_t hostTimeNs) override {
        notices.emplace_back(sequence, hostTimeNs);
    }
    // Answers the oldest outstanding request.
    void complete(SinkCompletion completion) {
        // pending must hold a request; front() on an empty deque is undefined behaviour.
        auto next = std::move(pending.front());
        pending.pop_front();
        // The completion is taken off the queue before it runs, so a pull made from inside it is
        // queued behind, not answered here.
        next(std::move(completion));
    }
};

struct SentFrame {
    int width;
    int height;
    std::int64_t ptsNs;
    std::int64_t durationNs;
    // Compared against a delivered frame's pointer to show the publisher received that very
    // buffer, not a copy.
    const PixelFrame *address;
    std::uint32_t centre;
    std::uint32_t corner;
};

struct RecordingPublisher : FramePublisher {
    std::vector<SentFrame> sent;
    void send(const PixelFrame &f, std::int64_t pts, std::int64_t duration) override {
        // Only the centre and top-left pixels are sampled, enough to tell scaled content from its
        // black bars.
        sent.push_back({f.width, f.height, pts, duration, &f, f.pixel(f.width / 2, f.height / 2),
                        f.pixel(0, 0)});
    }
};

struct FakeCredentials : ProducerCredentialSource {
    // The default team and info pass every check; a test clears or changes them to make a step
    // fail.
    std::optional<std::string> team = std::string("ABCDE12345");
    std::optional<std::string> info = std::string("executable=/usr/bin/hostvrn\n");
    std::optional<std::string> teamIdentifier() override { return team; }
    std::optional<std::string> producerInfo() override { return info; }
};

struct FakeVerifier : ProducerVerifier {
    struct Code : ProducerCode {};
    int lookupStatus = 0;
    bool yieldsCode = true;
    bool requirementCreated = true;
    int validateStatus = 0;
    std::vector<std::string> calls;
    // Each call is logged with the client id. A code is returned whenever yieldsCode is set,
    // whatever the status.
    Lookup lookup(const CameraClient &client, const std::string &) override {
        calls.push_back("lookup:" + std::to_string(client.id));
        Lookup result;
        result.status = lookupStatus;
        if (yieldsCode)
            result.code = std::make_unique<Code>();
        return result;
    }
    std::optional<ProducerRequirement> makeRequirement(const std::string &team,
                                                       const std::string &) override {
        // The call is recorded before the switch is read, so a failed requirement still shows in
        // calls.
        calls.push_back("requirement:" + team);
        if (!requirementCreated)
            return std::nullopt;
        return ProducerRequirement{team, "com.varnow.host", {}};
    }
    int validate(const ProducerCode &, const ProducerRequirement &) override {
        calls.push_back("validate");
        return validateStatus;
    }
};

struct RecordingLog : ProducerLog {
    std::vector<std::string> lines;
    void error(std::string_view line) override { lines.emplace_back(line); }
};

// Returns a shared pointer, so a test can compare the published address against the frame it
// delivered.
inline FrameRef solidFrame(int w, int h, std::uint32_t argb) {
    auto f = std::make_shared<PixelFrame>(w, h);
    f->fill(argb);
    return f;
}

} // namespace hostvrn::camera::testing
