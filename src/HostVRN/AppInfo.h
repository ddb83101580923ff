#pragma once

#include <QJsonValue>
#include <QString>

// The application's information dictionary: deployment values fixed at build time
// (version, server addresses, update feed, speech model address).
namespace AppInfo {

// The raw value of a key; undefined when the dictionary lacks it.
QJsonValue value(const QString &key);

// A text value; empty when missing or of another type.
QString text(const QString &key);

// A Boolean value; false when missing or of another type.
bool flag(const QString &key);

// "CFBundleShortVersionString" when it is a text, else "1.0.0".
QString shortVersion();
// "CFBundleVersion" when it is a text, else "2".
QString buildNumber();

// Tests replace single values; an undefined value restores the built-in one.
void overrideForTesting(const QString &key, const QJsonValue &value);

} // namespace AppInfo
