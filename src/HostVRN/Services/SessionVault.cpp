/*
 * Wraps SecretStore with the fixed service name, using the server's base address as the account.
 * save() turns a failed status into VaultError; read() decodes the stored bytes as UTF-8.
 */
#include "Services/SessionVault.h"

#include <QStringDecoder>

namespace {

// The status number stands in when the store gives no message: status 5 with an empty message ends
// in "Error 5".
QString vaultErrorText(int status, const QString &storeMessage) {
    const QString reason =
        storeMessage.isEmpty() ? QStringLiteral("Error %1").arg(status) : storeMessage;
    return QStringLiteral("Could not save the session in the keyring. ") + reason;
}

} // namespace

SessionVault::VaultError::VaultError(int status, const QString &storeMessage)
    : UserFacingError(vaultErrorText(status, storeMessage)), m_status(status) {}

QCoro::Task<> SessionVault::save(QString token, BackendClient::Server server) const {
    QCoro::Task<SecretStore::Status> writing =
        m_store.write(service, BackendClient::rawValue(server), token.toUtf8());
    const SecretStore::Status status = co_await writing;
    if (!status.ok())
        throw VaultError(status.code, status.message);
}

QCoro::Task<std::optional<QString>> SessionVault::read(BackendClient::Server server) const {
    QCoro::Task<std::optional<QByteArray>> reading =
        m_store.read(service, BackendClient::rawValue(server));
    const std::optional<QByteArray> bytes = co_await reading;
    if (!bytes)
        co_return std::nullopt;
    // Decoding with QStringDecoder lets invalid UTF-8 be detected and reported as no token, rather
    // than as text with replacement characters.
    QStringDecoder decoder(QStringDecoder::Utf8);
    QString token = decoder(*bytes);
    if (decoder.hasError())
        co_return std::nullopt;
    co_return token;
}

QCoro::Task<> SessionVault::remove(BackendClient::Server server) const {
    // The removal has no result to check, so a failed remove is not reported to the caller.
    QCoro::Task<> removing = m_store.remove(service, BackendClient::rawValue(server));
    co_await removing;
}
