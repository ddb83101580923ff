#pragma once

#include <QObject>
#include <csignal>

class QSocketNotifier;

// SIGTERM and SIGINT (a logout that ends the application, a service manager, Ctrl+C)
// arrive on the main thread as `received`, so the application ends the way Quit ends it
// rather than dropping what is on air. The handler only writes the number to a pipe this
// object reads. One instance at a time; the earlier handlers come back when it goes. Main
// thread only.
class TerminationSignals : public QObject {
    Q_OBJECT
public:
    explicit TerminationSignals(QObject *parent = nullptr);
    ~TerminationSignals() override;

    TerminationSignals(const TerminationSignals &) = delete;
    TerminationSignals &operator=(const TerminationSignals &) = delete;

signals:
    void received(int signalNumber);

private:
    static void handle(int signalNumber);
    void readPending();

    int m_pipe[2] = {-1, -1}; // [0] read here, [1] written by the handler
    QSocketNotifier *m_notifier = nullptr;
    struct sigaction m_previousTerm {};
    struct sigaction m_previousInt {};
    bool m_installed = false;
};
