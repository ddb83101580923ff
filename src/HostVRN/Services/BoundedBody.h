#pragma once

#include <QByteArray>
#include <QObject>

class QNetworkReply;

// A reply's body, read as it arrives and never past a limit: the moment more than the limit
// has come, the reply is aborted (its finished follows at once), however fast the body
// comes and whether or not it states its length. Lives as the reply's child. Main thread.
class BoundedBody final : public QObject {
public:
    BoundedBody(QNetworkReply *reply, qint64 limit);
    // More than the limit came (or was announced): the reply was aborted for it.
    bool exceeded() const { return m_exceeded; }
    // The body read so far and what the reply still holds; empty once exceeded.
    QByteArray take();

private:
    void drain();
    void end();

    QNetworkReply *m_reply;
    qint64 m_limit;
    QByteArray m_body;
    bool m_exceeded = false;
};
