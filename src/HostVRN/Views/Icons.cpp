#include "Icons.h"

namespace {

QIcon themed(const char *themeName, const char *fallback) {
    return QIcon::fromTheme(QString::fromLatin1(themeName),
                            QIcon(QStringLiteral(":/HostVRN/icons/%1.png").arg(fallback)));
}

} // namespace

namespace Icons {

QIcon server() {
    return themed("network-server", "server");
}
QIcon list() {
    return themed("view-list-symbolic", "list");
}
QIcon sliders() {
    return themed("preferences-system", "sliders");
}
QIcon refresh() {
    return themed("view-refresh", "refresh");
}
QIcon phone() {
    return themed("call-start", "phone");
}

QIcon application() {
    const QIcon icon(QStringLiteral(":/HostVRN/icons/HostVRN.png"));
    return icon.availableSizes().isEmpty() ? QIcon() : icon;
}

} // namespace Icons
