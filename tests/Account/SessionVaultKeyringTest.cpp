#include "AppInfo.h"
#include "Platform/Secrets/KeyringSecretStore.h"
#include "RunTask.h"
#include "Services/SessionVault.h"

#include <QDBusArgument>
#include <QDBusInterface>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QDBusVariant>
#include <QDateTime>
#include <gtest/gtest.h>

// Runs against the real Secret Service of the private media stack.
namespace {

using Server = BackendClient::Server;

// Items in the keyring's default collection, counted over the Secret Service itself.
int itemCount() {
    QDBusInterface collection("org.freedesktop.secrets", "/org/freedesktop/secrets/aliases/default",
                              "org.freedesktop.DBus.Properties");
    QDBusReply<QDBusVariant> reply =
        collection.call("Get", "org.freedesktop.Secret.Collection", "Items");
    if (!reply.isValid())
        return -1;
    QList<QDBusObjectPath> items;
    reply.value().variant().value<QDBusArgument>() >> items;
    return int(items.size());
}

class SessionVaultKeyring : public ::testing::Test {
protected:
    void SetUp() override {
        // Addresses unique to this run, so earlier items cannot interfere.
        const QString run = QString::number(QDateTime::currentMSecsSinceEpoch());
        AppInfo::overrideForTesting("HostVRNServerDevelopment", "https://dev-" + run + ".test");
        AppInfo::overrideForTesting("HostVRNServerBeta", "https://beta-" + run + ".test");
        AppInfo::overrideForTesting("HostVRNServerProduction", "https://www-" + run + ".test");
    }
    void TearDown() override {
        for (const char *key :
             {"HostVRNServerDevelopment", "HostVRNServerBeta", "HostVRNServerProduction"})
            AppInfo::overrideForTesting(key, QJsonValue::Undefined);
    }

    KeyringSecretStore store;
    SessionVault vault{store};
};

TEST_F(SessionVaultKeyring, SaveTwiceKeepsOneItemWithTheSecondToken) {
    const int before = itemCount();
    ASSERT_GE(before, 0) << "no Secret Service on the session bus";
    runTask(vault.save("first", Server::production));
    runTask(vault.save("second-\u00e9", Server::production));
    EXPECT_EQ(itemCount(), before + 1);
    EXPECT_EQ(runTask(vault.read(Server::production)), QString("second-\u00e9"));

    runTask(vault.save("beta-token", Server::beta));
    EXPECT_EQ(runTask(vault.read(Server::development)), std::nullopt);
    runTask(vault.remove(Server::production));
    EXPECT_EQ(runTask(vault.read(Server::production)), std::nullopt);
    EXPECT_EQ(runTask(vault.read(Server::beta)), QString("beta-token"));
    runTask(vault.remove(Server::production)); // nothing stored: silent
    runTask(vault.remove(Server::beta));
    EXPECT_EQ(itemCount(), before);
}

TEST_F(SessionVaultKeyring, BytesThatAreNotUtf8ReadAsNothing) {
    const QString account = BackendClient::rawValue(Server::development);
    ASSERT_TRUE(
        runTask(store.write(SessionVault::service, account, QByteArray("\xff\xfe\x80"))).ok());
    EXPECT_EQ(runTask(store.read(SessionVault::service, account)), QByteArray("\xff\xfe\x80"));
    EXPECT_EQ(runTask(vault.read(Server::development)), std::nullopt);
    runTask(vault.remove(Server::development));
}

} // namespace
