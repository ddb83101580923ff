#include "Services/PageScripts.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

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

std::optional<QString> chosenMicrophone(const QString &name) {
    if (name.isEmpty())
        return std::nullopt;
    auto script = resource(QStringLiteral("ChosenMicrophone"));
    if (!script)
        return std::nullopt;
    // The name goes in as JSON text: never as code.
    const QByteArray literal = QJsonDocument(QJsonArray{name}).toJson(QJsonDocument::Compact);
    script->prepend(QStringLiteral("var hostVRNChosenMicrophone = ") + QString::fromUtf8(literal) +
                    QStringLiteral("[0];\n"));
    return script;
}

} // namespace PageScripts
