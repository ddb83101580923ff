#pragma once

#include "Platform/Secrets/SecretStore.h"

// The desktop keyring over the Secret Service (QtKeychain). The plain-text fallback
// is never used: without a keyring, writes fail and reads find nothing. Secrets are
// never logged.
class KeyringSecretStore final : public SecretStore {
public:
    QCoro::Task<Status> write(QString service, QString account, QByteArray secret) override;
    QCoro::Task<std::optional<QByteArray>> read(QString service, QString account) override;
    QCoro::Task<> remove(QString service, QString account) override;
};
