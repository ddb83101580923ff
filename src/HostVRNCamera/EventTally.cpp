/*
 * The constructor's timer calls endPeriod each period. note either reports at once after a quiet
 * period or adds to the count that endPeriod reports.
 */
#include "EventTally.h"

namespace hostvrn::camera {

EventTally::EventTally(TimerFactory &timers, double periodSeconds, Say say)
    : say_(std::move(say)), timer_(timers.startRepeating(periodSeconds, [this] { endPeriod(); })) {}

void EventTally::note() {
    happened_ = true;
    if (quiet_) {
        quiet_ = false;
        say_(1, true);
        return;
    }
    ++unsaid_;
}

void EventTally::endPeriod() {
    if (unsaid_ > 0)
        say_(unsaid_, false);
    unsaid_ = 0;
    quiet_ = !happened_;
    happened_ = false;
}

} // namespace hostvrn::camera
