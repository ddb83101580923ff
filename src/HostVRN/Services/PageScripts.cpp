#include "Services/PageScripts.h"

#include <QFile>

namespace PageScripts {

std::optional<QString> text(const QString &name) {
    QFile file(QStringLiteral(":/HostVRN/PageScripts/%1.js").arg(name));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return QString::fromUtf8(file.readAll());
}

} // namespace PageScripts
