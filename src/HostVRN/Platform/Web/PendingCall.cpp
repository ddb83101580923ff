/*
 * Holds a page answer in shared state that resolve() or fail() settles once. result() starts a
 * coroutine that returns at once when the answer is settled, or else stores its handle so it can
 * be resumed through the event loop.
 */
#include "Platform/Web/PendingCall.h"

#include <QCoreApplication>
#include <QMetaObject>

PendingCall::PendingCall() : m_state(std::make_shared<State>()) {}

void PendingCall::resolve(QJsonValue value) {
    if (m_state->settled)
        return;
    m_state->value = std::move(value);
    settle();
}

void PendingCall::fail(QString message) {
    if (m_state->settled)
        return;
    m_state->error = std::move(message);
    settle();
}

void PendingCall::settle() {
    m_state->settled = true;
    // Taken out so that the waiter is resumed at most once.
    const std::coroutine_handle<> waiter = std::exchange(m_state->waiter, {});
    if (!waiter)
        return;
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [waiter] { waiter.resume(); }, Qt::QueuedConnection);
}

QJsonValue PendingCall::Awaiter::await_resume() const {
    // A failure reaches the awaiting coroutine as a thrown WebPageError.
    if (state->error)
        throw WebPageError(*state->error);
    return state->value;
}

QCoro::Task<QJsonValue> PendingCall::wait(std::shared_ptr<State> state) {
    // A named awaiter: GCC 12 destroys some temporaries of a co_await expression twice.
    Awaiter awaiter{std::move(state)};
    QJsonValue value = co_await awaiter;
    co_return value;
}
