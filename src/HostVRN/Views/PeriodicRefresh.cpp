/*
 * Calls a view's tick once per period while the view is shown. A Show event ticks at once and
 * starts the chain, each timed tick schedules the next only while the view is still visible, and a
 * Hide drops the pending handle.
 */
#include "PeriodicRefresh.h"

#include <QEvent>
#include <QWidget>

PeriodicRefresh::PeriodicRefresh(QWidget *view, double period, std::function<void()> tick,
                                 MainThreadTimers &timers)
    : QObject(view), m_view(view), m_period(period), m_tick(std::move(tick)), m_timers(timers) {
    view->installEventFilter(this);
    if (view->isVisible())
        schedule();
}

void PeriodicRefresh::setPeriod(double seconds) {
    if (seconds == m_period)
        return;
    m_period = seconds;
    if (m_pending)
        schedule();
}

bool PeriodicRefresh::eventFilter(QObject *watched, QEvent *event) {
    if (watched == m_view) {
        if (event->type() == QEvent::Show) {
            m_tick();
            schedule();
        } else if (event->type() == QEvent::Hide) {
            m_pending.reset();
        }
    }
    return QObject::eventFilter(watched, event);
}

void PeriodicRefresh::schedule() {
    // The handle is cleared before the tick runs, so running() reads false inside it.
    m_pending = m_timers.after(m_period, [this] {
        m_pending.reset();
        m_tick();
        if (m_view->isVisible())
            schedule();
    });
}
