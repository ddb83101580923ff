/*
 * Tests SessionVault over KeyringSecretStore against a live Secret Service on the D-Bus session
 * bus. The helpers items, secretOf and itemCount read the keyring's default collection directly
 * over D-Bus, apart from the store under test, to count items and fetch their raw bytes. Before
 * each test the fixture points the three server address settings at addresses unique to the run,
 * and it clears those overrides afterwards. The tests check that saving twice keeps one item
 * holding the second token as UTF-8, that items are separate per server, that removing twice is
 * silent, and that stored bytes which are not UTF-8 read as no token.
 */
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

// Items in the keyring's default collection, read over the Secret Service itself.
QList<QDBusObjectPath> items() {
    // Reads the Items property of the collection behind the default alias through Properties.Get.
    // The variant holds a D-Bus array of object paths, which >> fills into the list. An invalid
    // reply leaves the list empty.
    QDBusInterface collection("org.freedesktop.secrets", "/org/freedesktop/secrets/aliases/default",
                              "org.freedesktop.DBus.Properties");
    QDBusReply<QDBusVariant> reply =
        collection.call("Get", "org.freedesktop.Secret.Collection", "Items");
    QList<QDBusObjectPath> paths;
    if (reply.isValid())
        reply.value().variant().value<QDBusArgument>() >> paths;
    return paths;
}

// The stored bytes of one item, fetched through a plain session.
QByteArray secretOf(const QDBusObjectPath &item) {
    // Opens a session with the "plain" algorithm, whose input is an empty string variant. The
    // reply carries the algorithm output first and the session path second, so fewer than two
    // arguments counts as failure.
    QDBusInterface service("org.freedesktop.secrets", "/org/freedesktop/secrets",
                           "org.freedesktop.Secret.Service");
    const QDBusMessage opened =
        service.call("OpenSession", "plain", QVariant::fromValue(QDBusVariant(QString())));
    if (opened.type() != QDBusMessage::ReplyMessage || opened.arguments().size() < 2)
        return {};
    const auto session = opened.arguments().at(1).value<QDBusObjectPath>();
    QDBusInterface itemInterface("org.freedesktop.secrets", item.path(),
                                 "org.freedesktop.Secret.Item");
    // GetSecret answers with a structure of session, parameters, value and content type. Only the
    // value is kept, and under a plain session it is the stored bytes.
    const QDBusMessage reply = itemInterface.call("GetSecret", QVariant::fromValue(session));
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return {};
    const QDBusArgument secret = reply.arguments().at(0).value<QDBusArgument>();
    QDBusObjectPath secretSession;
    QByteArray parameters;
    QByteArray value;
    QString contentType;
    secret.beginStructure();
    secret >> secretSession >> parameters >> value >> contentType;
    secret.endStructure();
    return value;
}

// Returns -1 when the default collection cannot be reached, and the test's ASSERT_GE turns that
// into a clear failure.
int itemCount() {
    QDBusInterface collection("org.freedesktop.secrets", "/org/freedesktop/secrets/aliases/default",
                              "org.freedesktop.DBus.Properties");
    if (!collection.isValid())
        return -1;
    return int(items().size());
}

class SessionVaultKeyring : public ::testing::Test {
protected:
    void SetUp() override {
        // Addresses unique to this run, so earlier items cannot interfere.
        const QString run = QString::number(QDateTime::currentMSecsSinceEpoch());
        // The current time in milliseconds makes every address new for this run.
        AppInfo::overrideForTesting("HostVRNServerDevelopment", "https://dev-" + run + ".test");
        AppInfo::overrideForTesting("HostVRNServerBeta", "https://beta-" + run + ".test");
        AppInfo::overrideForTesting("HostVRNServerProduction", "https://www-" + run + ".test");
    }
    void TearDown() override {
        // QJsonValue::Undefined removes the override for each key.
        for (const char *key :
             {"HostVRNServerDevelopment", "HostVRNServerBeta", "HostVRNServerProduction"})
            AppInfo::overrideForTesting(key, QJsonValue::Undefined);
    }

    // The vault is built over store, which is declared first and so is constructed before the
    // vault and destroyed after it.
    KeyringSecretStore store;
    SessionVault vault{store};
};

TEST_F(SessionVaultKeyring, SaveTwiceKeepsOneItemWithTheSecondToken) {
    const int before = itemCount();
    ASSERT_GE(before, 0) << "no Secret Service on the session bus";
    // The items that existed before the test, so the item the saves add can be told apart from
    // older ones.
    const QList<QDBusObjectPath> earlier = items();
    runTask(vault.save("first", Server::production));
    // The second save for the same server replaces the first, so the count grows by one, not two.
    runTask(vault.save("second-\u00e9", Server::production));
    EXPECT_EQ(itemCount(), before + 1);
    // The item holds the token itself as UTF-8.
    int added = 0;
    for (const QDBusObjectPath &path : items()) {
        if (earlier.contains(path))
            continue;
        ++added;
        // The é is two bytes in UTF-8, so the comparison checks the encoding as well as the text.
        EXPECT_EQ(secretOf(path), QString("second-\u00e9").toUtf8());
    }
    EXPECT_EQ(added, 1);
    EXPECT_EQ(runTask(vault.read(Server::production)), QString("second-\u00e9"));

    runTask(vault.save("beta-token", Server::beta));
    // A save for beta gives nothing to development.
    EXPECT_EQ(runTask(vault.read(Server::development)), std::nullopt);
    runTask(vault.remove(Server::production));
    EXPECT_EQ(runTask(vault.read(Server::production)), std::nullopt);
    EXPECT_EQ(runTask(vault.read(Server::beta)), QString("beta-token"));
    runTask(vault.remove(Server::production)); // nothing stored: silent
    runTask(vault.remove(Server::beta));
    // Back at the starting count, so both removes actually deleted their items.
    EXPECT_EQ(itemCount(), before);
}

TEST_F(SessionVaultKeyring, BytesThatAreNotUtf8ReadAsNothing) {
    // Writes through the store under the same service and account the vault uses, bypassing the
    // vault. The bytes 0xff and 0xfe can never occur in UTF-8.
    const QString account = BackendClient::rawValue(Server::development);
    ASSERT_TRUE(
        runTask(store.write(SessionVault::service, account, QByteArray("\xff\xfe\x80"))).ok());
    EXPECT_EQ(runTask(store.read(SessionVault::service, account)), QByteArray("\xff\xfe\x80"));
    EXPECT_EQ(runTask(vault.read(Server::development)), std::nullopt);
    // Deletes the item so it does not stay in the real keyring.
    runTask(vault.remove(Server::development));
}

} // namespace
