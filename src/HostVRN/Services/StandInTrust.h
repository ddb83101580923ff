#pragma once

#include <QByteArray>
#include <QList>
#include <QUrl>

class QNetworkReply;

// The certificate of a local stand-in of the show service. It is trusted for the stand-in's
// own servers only, on this computer's loopback address: never as an authority, and never for
// any other host the process talks to.
namespace StandInTrust {

// servers: the stand-in's origins ("https://127.0.0.1:PORT"); none: any loopback origin.
// An empty certificate ends the trust.
void trust(const QByteArray &certificateDer, const QList<QUrl> &servers);
// Whether a peer presenting this certificate (DER) at url is the stand-in.
bool accepts(const QUrl &url, const QByteArray &peerCertificateDer);
// Whether a page's request for url (https or wss) goes to the host of one of the stand-in's
// servers at none of its ports. The pages' engine, once it took the certificate at a server,
// takes it at every port of that host without asking again: such requests are refused
// before they are made.
bool refusesForPages(const QUrl &url);
// Lets the reply go on past the errors the stand-in's certificate raises at the stand-in's
// own servers; any other error, or the same certificate elsewhere, still fails it.
void allowFor(QNetworkReply *reply);

} // namespace StandInTrust
