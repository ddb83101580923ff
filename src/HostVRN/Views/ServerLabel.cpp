/*
 * Maps a backend server to its short display name; production and any unlisted value fall through
 * to "Live".
 */
#include "ServerLabel.h"

QString serverLabel(BackendClient::Server server) {
    switch (server) {
    case BackendClient::Server::development:
        return QStringLiteral("Dev");
    case BackendClient::Server::beta:
        return QStringLiteral("Beta");
    case BackendClient::Server::production:
        break;
    }
    return QStringLiteral("Live");
}
