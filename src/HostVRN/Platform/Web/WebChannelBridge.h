#pragma once

#include <QJsonValue>
#include <QObject>
#include <QString>

// The object the message-handler shim reaches through the page's web channel.
class WebChannelBridge final : public QObject {
    Q_OBJECT
public slots:
    // A message posted to a handler: its body as the channel parsed it, and for a
    // subframe's relayed message the origin of the relaying event and the path the frame
    // reports.
    void post(const QString &name, const QJsonValue &body, bool subframe, const QString &origin,
              const QString &path) {
        emit posted(name, body, subframe, origin, path);
    }
    // The answer to a page call.
    void settle(const QString &id, bool ok, const QString &json) { emit settled(id, ok, json); }

signals:
    void posted(const QString &name, const QJsonValue &body, bool subframe, const QString &origin,
                const QString &path);
    void settled(const QString &id, bool ok, const QString &json);
};
