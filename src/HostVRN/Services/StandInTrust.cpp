/*
 * A process-wide Trust, guarded by its mutex, holds the certificate and servers that trust() sets.
 * accepts() requires the exact certificate bytes and a literal loopback https host.
 * refusesForPages() blocks the other ports of a trusted host. allowFor() ignores a reply's SSL
 * errors only when each one is about the issuer and accepts() approves it.
 */
#include "Services/StandInTrust.h"

#include <QHostAddress>
#include <QMutex>
#include <QNetworkReply>
#include <QSslCertificate>
#include <QSslError>
#include <algorithm>

namespace {

struct Trust {
    QMutex lock;
    QByteArray certificate;
    QList<QUrl> servers;
};

// This function-local static is built on first use and shared by every thread, which is why each
// reader takes its lock.
Trust &trusted() {
    static Trust trust;
    return trust;
}

bool sameOrigin(const QUrl &a, const QUrl &b) {
    // port(443) makes an omitted port equal an explicit 443.
    return a.scheme() == b.scheme() && a.host() == b.host() && a.port(443) == b.port(443);
}

} // namespace

namespace StandInTrust {

void trust(const QByteArray &certificateDer, const QList<QUrl> &servers) {
    Trust &t = trusted();
    QMutexLocker locker(&t.lock);
    t.certificate = certificateDer;
    t.servers = servers;
}

bool accepts(const QUrl &url, const QByteArray &peerCertificateDer) {
    Trust &t = trusted();
    QMutexLocker locker(&t.lock);
    // QHostAddress is null for a host name, so only a literal loopback address can pass the check
    // below.
    const QHostAddress host(url.host());
    if (t.certificate.isEmpty() || peerCertificateDer != t.certificate ||
        url.scheme() != QLatin1String("https") || host.isNull() || !host.isLoopback())
        return false;
    // An empty server list accepts any loopback origin.
    return t.servers.isEmpty() ||
           std::any_of(t.servers.cbegin(), t.servers.cend(),
                       [&](const QUrl &server) { return sameOrigin(server, url); });
}

bool refusesForPages(const QUrl &url) {
    // Every request of every page comes here, on the engine's thread: most need no lock.
    if (url.scheme() != QLatin1String("https") && url.scheme() != QLatin1String("wss"))
        return false;
    Trust &t = trusted();
    QMutexLocker locker(&t.lock);
    // With no certificate there is no trust, and nothing is refused.
    if (t.certificate.isEmpty())
        return false;
    bool sameHost = false;
    for (const QUrl &server : std::as_const(t.servers)) {
        if (server.host().compare(url.host(), Qt::CaseInsensitive) != 0)
            continue;
        if (server.port(443) == url.port(443))
            return false;
        sameHost = true;
    }
    return sameHost;
}

void allowFor(QNetworkReply *reply) {
    QObject::connect(
        reply, &QNetworkReply::sslErrors, reply, [reply](const QList<QSslError> &errors) {
            // Only what an unknown issuer raises: a name or date that does not fit still fails.
            for (const QSslError &error : errors) {
                const bool issuer = error.error() == QSslError::SelfSignedCertificate ||
                                    error.error() == QSslError::SelfSignedCertificateInChain ||
                                    error.error() == QSslError::UnableToGetLocalIssuerCertificate ||
                                    error.error() == QSslError::UnableToVerifyFirstCertificate ||
                                    error.error() == QSslError::CertificateUntrusted;
                // A single error that is not about the issuer, or a certificate that accepts()
                // rejects, returns without ignoring anything, so the reply fails.
                if (!issuer || !accepts(reply->url(), error.certificate().toDer()))
                    return;
            }
            // Only this exact list of errors is ignored.
            reply->ignoreSslErrors(errors);
        });
}

} // namespace StandInTrust
