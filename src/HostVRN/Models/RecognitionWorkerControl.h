#pragma once

#include "Models/MainThreadTimers.h"

#include <coroutine>
#include <memory>
#include <stop_token>
#include <utility>

// Cancellation of one recognition worker. A cancel also wakes the worker from its pause
// between passes, so the coroutine ends instead of waiting forever for a timer that is
// gone. Main thread only.
class RecognitionWorkerControl {
public:
    explicit RecognitionWorkerControl(MainThreadTimers &timers) : m_timers(timers) {}
    RecognitionWorkerControl(const RecognitionWorkerControl &) = delete;
    RecognitionWorkerControl &operator=(const RecognitionWorkerControl &) = delete;

    bool cancelled() const { return m_stop.stop_requested(); }
    // The worker sleeps in its pause between passes.
    bool pausing() const { return bool(m_sleeper); }
    std::stop_token token() const { return m_stop.get_token(); }
    // May resume the sleeping worker before it returns.
    void cancel() {
        m_stop.request_stop();
        wake();
    }

    // co_await pause(seconds): resumes after the seconds, or at once on cancel.
    auto pause(double seconds) {
        struct Pause {
            RecognitionWorkerControl &control;
            double seconds;
            bool await_ready() const noexcept { return control.cancelled(); }
            void await_suspend(std::coroutine_handle<> sleeper) {
                control.m_sleeper = sleeper;
                control.m_timer = control.m_timers.after(seconds, [c = &control] { c->wake(); });
            }
            void await_resume() const noexcept {}
        };
        return Pause{*this, seconds};
    }

private:
    void wake() {
        m_timer.reset();
        if (auto sleeper = std::exchange(m_sleeper, {}))
            sleeper.resume();
    }

    MainThreadTimers &m_timers;
    std::stop_source m_stop;
    std::unique_ptr<TimerHandle> m_timer;
    std::coroutine_handle<> m_sleeper;
};
