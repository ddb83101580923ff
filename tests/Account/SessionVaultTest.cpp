/*
 * Tests SessionVault over MemorySecretStore, whose items() map can be inspected directly and whose
 * failWrites makes writes fail with a chosen status. One test checks that each server gets one
 * item and that reading or removing a server touches no other. The other checks the VaultError a
 * failed save throws, and that the previous token stays readable.
 */
#include "Services/SessionVault.h"

#include "RunTask.h"

#include <gtest/gtest.h>

namespace {

using Server = BackendClient::Server;

// The vault over the in-memory store: items per server, and the texts of a failed save.
TEST(SessionVault, OneItemPerServerAndNothingForTheOthers) {
    MemorySecretStore store;
    const SessionVault vault(store);
    runTask(vault.save("dev", Server::development));
    runTask(vault.save("one", Server::production));
    // A second save for production replaces its item, so the store holds two items: development
    // and production.
    runTask(vault.save("two", Server::production));
    EXPECT_EQ(store.items().size(), 2);
    // Items are keyed by the pair of the vault's service name and the server's raw value.
    EXPECT_EQ(
        store.items().value({SessionVault::service, BackendClient::rawValue(Server::production)}),
        QByteArray("two"));
    EXPECT_EQ(runTask(vault.read(Server::development)), QString("dev"));
    EXPECT_EQ(runTask(vault.read(Server::beta)), std::nullopt);

    runTask(vault.remove(Server::production));
    runTask(vault.remove(Server::production)); // nothing stored: silent
    EXPECT_EQ(runTask(vault.read(Server::production)), std::nullopt);
    EXPECT_EQ(runTask(vault.read(Server::development)), QString("dev"));
}

TEST(SessionVault, FailedSaveSaysWhyAndKeepsTheOldToken) {
    struct Case {
        SecretStore::Status status;
        QString text;
    };
    // The status with a message gives the prefix plus that text; the status with empty text gives
    // "Error" and the code instead.
    const std::vector<Case> cases = {
        {{5, "Access to the keyring was denied"},
         "Could not save the session in the keyring. Access to the keyring was denied"},
        {{-7, ""}, "Could not save the session in the keyring. Error -7"},
    };
    for (const Case &c : cases) {
        MemorySecretStore store;
        const SessionVault vault(store);
        runTask(vault.save("old", Server::beta));
        // Only the second save meets the failing store; the first has already stored "old".
        store.failWrites(c.status);
        // The save must throw VaultError; reaching ADD_FAILURE means it returned normally.
        try {
            runTask(vault.save("new", Server::beta));
            ADD_FAILURE() << "saved";
        } catch (const SessionVault::VaultError &error) {
            EXPECT_EQ(error.message(), c.text);
            EXPECT_EQ(error.status(), c.status.code);
        }
        // The failed write left the earlier item in place.
        EXPECT_EQ(runTask(vault.read(Server::beta)), QString("old"));
    }
}

} // namespace
