#pragma once

#include <QObject>
#include <functional>
#include <map>
#include <memory>
#include <utility>

// One pending main-thread timer; destroying the handle cancels it.
class TimerHandle {
public:
    virtual ~TimerHandle() = default;
};

// The cancellable sleeps of the models (delay completion, alert, meter). The Qt one
// runs on the event loop; the fake one lets tests step the host clock through them.
class MainThreadTimers {
public:
    virtual ~MainThreadTimers() = default;
    // Runs action once after the given seconds (0 when negative) unless the handle
    // is destroyed first.
    virtual std::unique_ptr<TimerHandle> after(double seconds, std::function<void()> action) = 0;

    // The process-wide event-loop timers.
    static MainThreadTimers &qt();
};

class FakeHostClock;

// Timers due on a fake host clock: advanceTo() moves the clock forward and runs
// every timer that comes due, earliest first (also timers started by those).
class FakeMainThreadTimers final : public MainThreadTimers {
public:
    explicit FakeMainThreadTimers(FakeHostClock &clock) : m_clock(clock) {}
    std::unique_ptr<TimerHandle> after(double seconds, std::function<void()> action) override;

    void advanceTo(double time);
    void advanceBy(double seconds);
    int pending() const { return static_cast<int>(m_timers.size()); }
    // When the earliest pending timer is due; infinity when none is pending.
    double nextDue() const;

private:
    class Handle;

    FakeHostClock &m_clock;
    std::map<std::pair<double, quint64>, std::function<void()>> m_timers;
    quint64 m_sequence = 0;
};
