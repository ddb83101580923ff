#pragma once

#include "Models/MainThreadTimers.h"

#include <QObject>
#include <functional>
#include <memory>

class QWidget;

// Runs a view's rebuild at a fixed period while the view is shown, on the models' timers
// (so tests step it with the fake host clock).
class PeriodicRefresh : public QObject {
public:
    PeriodicRefresh(QWidget *view, double period, std::function<void()> tick,
                    MainThreadTimers &timers);

    void setPeriod(double seconds);
    double period() const { return m_period; }
    bool running() const { return bool(m_pending); }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void schedule();

    QWidget *m_view;
    double m_period;
    std::function<void()> m_tick;
    MainThreadTimers &m_timers;
    std::unique_ptr<TimerHandle> m_pending;
};
