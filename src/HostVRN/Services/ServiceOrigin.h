#pragma once

#include "Services/BackendClient.h"

#include <QUrl>

// The one origin rule of the embedded service pages: an address belongs to the server when
// its scheme, host (ignoring case) and port (the scheme's default when absent) are the
// server base address's.
inline bool isServiceOrigin(const QUrl &url, BackendClient::Server server) {
    const QUrl base(BackendClient::rawValue(server));
    if (!url.isValid() || url.host().isEmpty() || base.host().isEmpty())
        return false;
    const auto defaultPort = [](const QUrl &u) {
        return u.scheme() == QLatin1String("https")  ? 443
               : u.scheme() == QLatin1String("http") ? 80
                                                     : -1;
    };
    return url.scheme().compare(base.scheme(), Qt::CaseInsensitive) == 0 &&
           url.host().compare(base.host(), Qt::CaseInsensitive) == 0 &&
           url.port(defaultPort(url)) == base.port(defaultPort(base));
}
