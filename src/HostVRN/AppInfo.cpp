/*
 * Answers lookups in a JSON object read once from a resource file, with test overrides taking
 * precedence key by key. The typed readers turn a missing or mistyped value into empty text,
 * false, or a fixed fallback version and build number.
 */
#include "AppInfo.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

QJsonObject &overrides() {
    static QJsonObject values;
    return values;
}

const QJsonObject &builtIn() {
    // Read on first use only; an unreadable resource or JSON that is not an object gives an empty
    // object, so every key reads undefined.
    static const QJsonObject values = [] {
        QFile file(QStringLiteral(":/HostVRN/AppInfo.json"));
        if (!file.open(QIODevice::ReadOnly))
            return QJsonObject{};
        return QJsonDocument::fromJson(file.readAll()).object();
    }();
    return values;
}

} // namespace

namespace AppInfo {

QJsonValue value(const QString &key) {
    // Tested with contains, so an override holding null hides a built-in value.
    if (overrides().contains(key))
        return overrides().value(key);
    return builtIn().value(key);
}

QString text(const QString &key) {
    const QJsonValue v = value(key);
    return v.isString() ? v.toString() : QString();
}

bool flag(const QString &key) {
    const QJsonValue v = value(key);
    return v.isBool() && v.toBool();
}

QString shortVersion() {
    const QJsonValue v = value(QStringLiteral("CFBundleShortVersionString"));
    return v.isString() ? v.toString() : QStringLiteral("1.0.0");
}

QString buildNumber() {
    const QJsonValue v = value(QStringLiteral("CFBundleVersion"));
    return v.isString() ? v.toString() : QStringLiteral("2");
}

void overrideForTesting(const QString &key, const QJsonValue &value) {
    // An undefined value drops the override and lets the built-in value through again.
    if (value.isUndefined())
        overrides().remove(key);
    else
        overrides().insert(key, value);
}

} // namespace AppInfo
