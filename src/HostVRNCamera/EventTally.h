#pragma once

#include "CameraServices.h"

#include <cstdint>
#include <functional>
#include <memory>

namespace hostvrn::camera {

// Counts something the log should tell of however often it happens, without a line each
// time: the first time after a quiet period is said at once, the others as one count when the
// period ends. Runs on the service loop.
class EventTally {
public:
    // `count`: how many times since the last line; `first`: the first after a quiet period.
    using Say = std::function<void(std::uint64_t count, bool first)>;

    EventTally(TimerFactory &timers, double periodSeconds, Say say);

    void note();

private:
    void endPeriod();

    Say say_;
    std::uint64_t unsaid_ = 0;
    bool happened_ = false; // within the current period
    bool quiet_ = true;     // nothing happened in the period before
    std::unique_ptr<RepeatingTimer> timer_;
};

} // namespace hostvrn::camera
