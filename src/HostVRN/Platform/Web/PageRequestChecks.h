#pragma once

#include <QByteArray>
#include <QMutex>
#include <QUrl>
#include <QWebEngineUrlRequestInterceptor>
#include <optional>

// Navigations carry no method: main-frame requests to an address that was loaded by POST
// must stay POST (a redirect turns them into GET). Called on the engine's request thread.
class MethodCheck final : public QWebEngineUrlRequestInterceptor {
public:
    using QWebEngineUrlRequestInterceptor::QWebEngineUrlRequestInterceptor;

    void require(const QUrl &url, const QByteArray &method);
    // The engine runs this check on a redirect's request only after it has sent it, so a
    // redirect back onto an address that must keep a method other than GET is refused
    // before it is followed: a 301, 302 or 303 would turn it into a GET (a 307 or 308 would
    // only send the same body to the same address again).
    bool refusesRedirectTo(const QUrl &url);
    // A main-frame request of this method to this address is one the rule refuses.
    bool refuses(const QUrl &url, const QByteArray &method);
    // The method of the last request blocked, once.
    std::optional<QByteArray> takeBlocked();

    void interceptRequest(QWebEngineUrlRequestInfo &info) override;

private:
    QMutex m_mutex;
    QUrl m_url;
    QByteArray m_method;
    std::optional<QByteArray> m_blocked;
};

// Every request of the profile (frames, workers, web sockets), on the engine's request
// thread. A profile holds one such check, so both rules live here.
// No service worker: one registered by any page of an origin would answer every later
// navigation of the profile in the service's place, so the status a document is judged by
// would be the worker's. Its script is never fetched, and registering it fails.
// No stand-in host at a port other than its servers': the engine remembers a certificate it
// took for the whole host (StandInTrust::refusesForPages).
class ProfileRequestCheck final : public QWebEngineUrlRequestInterceptor {
public:
    using QWebEngineUrlRequestInterceptor::QWebEngineUrlRequestInterceptor;
    void interceptRequest(QWebEngineUrlRequestInfo &info) override;
};
