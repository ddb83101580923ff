#pragma once

#include "Platform/Web/WebPage.h"

#include <coroutine>
#include <memory>

// One page answer to wait for: settled once, from the main thread; the waiting coroutine
// resumes from the event loop, never inside the code that settles it.
class PendingCall {
public:
    PendingCall();

    void resolve(QJsonValue value);
    void fail(QString message);
    bool settled() const { return m_state->settled; }
    QCoro::Task<QJsonValue> result() const { return wait(m_state); }

private:
    struct State {
        bool settled = false;
        QJsonValue value;
        std::optional<QString> error;
        std::coroutine_handle<> waiter;
    };
    struct Awaiter {
        std::shared_ptr<State> state;
        bool await_ready() const noexcept { return state->settled; }
        void await_suspend(std::coroutine_handle<> handle) noexcept { state->waiter = handle; }
        QJsonValue await_resume() const;
    };
    void settle();
    static QCoro::Task<QJsonValue> wait(std::shared_ptr<State> state);

    std::shared_ptr<State> m_state;
};
