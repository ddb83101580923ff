/*
 * Turns SIGTERM and SIGINT into a Qt signal on the object's thread. The constructor makes a
 * nonblocking socket pair and publishes its write end in a file-scope variable for the static
 * handler. It then installs the handler and saves the earlier dispositions. The handler writes
 * each signal number as one byte, and a QSocketNotifier on the read end calls readPending, which
 * drains the bytes and emits received for each. The destructor puts the saved handlers back before
 * it clears the write end and closes both ends.
 */
#include "TerminationSignals.h"

#include <QSocketNotifier>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The handler reads the write end from here because it is static; -1 means no object listens, and
// then the handler writes nothing.
volatile sig_atomic_t writeEnd = -1;

} // namespace

TerminationSignals::TerminationSignals(QObject *parent) : QObject(parent) {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, m_pipe) != 0) {
        qWarning("Cannot watch for SIGTERM and SIGINT: %s", strerror(errno));
        m_pipe[0] = m_pipe[1] = -1;
        return;
    }
    writeEnd = m_pipe[1];
    m_notifier = new QSocketNotifier(m_pipe[0], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &TerminationSignals::readPending);

    struct sigaction action {};
    action.sa_handler = &TerminationSignals::handle;
    sigemptyset(&action.sa_mask);
    // SA_RESTART lets a system call interrupted by one of these signals resume instead of failing
    // with EINTR.
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, &m_previousTerm);
    ::sigaction(SIGINT, &action, &m_previousInt);
    m_installed = true;
}

TerminationSignals::~TerminationSignals() {
    if (m_installed) {
        ::sigaction(SIGTERM, &m_previousTerm, nullptr);
        ::sigaction(SIGINT, &m_previousInt, nullptr);
    }
    writeEnd = -1;
    for (int end : m_pipe)
        if (end >= 0)
            ::close(end);
}

// Runs inside the signal: only async-signal-safe calls.
void TerminationSignals::handle(int signalNumber) {
    // Saved and put back because write may change errno under whatever code the signal
    // interrupted.
    const int savedErrno = errno;
    const int end = writeEnd;
    if (end >= 0) {
        // One byte per signal: SIGTERM and SIGINT fit, and readPending turns each byte back into
        // one emission.
        const unsigned char number = static_cast<unsigned char>(signalNumber);
        const ssize_t written = ::write(end, &number, 1);
        (void)written; // a full pipe already holds an end to act on
    }
    errno = savedErrno;
}

void TerminationSignals::readPending() {
    unsigned char numbers[16];
    for (;;) {
        const ssize_t count = ::read(m_pipe[0], numbers, sizeof numbers);
        // The socket is nonblocking, so an emptied pipe gives -1 (EAGAIN) instead of blocking the
        // main thread, and the drain ends; 0 means the other end is closed.
        if (count <= 0)
            return;
        for (ssize_t i = 0; i < count; ++i)
            emit received(numbers[i]);
    }
}
