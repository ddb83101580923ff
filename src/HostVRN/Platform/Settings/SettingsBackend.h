#pragma once

#include <QJsonObject>
#include <QString>

// Storage behind UserDefaults: the whole store as one JSON object, in the tagged
// form described in UserDefaults.h. Called on the main thread only.
class SettingsBackend {
public:
    virtual ~SettingsBackend() = default;

    // The stored values; empty when nothing is stored yet.
    virtual QJsonObject load() = 0;
    // Replaces the stored values; false when they could not be written.
    virtual bool save(const QJsonObject &values) = 0;
};

// Keeps the values in memory only (tests).
class MemorySettingsBackend final : public SettingsBackend {
public:
    QJsonObject load() override { return m_values; }
    bool save(const QJsonObject &values) override {
        m_values = values;
        return true;
    }

private:
    QJsonObject m_values;
};

// One JSON file, replaced atomically (QSaveFile) on every save.
//
// A file that cannot be read, is not a JSON object, is larger than 16 MiB or is no
// regular file at all (a FIFO, a folder, a device) is never overwritten: it is renamed
// to "<name>.corrupt-<UTC time>" and the store starts empty. When even the
// rename fails, the file stays as it is and saves are refused (the values live on in
// memory for this run), so the user's file is never lost.
class JsonFileSettingsBackend final : public SettingsBackend {
public:
    explicit JsonFileSettingsBackend(QString path);

    QJsonObject load() override;
    bool save(const QJsonObject &values) override;

    const QString &path() const { return m_path; }
    // Where a bad file was moved at load; empty when none was.
    const QString &setAsidePath() const { return m_setAsidePath; }

private:
    QString m_path;
    QString m_setAsidePath;
    bool m_writable = true;
};
