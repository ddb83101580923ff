#include "Services/PageScripts.h"

#include <QFile>

namespace PageScripts {

namespace {

std::optional<QString> resource(const QString &name) {
    QFile file(QStringLiteral(":/HostVRN/PageScripts/%1.js").arg(name));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return QString::fromUtf8(file.readAll());
}

} // namespace

std::optional<QString> text(const QString &name) {
    auto script = resource(name);
    // The scripts that connect a call page share its device pickers.
    if (script && (name == QLatin1String("ConnectVideo") ||
                   name == QLatin1String("ScreenerAudioConnect"))) {
        const auto picking = resource(QStringLiteral("DevicePicking"));
        if (!picking)
            return std::nullopt;
        script->prepend(*picking + QLatin1Char('\n'));
    }
    return script;
}

} // namespace PageScripts
