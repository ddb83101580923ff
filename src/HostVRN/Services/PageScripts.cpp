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

// The script another one needs before it: the scripts that connect a call page share its
// device pickers; the video page's audio capture taps its streams with the program tap.
QString needs(const QString &name) {
    if (name == QLatin1String("ConnectVideo") || name == QLatin1String("ScreenerAudioConnect"))
        return QStringLiteral("DevicePicking");
    if (name == QLatin1String("ParticipantAudioCapture"))
        return QStringLiteral("PageAudioTap");
    return {};
}

} // namespace

std::optional<QString> text(const QString &name) {
    auto script = resource(name);
    const QString needed = needs(name);
    if (script && !needed.isEmpty()) {
        const auto before = resource(needed);
        if (!before)
            return std::nullopt;
        script->prepend(*before + QLatin1Char('\n'));
    }
    return script;
}

} // namespace PageScripts
