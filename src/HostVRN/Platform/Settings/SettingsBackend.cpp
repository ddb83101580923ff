#include "Platform/Settings/SettingsBackend.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QSaveFile>

Q_LOGGING_CATEGORY(lcSettings, "com.varnow.host.settings")

JsonFileSettingsBackend::JsonFileSettingsBackend(QString path) : m_path(std::move(path)) {}

QJsonObject JsonFileSettingsBackend::load() {
    QFile file(m_path);
    if (!file.exists())
        return {};
    QJsonParseError parseError{};
    QJsonDocument document;
    const bool opened = file.open(QIODevice::ReadOnly);
    if (opened)
        document = QJsonDocument::fromJson(file.readAll(), &parseError);
    file.close();
    if (opened && parseError.error == QJsonParseError::NoError && document.isObject())
        return document.object();

    // Keep the bad file for the user and start empty.
    const QString stamp =
        QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-HHmmss-zzz"));
    const QString aside = m_path + QStringLiteral(".corrupt-") + stamp;
    if (QFile::rename(m_path, aside)) {
        m_setAsidePath = aside;
        qCWarning(lcSettings) << "Settings file could not be read; kept as" << aside;
    } else {
        m_writable = false;
        qCWarning(lcSettings) << "Settings file could not be read nor set aside;"
                              << "settings will not be saved this run:" << m_path;
    }
    return {};
}

bool JsonFileSettingsBackend::save(const QJsonObject &values) {
    if (!m_writable)
        return false;
    QDir().mkpath(QFileInfo(m_path).absolutePath());
    QSaveFile file(m_path);
    if (!file.open(QIODevice::WriteOnly)) {
        qCWarning(lcSettings) << "Settings file could not be written:" << file.errorString();
        return false;
    }
    file.write(QJsonDocument(values).toJson(QJsonDocument::Indented));
    if (!file.commit()) {
        qCWarning(lcSettings) << "Settings file could not be written:" << file.errorString();
        return false;
    }
    return true;
}
