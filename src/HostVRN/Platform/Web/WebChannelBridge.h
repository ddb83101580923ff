#pragma once

#include <QObject>
#include <QString>

// The object the application's side of a page (PageBridge.js, in a world of its own)
// reaches through the page's web channel. Every report names the top frame's document it
// comes from; page scripts cannot reach the channel.
class WebChannelBridge final : public QObject {
    Q_OBJECT
public slots:
    // A message posted to a handler: its body as JSON text, and for a subframe's relayed
    // message the origin of the relaying event and the path the frame reports.
    void post(const QString &name, const QString &json, bool subframe, const QString &origin,
              const QString &path, const QString &document) {
        emit posted(name, json, subframe, origin, path, document);
    }
    // The top frame's new document (with its address when it was created), and its
    // DOMContentLoaded, or the end of a document that stopped its load before it.
    void documentCreated(const QString &document, const QString &address) {
        emit created(document, address);
    }
    void documentReady(const QString &document, bool stopped) { emit ready(document, stopped); }
    // The cookies the document at this address could read when it began to leave (before
    // its pagehide listeners ran) and once they had run, when they differ.
    void documentLeft(const QString &document, const QString &address, const QString &before,
                      const QString &after) {
        emit left(document, address, before, after);
    }
    // A navigation of the document, numbered, with what its form sends (method, address,
    // encoding, charset and entries) where the document can tell it, as JSON.
    void formReported(const QString &document, const QString &json) {
        emit formReport(document, json);
    }
    // The document asks to go to an address the engine does not put to the application
    // (about:blank): its own navigation there was cancelled.
    void navigationAsked(const QString &document, const QString &address, bool replace) {
        emit asked(document, address, replace);
    }
    // The answer to the page call given this token.
    void settle(const QString &token, bool ok, const QString &json, const QString &document) {
        emit settled(token, ok, json, document);
    }

signals:
    void posted(const QString &name, const QString &json, bool subframe, const QString &origin,
                const QString &path, const QString &document);
    void created(const QString &document, const QString &address);
    void ready(const QString &document, bool stopped);
    void left(const QString &document, const QString &address, const QString &before,
              const QString &after);
    void settled(const QString &token, bool ok, const QString &json, const QString &document);
    void formReport(const QString &document, const QString &json);
    void asked(const QString &document, const QString &address, bool replace);
};
