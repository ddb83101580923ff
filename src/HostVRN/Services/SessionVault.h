#pragma once

#include "Platform/Secrets/SecretStore.h"
#include "Services/BackendClient.h"
#include "UserFacingError.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <optional>

// Keeps at most one session token per server in the keyring: service
// "com.varnow.host.session", account the server's base address, the token as UTF-8.
// Holds no state of its own; main thread. The token is never logged.
class SessionVault {
public:
    class VaultError : public UserFacingError {
    public:
        VaultError(int status, const QString &storeMessage);
        int status() const { return m_status; }

    private:
        int m_status;
    };

    static inline const QString service = QStringLiteral("com.varnow.host.session");

    explicit SessionVault(SecretStore &store) : m_store(store) {}

    // Writes the token as the server's item, adding it when missing. Throws VaultError.
    QCoro::Task<> save(QString token, BackendClient::Server server) const;
    // The server's token; nothing when there is none, it is not UTF-8 or the store failed.
    QCoro::Task<std::optional<QString>> read(BackendClient::Server server) const;
    // Removes the server's item; never fails visibly.
    QCoro::Task<> remove(BackendClient::Server server) const;

private:
    SecretStore &m_store;
};
