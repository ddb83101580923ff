#include "Services/BoundedBody.h"

#include <QNetworkReply>

BoundedBody::BoundedBody(QNetworkReply *reply, qint64 limit)
    : QObject(reply), m_reply(reply), m_limit(limit) {
    // The network thread reads no further ahead than the reply holds. A request handed over
    // with a body (even an empty one) starts only on the next turn of this thread's loop, and
    // a limit set before it starts never reaches that thread: set again behind the start.
    reply->setReadBufferSize(limit + 1);
    QMetaObject::invokeMethod(
        reply, [reply, limit] { reply->setReadBufferSize(limit + 1); }, Qt::QueuedConnection);
    // Every piece is taken out as it comes, so the read never waits on a full buffer: a
    // buffer left full tells nothing more, and the reply would wait for its time-out.
    QObject::connect(reply, &QNetworkReply::readyRead, this, &BoundedBody::drain);
    QObject::connect(reply, &QNetworkReply::downloadProgress, this, [this](qint64, qint64 total) {
        if (total > m_limit)
            end();
    });
}

void BoundedBody::drain() {
    if (m_exceeded)
        return;
    m_body += m_reply->read(m_limit + 1 - m_body.size());
    if (m_body.size() > m_limit)
        end();
}

void BoundedBody::end() {
    if (std::exchange(m_exceeded, true))
        return;
    m_body.clear();
    m_reply->abort();
}

QByteArray BoundedBody::take() {
    drain();
    return std::exchange(m_body, {});
}
