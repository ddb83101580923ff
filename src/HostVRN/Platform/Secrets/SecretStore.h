#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QMap>
#include <QPair>
#include <QString>
#include <optional>

// The system's store of secrets: one secret per pair of service and account name.
// Main thread; operations complete in the order they were started.
class SecretStore {
public:
    // The outcome of a write: code 0 is success; message is the store's own text, if any.
    struct Status {
        int code = 0;
        QString message;
        bool ok() const { return code == 0; }
    };

    virtual ~SecretStore() = default;

    // Writes the secret, replacing the one stored for the pair or adding it.
    virtual QCoro::Task<Status> write(QString service, QString account, QByteArray secret) = 0;
    // The exact bytes stored for the pair; nothing when none are or the store failed.
    virtual QCoro::Task<std::optional<QByteArray>> read(QString service, QString account) = 0;
    // Removes the pair's secret; silent when there is none or the store failed.
    virtual QCoro::Task<> remove(QString service, QString account) = 0;
};

// Secrets held in memory for the life of the object (tests).
class MemorySecretStore final : public SecretStore {
public:
    QCoro::Task<Status> write(QString service, QString account, QByteArray secret) override;
    QCoro::Task<std::optional<QByteArray>> read(QString service, QString account) override;
    QCoro::Task<> remove(QString service, QString account) override;

    // Every later write fails with this status until cleared with code 0.
    void failWrites(Status status) { m_writeFailure = std::move(status); }
    const QMap<QPair<QString, QString>, QByteArray> &items() const { return m_items; }

private:
    QMap<QPair<QString, QString>, QByteArray> m_items;
    Status m_writeFailure;
};
