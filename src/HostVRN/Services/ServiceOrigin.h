#pragma once

#include "Services/BackendClient.h"
#include "Services/PageOrigin.h"

#include <QUrl>

// The one origin rule of the embedded service pages, against a server's base address.
inline bool isServiceOrigin(const QUrl &url, BackendClient::Server server) {
    return isSameOrigin(url, QUrl(BackendClient::rawValue(server)));
}
