#pragma once

#include "CameraServices.h"

#include <deque>
#include <functional>

struct pw_main_loop;
struct pw_loop;
struct spa_source;

namespace hostvrn::camera {

// The service's one loop: PipeWire stream callbacks, the feed socket, the 1/30 s timer and
// deferred work all run on it, so the device needs no lock.
class ServiceLoop : public TimerFactory, public Clock {
public:
    ServiceLoop();
    ~ServiceLoop() override;
    ServiceLoop(const ServiceLoop &) = delete;
    ServiceLoop &operator=(const ServiceLoop &) = delete;

    pw_loop *loop() const;
    pw_main_loop *mainLoop() const { return mainLoop_; }
    void run();
    void quit();
    // Quits on SIGINT and SIGTERM.
    void quitOnSignals();

    double now() override; // CLOCK_MONOTONIC seconds
    std::unique_ptr<RepeatingTimer> startRepeating(double period,
                                                   std::function<void()> fire) override;
    // Runs `work` on a later turn of the loop.
    void post(std::function<void()> work);

private:
    static void onPosted(void *data, std::uint64_t count);

    pw_main_loop *mainLoop_ = nullptr;
    spa_source *postedEvent_ = nullptr;
    std::deque<std::function<void()>> posted_;
};

} // namespace hostvrn::camera
