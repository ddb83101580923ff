#pragma once

#include <QUrl>

// The origin rule of the embedded service pages: an address belongs to the server when its
// scheme, host (ignoring case) and port (the scheme's default when absent) are the base
// address's. A page of the same host on another port, or over http when the base is https,
// does not.
inline bool isSameOrigin(const QUrl &url, const QUrl &base) {
    if (!url.isValid() || url.host().isEmpty() || base.host().isEmpty())
        return false;
    const auto defaultPort = [](const QUrl &u) {
        const QString scheme = u.scheme().toLower();
        return scheme == QLatin1String("https") ? 443 : scheme == QLatin1String("http") ? 80 : -1;
    };
    return url.scheme().compare(base.scheme(), Qt::CaseInsensitive) == 0 &&
           url.host().compare(base.host(), Qt::CaseInsensitive) == 0 &&
           url.port(defaultPort(url)) == base.port(defaultPort(base));
}
