/*
 * Provides the models' cancellable main-thread timers in two forms: a Qt one where each pending
 * timer is a single-shot QTimer owned by its handle, and a fake one where pending timers sit in an
 * ordered map and run only when a test advances the fake host clock. The fake map is keyed by (due
 * time, creation sequence), so timers due at the same moment fire in the order they were started.
 * A handle cancels its timer by being destroyed: the Qt handle stops and disconnects its QTimer,
 * and the fake handle erases its key from the map.
 */
#include "Models/MainThreadTimers.h"

#include "Platform/Clock/HostClock.h"

#include <QTimer>
#include <algorithm>
#include <cmath>
#include <limits>

namespace {

class QtTimerHandle final : public TimerHandle {
public:
    QtTimerHandle(double seconds, std::function<void()> action) : m_timer(new QTimer) {
        m_timer->setSingleShot(true);
        m_timer->setTimerType(Qt::PreciseTimer);
        QObject::connect(m_timer, &QTimer::timeout, [action = std::move(action)] { action(); });
        // Negative seconds count as 0, and milliseconds round up, so the timer never fires early:
        // 0.0501 s gives 50.1 ms and starts as 51 ms. Values beyond the int range are capped at
        // its maximum.
        const double ms = std::ceil(std::max(seconds, 0.0) * 1000.0);
        m_timer->start(static_cast<int>(std::min(ms, double(std::numeric_limits<int>::max()))));
    }
    // A handle may be dropped from inside its own action (a timer that re-arms itself),
    // so the timer goes later, from the event loop.
    ~QtTimerHandle() override {
        QObject::disconnect(m_timer, nullptr, nullptr, nullptr);
        m_timer->stop();
        m_timer->deleteLater();
    }

private:
    QTimer *m_timer;
};

class QtMainThreadTimers final : public MainThreadTimers {
public:
    std::unique_ptr<TimerHandle> after(double seconds, std::function<void()> action) override {
        return std::make_unique<QtTimerHandle>(seconds, std::move(action));
    }
};

} // namespace

// Created on first use and shared by every caller for the rest of the process.
MainThreadTimers &MainThreadTimers::qt() {
    static QtMainThreadTimers timers;
    return timers;
}

class FakeMainThreadTimers::Handle final : public TimerHandle {
public:
    Handle(FakeMainThreadTimers &owner, std::pair<double, quint64> key)
        : m_owner(owner), m_key(key) {}
    ~Handle() override { m_owner.m_timers.erase(m_key); }

private:
    FakeMainThreadTimers &m_owner;
    std::pair<double, quint64> m_key;
};

std::unique_ptr<TimerHandle> FakeMainThreadTimers::after(double seconds,
                                                         std::function<void()> action) {
    // The sequence number keeps keys unique, so two timers due at the same time both stay queued
    // instead of one replacing the other.
    const std::pair<double, quint64> key{m_clock.now() + std::max(seconds, 0.0), m_sequence++};
    m_timers.emplace(key, std::move(action));
    return std::make_unique<Handle>(*this, key);
}

void FakeMainThreadTimers::advanceTo(double time) {
    // The loop rereads the earliest entry on each pass, so a timer that an action starts and that
    // is already due runs in the same call.
    while (!m_timers.empty() && m_timers.begin()->first.first <= time) {
        auto first = m_timers.begin();
        // The clock only moves forward: a timer that came due in the past runs with the clock left
        // where it is.
        m_clock.set(std::max(m_clock.now(), first->first.first));
        // Fired timers leave the queue; their handle's later erase finds nothing.
        const std::function<void()> action = std::move(first->second);
        m_timers.erase(first);
        action();
    }
    // Even with no timer due, the clock ends at the requested time, unless it is already later.
    m_clock.set(std::max(m_clock.now(), time));
}

void FakeMainThreadTimers::advanceBy(double seconds) {
    advanceTo(m_clock.now() + seconds);
}

double FakeMainThreadTimers::nextDue() const {
    return m_timers.empty() ? std::numeric_limits<double>::infinity()
                            : m_timers.begin()->first.first;
}
