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
    // reports; document names the top frame's document that relayed it.
    void post(const QString &name, const QJsonValue &body, bool subframe, const QString &origin,
              const QString &path, const QString &document) {
        emit posted(name, body, subframe, origin, path, document);
    }
    // The top frame's new document (with its address when it was created), and its
    // DOMContentLoaded.
    void documentCreated(const QString &document, const QString &address) {
        emit created(document, address);
    }
    void documentReady(const QString &document) { emit ready(document); }
    // The answer to a page call.
    void settle(const QString &id, bool ok, const QString &json) { emit settled(id, ok, json); }

signals:
    void posted(const QString &name, const QJsonValue &body, bool subframe, const QString &origin,
                const QString &path, const QString &document);
    void created(const QString &document, const QString &address);
    void ready(const QString &document);
    void settled(const QString &id, bool ok, const QString &json);
};
