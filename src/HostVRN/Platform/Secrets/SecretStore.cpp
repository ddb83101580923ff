/*
 * Keeps secrets in a QMap keyed by the pair of service and account; every operation finishes
 * without suspending.
 */
#include "Platform/Secrets/SecretStore.h"

QCoro::Task<SecretStore::Status> MemorySecretStore::write(QString service, QString account,
                                                          QByteArray secret) {
    // A set failure is returned before anything is stored; insert replaces the secret of an
    // existing pair.
    if (!m_writeFailure.ok())
        co_return m_writeFailure;
    m_items.insert({service, account}, secret);
    co_return Status{};
}

QCoro::Task<std::optional<QByteArray>> MemorySecretStore::read(QString service, QString account) {
    const auto it = m_items.constFind({service, account});
    if (it == m_items.cend())
        co_return std::nullopt;
    co_return *it;
}

QCoro::Task<> MemorySecretStore::remove(QString service, QString account) {
    m_items.remove({service, account});
    co_return;
}
