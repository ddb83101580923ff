/*
 * Wraps a PipeWire main loop. Timers, signal handlers and posted work all become sources on that
 * one loop, so their callbacks run only inside run. post appends to a deque and signals an event
 * source, and onPosted drains the queue. The destructor removes the event source before destroying
 * the loop that owns it.
 */
#include "ServiceLoop.h"

#include <csignal>
#include <ctime>
#include <pipewire/pipewire.h>

namespace hostvrn::camera {

namespace {

class LoopTimer : public RepeatingTimer {
public:
    LoopTimer(pw_loop *loop, double period, std::function<void()> fire)
        : loop_(loop), fire_(std::move(fire)) {
        source_ = pw_loop_add_timer(loop_, &LoopTimer::onTimer, this);
        const auto ns = std::int64_t(period * 1e9);
        timespec first{0, 1}; // at once
        timespec interval{time_t(ns / 1'000'000'000), long(ns % 1'000'000'000)};
        // false makes both times relative to now rather than absolute.
        pw_loop_update_timer(loop_, source_, &first, &interval, false);
    }
    // Removing the source stops the loop from calling onTimer with a pointer to this destroyed
    // object.
    ~LoopTimer() override { pw_loop_destroy_source(loop_, source_); }

private:
    static void onTimer(void *data, std::uint64_t) { static_cast<LoopTimer *>(data)->fire_(); }
    pw_loop *loop_;
    spa_source *source_ = nullptr;
    std::function<void()> fire_;
};

// Shared by SIGINT and SIGTERM. Quitting makes run return on the loop thread.
void onSignal(void *data, int) {
    pw_main_loop_quit(static_cast<pw_main_loop *>(data));
}

} // namespace

ServiceLoop::ServiceLoop() {
    pw_init(nullptr, nullptr);
    mainLoop_ = pw_main_loop_new(nullptr);
    postedEvent_ = pw_loop_add_event(loop(), &ServiceLoop::onPosted, this);
}

ServiceLoop::~ServiceLoop() {
    pw_loop_destroy_source(loop(), postedEvent_);
    pw_main_loop_destroy(mainLoop_);
}

pw_loop *ServiceLoop::loop() const {
    return pw_main_loop_get_loop(mainLoop_);
}

void ServiceLoop::run() {
    pw_main_loop_run(mainLoop_);
}

void ServiceLoop::quit() {
    pw_main_loop_quit(mainLoop_);
}

void ServiceLoop::quitOnSignals() {
    pw_loop_add_signal(loop(), SIGINT, onSignal, mainLoop_);
    pw_loop_add_signal(loop(), SIGTERM, onSignal, mainLoop_);
}

double ServiceLoop::now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // For example, 5 s and 250,000,000 ns give 5.25.
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

std::unique_ptr<RepeatingTimer> ServiceLoop::startRepeating(double period,
                                                            std::function<void()> fire) {
    return std::make_unique<LoopTimer>(loop(), period, std::move(fire));
}

void ServiceLoop::post(std::function<void()> work) {
    posted_.push_back(std::move(work));
    // Several posts before the loop's next turn may be handled by a single onPosted call, which
    // runs all of them. The count argument is therefore ignored.
    pw_loop_signal_event(loop(), postedEvent_);
}

void ServiceLoop::onPosted(void *data, std::uint64_t) {
    auto *self = static_cast<ServiceLoop *>(data);
    // Work posted while running waits for the next turn.
    std::deque<std::function<void()>> batch;
    // Swapping first means work that posts more work appends to the emptied posted_ and raises a
    // new event, instead of growing the list being iterated.
    batch.swap(self->posted_);
    for (auto &work : batch)
        work();
}

} // namespace hostvrn::camera
