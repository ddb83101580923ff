#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <memory>
#include <optional>

class SettingsBackend;

// The typed key-value store of the application's settings. Main thread only.
//
// Stored form (one JSON object, key -> value), which keeps types apart:
//   Boolean      -> JSON true/false
//   number       -> JSON number (whole numbers exact up to 64 bits)
//   text         -> JSON string
//   data         -> {"$data": "<base64>"}
//   text list    -> JSON array of strings
//   dictionary   -> {"$dictionary": {key: value, ...}}, values encoded the same way
//                   (nested lists read back as QVariantList, data as QByteArray)
// Every setter writes through to the backend at once, also when the value is unchanged.
class UserDefaults : public QObject {
    Q_OBJECT
public:
    explicit UserDefaults(std::unique_ptr<SettingsBackend> backend, QObject *parent = nullptr);
    ~UserDefaults() override;

    // Process-wide: $XDG_CONFIG_HOME/Varnow/HostVRN.json.
    static UserDefaults &standard();
    static std::unique_ptr<UserDefaults> inMemory();
    // The file the process-wide store uses.
    static QString standardPath();

    // Each read is empty when the key is missing OR holds a value of another type.
    std::optional<bool> boolean(const QString &key) const;
    std::optional<double> number(const QString &key) const;  // any stored number
    std::optional<qint64> integer(const QString &key) const; // a stored whole number
    std::optional<QString> string(const QString &key) const;
    std::optional<QByteArray> data(const QString &key) const;
    std::optional<QStringList> stringArray(const QString &key) const;
    std::optional<QVariantMap> dictionary(const QString &key) const;
    bool contains(const QString &key) const;

    void setBoolean(const QString &key, bool value);
    void setNumber(const QString &key, double value);
    void setInteger(const QString &key, qint64 value);
    void setString(const QString &key, const QString &value);
    void setData(const QString &key, const QByteArray &value);
    void setStringArray(const QString &key, const QStringList &value);
    void setDictionary(const QString &key, const QVariantMap &value);
    void remove(const QString &key);

signals:
    void valueChanged(const QString &key); // after every set or remove of that key

private:
    void store(const QString &key, const QJsonValue &value);

    std::unique_ptr<SettingsBackend> m_backend;
    QJsonObject m_values;
};
