/*
 * Keeps one running copy per user by pairing a lock file with a local socket, both named after the
 * instance inside the given folder. claim() takes the lock without waiting and then listens; each
 * peer that sends the line "raise\n" gets "ok\n" back and fires raiseRequested. A later process
 * whose claim() failed calls requestRaise(), which connects, sends that line and waits for the
 * answer within one deadline.
 */
#include "SingleInstance.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QThread>

namespace {

const QByteArray raiseRequest = "raise\n";

} // namespace

QString SingleInstance::runtimeFolder() {
    return QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
}

SingleInstance::SingleInstance(const QString &name, const QString &folder, QObject *parent)
    : QObject(parent), m_socketPath(QDir(folder).filePath(name + QStringLiteral(".socket"))),
      m_lock(QDir(folder).filePath(name + QStringLiteral(".lock"))) {
    m_lock.setStaleLockTime(0); // stale only when its process is gone
}

SingleInstance::~SingleInstance() {
    if (m_server)
        m_server->close();
}

bool SingleInstance::claim() {
    // A zero timeout returns at once; false means the lock is held elsewhere and this process is
    // not the first.
    if (!m_lock.tryLock(0))
        return false;
    // The lock proves no other instance runs: a socket left behind is stale.
    QLocalServer::removeServer(m_socketPath);
    m_server = std::make_unique<QLocalServer>();
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    m_server->listen(m_socketPath);
    connect(m_server.get(), &QLocalServer::newConnection, this, [this] {
        // Drains every queued peer in one signal, since several may connect before the event loop
        // runs.
        while (QLocalSocket *peer = m_server->nextPendingConnection()) {
            connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
            connect(peer, &QLocalSocket::readyRead, this, [this, peer] {
                // Waits for a whole line; a partial request stays buffered until more bytes
                // arrive.
                if (!peer->canReadLine())
                    return;
                // Any other line gets no answer but is still disconnected below.
                if (peer->readLine(64) == raiseRequest) {
                    peer->write("ok\n");
                    // Flushed before the signal, so the waiting process receives its answer even
                    // while the window is being raised.
                    peer->flush();
                    emit raiseRequested();
                }
                peer->disconnectFromServer();
            });
        }
    });
    return true;
}

bool SingleInstance::requestRaise(int timeoutMilliseconds) {
    const QDeadlineTimer deadline(timeoutMilliseconds);
    // Each wait takes only what is left, so all waits together stay within timeoutMilliseconds.
    const auto left = [&] { return static_cast<int>(deadline.remainingTime()); };
    QLocalSocket socket;
    // The first takes its lock a moment before it listens: a socket not there yet is tried
    // again until the deadline.
    for (;;) {
        socket.connectToServer(m_socketPath);
        if (socket.waitForConnected(left()))
            break;
        // Resets the failed attempt so the next connectToServer starts clean.
        socket.abort();
        // Gives up once less than one 50 ms pause remains; with 20000 ms that allows up to about
        // 400 tries.
        if (deadline.remainingTime() < 50)
            return false;
        QThread::msleep(50);
    }
    socket.write(raiseRequest);
    if (!socket.waitForBytesWritten(left()))
        return false;
    // Loops until a full line is buffered, failing when the deadline passes or no data arrives in
    // time.
    while (!socket.canReadLine()) {
        if (deadline.hasExpired() || !socket.waitForReadyRead(left()))
            return false;
    }
    // True only for the exact "ok\n" the first process sends after accepting "raise\n".
    return socket.readLine(64) == "ok\n";
}
