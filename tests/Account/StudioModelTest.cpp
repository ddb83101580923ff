#include "Models/StudioModel.h"

#include "AppInfo.h"
#include "Models/AudioSetupPreferences.h"
#include "Models/ProgramMediaEngine.h"
#include "Platform/Audio/AlertSoundInMemory.h"
#include "Platform/Audio/InMemoryAudioSystem.h"
#include "Platform/Secrets/SecretStore.h"
#include "Platform/Settings/UserDefaults.h"
#include "ServiceStandIn.h"

#include <QCoreApplication>
#include <QCoro/QCoroSignal>
#include <QDeadlineTimer>
#include <QJsonObject>
#include <gtest/gtest.h>

namespace {

using Server = BackendClient::Server;
using Reply = ServiceStandIn::Reply;

// SetUp sets this as the administrator id; an account with it ends sign-in in a pending server
// choice instead of a session.
const qint64 adminID = 1;
const QString showsEndpoint = "app-host-shows.ajax.php";
const QString loginEndpoint = "app-login.ajax.php";
const QString meEndpoint = "app-me.ajax.php";
// Texts the model is expected to put in message() for those failures.
const QString unexpected = "The server returned an unexpected response.";
const QString rejectedText = "Your sign-in was rejected or has expired. Please sign in again.";
const QString noHostAccess = "This account does not have host access.";

// A show with only the required members; status defaults to "stopped".
QJsonObject show(qint64 id, const QString &title, const QString &status = "stopped") {
    return {{"id", id}, {"title", title}, {"status", status}, {"role", "host"}};
}

QList<QString> titles(const QList<HostShow> &shows) {
    QList<QString> result;
    for (const HostShow &s : shows)
        result.append(s.title);
    return result;
}

// Pumps events in slices of up to 20 ms for at most 10 s. It returns a last check of done, so a
// timeout gives false and the ASSERT fails instead of hanging.
bool waitUntil(const std::function<bool()> &done) {
    QDeadlineTimer deadline(10000);
    while (!done() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return done();
}

// The studio model against three local stand-ins of the service (development, beta,
// production), an in-memory keyring and in-memory settings.
class StudioModelTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(ServiceStandIn::certificateError(), QString());
        AppInfo::overrideForTesting("HostVRNServerDevelopment", development.baseAddress());
        AppInfo::overrideForTesting("HostVRNServerBeta", beta.baseAddress());
        AppInfo::overrideForTesting("HostVRNServerProduction", production.baseAddress());
        AppInfo::overrideForTesting("HostVRNAdministratorAccountID", adminID);

        production.addAccount(
            {"host@example.com", "secret", 42, "Host", "host@example.com", "host-production"});
        production.addAccount(
            {"admin", "adminpw", adminID, "Admin", "admin@example.com", "admin-production"});
        beta.addAccount({"admin", "adminpw", adminID, "Admin", "admin@example.com", "admin-beta"});
        beta.addAccount(
            {"host@example.com", "secret", 42, "Host", "host@example.com", "host-beta"});
        // The shows are listed out of order on purpose: the model sorts them Alpha, Zulu, alpha
        // and selects the first, id 2.
        production.setShows("host-production",
                            {show(3, "Zulu"), show(1, "alpha", "live"), show(2, "Alpha")});
        production.setShows("admin-production", {show(5, "Prod show")});
        beta.setShows("admin-beta", {show(9, "Beta show")});
    }
    void TearDown() override {
        model.reset();
        for (const char *key : {"HostVRNServerDevelopment", "HostVRNServerBeta",
                                "HostVRNServerProduction", "HostVRNAdministratorAccountID"})
            AppInfo::overrideForTesting(key, QJsonValue::Undefined);
    }

    // The factory gives each model a ProgramMediaEngine over in-memory audio and alert sound.
    StudioModel &studio() {
        if (!model)
            model = std::make_unique<StudioModel>(*defaults, keyring, [](UserDefaults &d) {
                return std::make_unique<ProgramMediaEngine>(d,
                                                            std::make_shared<InMemoryAudioSystem>(),
                                                            std::make_shared<AlertSoundInMemory>());
            });
        return *model;
    }

    // Fills the model's fields as the sign-in form would, then waits for signIn to finish.
    void signIn(const QString &login, const QString &password, bool remember) {
        studio().setUsername(login);
        studio().setPassword(password);
        studio().setRememberSession(remember);
        runTask(studio().signIn());
    }

    // Returns nullopt for a missing item, so a missing item is told apart from an empty one.
    std::optional<QByteArray> item(Server server) const {
        const auto key = qMakePair(SessionVault::service, BackendClient::rawValue(server));
        if (!keyring.items().contains(key))
            return std::nullopt;
        return keyring.items().value(key);
    }
    void storeItem(Server server, const QByteArray &token) {
        runTask(keyring.write(SessionVault::service, BackendClient::rawValue(server), token));
    }
    // Leaves both traces of a remembered session: the keyring item and the remembered server key.
    void remember(Server server, const QByteArray &token) {
        storeItem(server, token);
        defaults->setString(StudioModel::rememberedServerKey, BackendClient::rawValue(server));
    }

    ServiceStandIn development;
    ServiceStandIn beta;
    ServiceStandIn production;
    // Declared before model so it is built before the model reads it.
    std::unique_ptr<UserDefaults> defaults = UserDefaults::inMemory();
    MemorySecretStore keyring;
    std::unique_ptr<StudioModel> model;
};

// Construction only takes the remembered email as username; it sends no request and leaves
// remember off.
TEST_F(StudioModelTest, CreationReadsTheRememberedNameAndTouchesNothingElse) {
    defaults->setString(StudioModel::rememberedEmailKey, "host@example.com");
    EXPECT_EQ(studio().username(), "host@example.com");
    EXPECT_EQ(studio().server(), Server::production);
    EXPECT_FALSE(studio().rememberSession());
    EXPECT_TRUE(production.requests().empty());
    EXPECT_TRUE(studio().audioPreferences().programRequested());
}

TEST_F(StudioModelTest, RememberedSignInStoresTokenServerAndEmailAndLoadsSortedShows) {
    signIn("host@example.com", "secret", true);
    StudioModel &m = studio();
    ASSERT_TRUE(m.account());
    EXPECT_EQ(m.account()->id, 42);
    EXPECT_EQ(m.token(), QString("host-production"));
    EXPECT_EQ(m.message(), std::nullopt);
    EXPECT_EQ(m.password(), "");
    EXPECT_FALSE(m.busy());
    EXPECT_EQ(item(Server::production), QByteArray("host-production"));
    EXPECT_EQ(defaults->string(StudioModel::rememberedServerKey),
              BackendClient::rawValue(Server::production));
    EXPECT_EQ(defaults->string(StudioModel::rememberedEmailKey), QString("host@example.com"));
    // Sorting by scalar value puts uppercase letters before lowercase ones: "Alpha" < "Zulu" <
    // "alpha". The first of them, id 2, is selected.
    EXPECT_EQ(titles(m.shows()), (QList<QString>{"Alpha", "Zulu", "alpha"}));
    EXPECT_EQ(m.selectedShowID(), 2);

    // Sign-out drops the token, item, server key and shows, but keeps the email, username,
    // remember flag and server.
    m.signOut();
    EXPECT_FALSE(m.account());
    EXPECT_EQ(m.token(), std::nullopt);
    EXPECT_TRUE(m.shows().isEmpty());
    EXPECT_EQ(m.selectedShowID(), std::nullopt);
    EXPECT_EQ(item(Server::production), std::nullopt);
    EXPECT_FALSE(defaults->contains(StudioModel::rememberedServerKey));
    EXPECT_EQ(defaults->string(StudioModel::rememberedEmailKey), QString("host@example.com"));
    EXPECT_EQ(m.username(), "host@example.com");
    EXPECT_TRUE(m.rememberSession());
    EXPECT_EQ(m.server(), Server::production);
}

// A sign-in without remembering deletes the item of the server it uses and the email key, but
// development's older item stays.
TEST_F(StudioModelTest, SignInWithoutRememberingForgetsOnlyWhatItShould) {
    storeItem(Server::production, "old-production");
    storeItem(Server::development, "old-development");
    defaults->setString(StudioModel::rememberedEmailKey, "old@example.com");
    signIn("host@example.com", "secret", false);
    ASSERT_TRUE(studio().account());
    EXPECT_EQ(item(Server::production), std::nullopt);
    EXPECT_EQ(item(Server::development), QByteArray("old-development"));
    EXPECT_FALSE(defaults->contains(StudioModel::rememberedEmailKey));
    EXPECT_FALSE(defaults->contains(StudioModel::rememberedServerKey));

    // The server named as remembered loses its item too; other servers keep theirs.
    studio().signOut();
    // Now the remembered server key names development, so development's item goes too while beta's
    // stays.
    storeItem(Server::beta, "old-beta");
    defaults->setString(StudioModel::rememberedServerKey,
                        BackendClient::rawValue(Server::development));
    signIn("host@example.com", "secret", false);
    ASSERT_TRUE(studio().account());
    EXPECT_EQ(item(Server::development), std::nullopt);
    EXPECT_EQ(item(Server::beta), QByteArray("old-beta"));
    EXPECT_FALSE(defaults->contains(StudioModel::rememberedServerKey));
}

TEST_F(StudioModelTest, FailedSignInsShowTheirTextEmptyThePasswordAndKeepTheName) {
    struct Case {
        std::optional<Reply> reply;
        QString text;
    };
    const std::vector<Case> cases = {
        {std::nullopt, rejectedText}, // wrong password: the stand-in answers 401
        {Reply{200, R"({"ok":false,"token":"t","user":{"id":42,"name":"H","email":"e"}})", {}},
         unexpected},
        {Reply{200, R"({"ok":true,"token":"","user":{"id":42,"name":"H","email":"e"}})", {}},
         unexpected},
        {Reply{503, "", {}}, "Varnow returned HTTP 503."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        production.setReply(loginEndpoint, c.reply);
        signIn("host@example.com", "wrong", false);
        EXPECT_FALSE(studio().account());
        EXPECT_EQ(studio().message(), c.text);
        EXPECT_EQ(studio().password(), "");
        EXPECT_EQ(studio().username(), "host@example.com");
        EXPECT_FALSE(studio().busy());
    }
}

// While signed in, signIn, restore and chooseServer return without a request, keep the typed
// password and set no message.
TEST_F(StudioModelTest, GuardsRefuseSilently) {
    signIn("host@example.com", "secret", false);
    const size_t requests = production.requests().size();
    studio().setPassword("typed");
    runTask(studio().signIn());                   // signed in
    runTask(studio().restore());                  // signed in
    runTask(studio().chooseServer(Server::beta)); // no pending choice
    EXPECT_EQ(production.requests().size(), requests);
    EXPECT_EQ(studio().password(), "typed");
    EXPECT_EQ(studio().message(), std::nullopt);

    // The switch refuses at once for the current server and for a non-administrator.
    for (Server target : {Server::production, Server::beta}) {
        try {
            runTask(studio().switchServer(target, "host@example.com", "secret"));
            ADD_FAILURE() << "switch allowed";
        } catch (const APIError &error) {
            EXPECT_TRUE(error.isStatus(403));
        }
    }
    EXPECT_EQ(beta.requests().size(), 0u);
    EXPECT_FALSE(studio().busy());
}

TEST_F(StudioModelTest, AdministratorChoosesAServerOrCancels) {
    // The administrator's answer is held: there is no account yet, the password stays for a second
    // sign-in, and nothing is stored although remember is on.
    signIn("admin", "adminpw", true);
    StudioModel &m = studio();
    EXPECT_TRUE(m.awaitingServerChoice());
    EXPECT_FALSE(m.account());
    EXPECT_EQ(m.password(), "adminpw");
    EXPECT_EQ(m.message(), std::nullopt);
    EXPECT_TRUE(keyring.items().isEmpty());
    EXPECT_FALSE(defaults->contains(StudioModel::rememberedServerKey));
    // The refusal sends no second login, so the count stays at one.
    runTask(m.signIn()); // pending choice: refused
    EXPECT_EQ(production.requestCount(loginEndpoint), 1);

    // A failed re-authentication keeps the choice open with the password in place.
    beta.setReply(loginEndpoint, Reply{500, "", {}});
    // Beta answers 500, so the choice stays open with its message.
    runTask(m.chooseServer(Server::beta));
    EXPECT_TRUE(m.awaitingServerChoice());
    EXPECT_EQ(m.password(), "adminpw");
    EXPECT_EQ(m.message(), QString("Varnow returned HTTP 500."));

    beta.setReply(loginEndpoint, std::nullopt);
    runTask(m.chooseServer(Server::beta));
    EXPECT_FALSE(m.awaitingServerChoice());
    EXPECT_EQ(m.server(), Server::beta);
    EXPECT_EQ(m.token(), QString("admin-beta"));
    EXPECT_EQ(m.password(), "");
    EXPECT_EQ(titles(m.shows()), QList<QString>{"Beta show"});
    // Remembering takes effect only once the choice completes, on the chosen server.
    EXPECT_EQ(item(Server::beta), QByteArray("admin-beta"));
    EXPECT_EQ(defaults->string(StudioModel::rememberedServerKey),
              BackendClient::rawValue(Server::beta));

    m.signOut();
    EXPECT_EQ(item(Server::beta), std::nullopt);
    // Cancelling empties the password but keeps the name.
    signIn("admin", "adminpw", false);
    m.cancelServerChoice();
    EXPECT_FALSE(m.awaitingServerChoice());
    EXPECT_EQ(m.password(), "");
    EXPECT_EQ(m.username(), "admin");

    // Production takes the held answer without a second request.
    signIn("admin", "adminpw", false);
    const int logins = production.requestCount(loginEndpoint);
    runTask(m.chooseServer(Server::production));
    EXPECT_EQ(production.requestCount(loginEndpoint), logins);
    EXPECT_EQ(m.server(), Server::production);
    EXPECT_EQ(m.token(), QString("admin-production"));
}

// A remembered switch from production to beta deletes production's item, writes beta's and points
// the server key at beta.
TEST_F(StudioModelTest, RememberedBetaAfterRememberedProductionMovesTheItem) {
    signIn("admin", "adminpw", true);
    runTask(studio().chooseServer(Server::production));
    EXPECT_EQ(item(Server::production), QByteArray("admin-production"));

    runTask(studio().switchServer(Server::beta, "admin", "adminpw"));
    EXPECT_EQ(studio().server(), Server::beta);
    EXPECT_EQ(item(Server::production), std::nullopt);
    EXPECT_EQ(item(Server::beta), QByteArray("admin-beta"));
    EXPECT_EQ(defaults->string(StudioModel::rememberedServerKey),
              BackendClient::rawValue(Server::beta));
    EXPECT_EQ(titles(studio().shows()), QList<QString>{"Beta show"});
    EXPECT_EQ(studio().username(), "admin");
}

// Two refused switches: the administrator with a wrong password, and the host, who exists on beta
// but is not the administrator. Both throw APIError with the text, and the production session,
// shows, selection and empty message stay.
TEST_F(StudioModelTest, FailedSwitchKeepsTheSession) {
    signIn("admin", "adminpw", false);
    runTask(studio().chooseServer(Server::production));
    const auto shows = studio().shows();
    for (const auto &[login, text] :
         {std::pair<QString, QString>{"admin", rejectedText}, {"host@example.com", noHostAccess}}) {
        const QString password = login == "admin" ? "wrong" : "secret";
        try {
            runTask(studio().switchServer(Server::beta, login, password));
            ADD_FAILURE() << "switched";
        } catch (const APIError &error) {
            EXPECT_EQ(error.message(), text);
        }
        EXPECT_EQ(studio().server(), Server::production);
        EXPECT_EQ(studio().token(), QString("admin-production"));
        EXPECT_EQ(studio().shows(), shows);
        EXPECT_EQ(studio().selectedShowID(), 5);
        EXPECT_EQ(studio().message(), std::nullopt);
        EXPECT_FALSE(studio().busy());
    }
}

// The keyring fails with code -25308 and no text. Sign-in still succeeds and loads the shows, but
// the server key is not written and the old email stays.
TEST_F(StudioModelTest, FailedKeyringSaveStillSignsIn) {
    defaults->setString(StudioModel::rememberedEmailKey, "old@example.com");
    keyring.failWrites({-25308, ""});
    signIn("host@example.com", "secret", true);
    EXPECT_TRUE(studio().account());
    EXPECT_EQ(studio().message(),
              QString("Could not save the session in the keyring. Error -25308"));
    EXPECT_FALSE(defaults->contains(StudioModel::rememberedServerKey));
    EXPECT_EQ(defaults->string(StudioModel::rememberedEmailKey), QString("old@example.com"));
    EXPECT_EQ(studio().shows().size(), 3);

    // A 404 from the shows endpoint gives its own text.
    production.setReply(showsEndpoint, Reply{404, "", {}});
    runTask(studio().refreshShows());
    EXPECT_EQ(studio().message(), QString("The app endpoint is unavailable on this server."));
}

TEST_F(StudioModelTest, RestoreSignsInAgainWithTheRememberedToken) {
    // Only the item is stored, with no server key, so restore uses production.
    storeItem(Server::production, "host-production"); // no server key: production
    runTask(studio().restore());
    EXPECT_EQ(studio().account()->id, 42);
    EXPECT_TRUE(studio().rememberSession());
    EXPECT_EQ(studio().shows().size(), 3);
    // The first request carries the stored token as a bearer token.
    EXPECT_EQ(production.requests().at(0).headers.value("authorization"), "Bearer host-production");
    EXPECT_FALSE(studio().busy());

    // A remembered server that names no server (here with a trailing slash) means production.
    studio().signOut();
    storeItem(Server::production, "host-production");
    defaults->setString(StudioModel::rememberedServerKey,
                        BackendClient::rawValue(Server::beta) + "/");
    runTask(studio().restore());
    ASSERT_TRUE(studio().account());
    EXPECT_EQ(studio().server(), Server::production);
    EXPECT_EQ(beta.requests().size(), 0u);
}

TEST_F(StudioModelTest, RestoreOfTheAdministratorOnBetaAndOfAnotherAccount) {
    // The administrator's beta token restores a session on beta.
    remember(Server::beta, "admin-beta");
    runTask(studio().restore());
    EXPECT_EQ(studio().server(), Server::beta);
    EXPECT_EQ(studio().account()->id, adminID);
    studio().signOut();

    // The host's token on beta is refused with the no-host-access text because the host is not the
    // administrator. Its item and key are forgotten and the server falls back to production.
    remember(Server::beta, "host-beta");
    runTask(studio().restore());
    EXPECT_FALSE(studio().account());
    EXPECT_EQ(studio().server(), Server::production);
    EXPECT_EQ(studio().message(), noHostAccess);
    EXPECT_EQ(item(Server::beta), std::nullopt);
    EXPECT_FALSE(defaults->contains(StudioModel::rememberedServerKey));
}

TEST_F(StudioModelTest, RestoreFailuresForgetOnlyARejectedToken) {
    struct Case {
        Reply reply;
        QString text;
        bool forgotten;
    };
    // Only 401 and 403 forget the item and server key; ok false, 404 and 502 leave both in place.
    const std::vector<Case> cases = {
        {{401, "", {}}, rejectedText, true},
        {{403, "", {}}, noHostAccess, true},
        {{200, R"({"ok":false,"user":{"id":42,"name":"H","email":"e"}})", {}}, unexpected, false},
        {{404, "", {}}, "The app endpoint is unavailable on this server.", false},
        {{502, "", {}}, "Varnow returned HTTP 502.", false},
    };
    // The email set once stays as username after every failure.
    defaults->setString(StudioModel::rememberedEmailKey, "host@example.com");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        remember(Server::production, "host-production");
        production.setReply(meEndpoint, c.reply);
        runTask(studio().restore());
        EXPECT_FALSE(studio().account());
        EXPECT_EQ(studio().message(), c.text);
        EXPECT_EQ(item(Server::production).has_value(), !c.forgotten);
        EXPECT_EQ(defaults->contains(StudioModel::rememberedServerKey), !c.forgotten);
        EXPECT_EQ(studio().username(), "host@example.com");
        EXPECT_FALSE(studio().busy());
    }

    // No connection: item and key stay.
    remember(Server::production, "host-production");
    // The production address now points at port 1 on the loopback interface, where the connection
    // fails.
    AppInfo::overrideForTesting("HostVRNServerProduction", "https://127.0.0.1:1");
    remember(Server::production, "host-production");
    runTask(studio().restore());
    EXPECT_FALSE(studio().account());
    EXPECT_TRUE(studio().message());
    EXPECT_TRUE(item(Server::production));
    EXPECT_TRUE(defaults->contains(StudioModel::rememberedServerKey));
}

// With no stored token, restore sends nothing.
TEST_F(StudioModelTest, RestoreWithoutTokenOrWhileBusyDoesNothing) {
    runTask(studio().restore());
    EXPECT_TRUE(production.requests().empty());

    storeItem(Server::production, "host-production");
    production.holdReplies(loginEndpoint, true);
    studio().setUsername("host@example.com");
    studio().setPassword("secret");
    auto signingIn = studio().signIn();
    ASSERT_TRUE(studio().busy());
    // Restore while busy sends no request to the me endpoint.
    runTask(studio().restore());
    EXPECT_EQ(production.requestCount(meEndpoint), 0);
    // The held request must arrive before it is released by index.
    ASSERT_TRUE(waitUntil([&] { return production.heldCount() == 1; }));
    production.releaseHeld(0);
    runTask(std::move(signingIn));
    EXPECT_TRUE(studio().account());
}

// A pending server choice blocks restore even with a stored token.
TEST_F(StudioModelTest, PendingChoiceBlocksRestoreAndBusyBlocksCancel) {
    storeItem(Server::production, "host-production");
    signIn("admin", "adminpw", false);
    ASSERT_TRUE(studio().awaitingServerChoice());
    runTask(studio().restore());
    EXPECT_EQ(production.requestCount(meEndpoint), 0);
    EXPECT_FALSE(studio().account());

    beta.holdReplies(loginEndpoint, true);
    auto choosing = studio().chooseServer(Server::beta);
    ASSERT_TRUE(studio().busy());
    // Cancel is refused while busy, so the choice and password stay and the held choice then
    // completes on beta.
    studio().cancelServerChoice(); // busy: refused
    EXPECT_TRUE(studio().awaitingServerChoice());
    EXPECT_EQ(studio().password(), "adminpw");
    ASSERT_TRUE(waitUntil([&] { return beta.heldCount() == 1; }));
    beta.releaseHeld(0);
    runTask(std::move(choosing));
    EXPECT_EQ(studio().server(), Server::beta);
    EXPECT_EQ(studio().token(), QString("admin-beta"));
}

// The login on beta is answered but the shows request is held. The list and selection are already
// cleared while the server and token are beta's.
TEST_F(StudioModelTest, SwitchEmptiesTheListBeforeTheNewOneArrives) {
    signIn("admin", "adminpw", false);
    runTask(studio().chooseServer(Server::production));
    ASSERT_EQ(studio().selectedShowID(), 5);

    beta.holdReplies(showsEndpoint, true);
    auto switching = studio().switchServer(Server::beta, "admin", "adminpw");
    ASSERT_TRUE(waitUntil([&] { return beta.heldCount() == 1; }));
    EXPECT_TRUE(studio().busy());
    EXPECT_TRUE(studio().shows().isEmpty());
    EXPECT_EQ(studio().selectedShowID(), std::nullopt);
    EXPECT_EQ(studio().server(), Server::beta);
    EXPECT_EQ(studio().token(), QString("admin-beta"));
    beta.releaseHeld(0);
    runTask(std::move(switching));
    EXPECT_EQ(titles(studio().shows()), QList<QString>{"Beta show"});
    EXPECT_EQ(studio().selectedShowID(), 9);
    EXPECT_FALSE(studio().busy());
}

// Sign-out while a restore or a server switch waits for the service: the late answer
// must not sign the host in again nor store a token.
TEST_F(StudioModelTest, SignOutDropsARestoreOrSwitchInFlight) {
    // The restore's request is in flight when sign-out comes; the late answer signs nobody in and
    // asks for no shows.
    remember(Server::production, "host-production");
    auto restoring = studio().restore();
    ASSERT_TRUE(studio().busy());
    studio().signOut();
    runTask(std::move(restoring));
    EXPECT_FALSE(studio().account());
    EXPECT_EQ(studio().token(), std::nullopt);
    EXPECT_FALSE(studio().busy());
    EXPECT_TRUE(studio().shows().isEmpty());
    EXPECT_EQ(production.requestCount(showsEndpoint), 0);

    // The switch is dropped: the server stays production, and the keyring is empty because
    // sign-out removed production's item and beta's was never written.
    signIn("admin", "adminpw", true);
    runTask(studio().chooseServer(Server::production));
    auto switching = studio().switchServer(Server::beta, "admin", "adminpw");
    studio().signOut();
    runTask(std::move(switching));
    EXPECT_FALSE(studio().account());
    EXPECT_EQ(studio().server(), Server::production);
    EXPECT_TRUE(keyring.items().isEmpty());
    EXPECT_FALSE(defaults->contains(StudioModel::rememberedServerKey));
    EXPECT_FALSE(studio().busy());

    // A remembered beta session: sign-out while signed out only knows production, yet
    // the token of the dropped restore is forgotten too.
    remember(Server::beta, "admin-beta");
    auto restoringBeta = studio().restore();
    ASSERT_TRUE(studio().busy());
    studio().signOut();
    runTask(std::move(restoringBeta));
    EXPECT_FALSE(studio().account());
    EXPECT_EQ(studio().server(), Server::production);
    EXPECT_EQ(item(Server::beta), std::nullopt);
    EXPECT_FALSE(defaults->contains(StudioModel::rememberedServerKey));
    EXPECT_FALSE(studio().busy());
}

// A keyring whose reads wait until released, as a slow Secret Service does.
class HeldReadKeyring : public QObject, public SecretStore {
    Q_OBJECT
public:
    // Holds a reference to the fixture's keyring, so every read and write reaches the same items
    // that item() inspects.
    explicit HeldReadKeyring(MemorySecretStore &items) : m_items(items) {}
    QCoro::Task<Status> write(QString service, QString account, QByteArray secret) override {
        co_return co_await m_items.write(service, account, secret);
    }
    // Counts the read in waiting, then suspends until released is emitted before reading.
    QCoro::Task<std::optional<QByteArray>> read(QString service, QString account) override {
        ++waiting;
        co_await qCoro(this, &HeldReadKeyring::released);
        co_return co_await m_items.read(service, account);
    }
    QCoro::Task<> remove(QString service, QString account) override {
        co_await m_items.remove(service, account);
    }
    int waiting = 0;

signals:
    void released();

private:
    MemorySecretStore &m_items;
};

// While the keyring read waits the model is not yet busy. The sign-out before the release makes
// the restored beta item be deleted, with no request to beta.
TEST_F(StudioModelTest, SignOutWhileTheKeyringReadsForgetsTheRestoredToken) {
    remember(Server::beta, "admin-beta");
    HeldReadKeyring held(keyring);
    // A local model over the held keyring in place of studio(); item() still sees the underlying
    // keyring.
    StudioModel studio(*defaults, held, [](UserDefaults &d) {
        return std::make_unique<ProgramMediaEngine>(d, std::make_shared<InMemoryAudioSystem>(),
                                                    std::make_shared<AlertSoundInMemory>());
    });
    auto restoring = studio.restore();
    ASSERT_EQ(held.waiting, 1);
    EXPECT_FALSE(studio.busy());
    studio.signOut();
    emit held.released();
    runTask(std::move(restoring));
    EXPECT_FALSE(studio.account());
    EXPECT_EQ(item(Server::beta), std::nullopt);
    EXPECT_EQ(beta.requestCount(meEndpoint), 0);
}

// The keyring answers only after the host signed in, out and in again on the remembered
// server: the item now belongs to the new session and stays.
TEST_F(StudioModelTest, ALateKeyringAnswerLeavesTheItemOfANewSessionOnItsServer) {
    remember(Server::production, "old-token");
    HeldReadKeyring held(keyring);
    // Assigned to model so studio() and signIn use this model with the held keyring.
    model = std::make_unique<StudioModel>(*defaults, held, [](UserDefaults &d) {
        return std::make_unique<ProgramMediaEngine>(d, std::make_shared<InMemoryAudioSystem>(),
                                                    std::make_shared<AlertSoundInMemory>());
    });
    auto restoring = studio().restore();
    ASSERT_EQ(held.waiting, 1);
    // These sign-ins run while the restore's read waits and write their items through the held
    // keyring.
    signIn("host@example.com", "secret", true);
    studio().signOut();
    signIn("host@example.com", "secret", true);
    ASSERT_EQ(item(Server::production), QByteArray("host-production"));
    emit held.released();
    runTask(std::move(restoring));
    // The late read of "old-token" is not applied, and the new session's item stays.
    EXPECT_EQ(studio().token(), QString("host-production"));
    EXPECT_EQ(item(Server::production), QByteArray("host-production"));
}

// The restore's me request is held, so the model is busy when the switch comes.
TEST_F(StudioModelTest, RefusedSwitchDuringARestoreLeavesItBusyAndRunning) {
    signIn("admin", "adminpw", true);
    runTask(studio().chooseServer(Server::production));
    // Signed out, then a remembered administrator session comes back slowly.
    studio().signOut();
    remember(Server::production, "admin-production");
    production.holdReplies(meEndpoint, true);
    auto restoring = studio().restore();
    ASSERT_TRUE(waitUntil([&] { return production.heldCount() == 1; }));
    ASSERT_TRUE(studio().busy());
    try {
        runTask(studio().switchServer(Server::beta, "admin", "adminpw"));
        ADD_FAILURE() << "the switch was not refused";
    } catch (const APIError &error) {
        // The switch is refused with 403 while the restore stays busy and later completes.
        EXPECT_TRUE(error.isStatus(403));
    }
    EXPECT_TRUE(studio().busy());
    EXPECT_EQ(beta.requestCount(loginEndpoint), 0);
    production.releaseHeld(0);
    runTask(std::move(restoring));
    EXPECT_TRUE(studio().account());
    EXPECT_FALSE(studio().busy());
}

TEST_F(StudioModelTest, RefreshAppliesOnlyTheNewestAnswerOfTheCurrentToken) {
    // Without a token nothing is sent and showsRequest stays 0.
    runTask(studio().refreshShows()); // no token
    EXPECT_EQ(studio().showsRequest(), 0);
    EXPECT_TRUE(production.requests().empty());

    signIn("host@example.com", "secret", false);
    production.holdReplies(showsEndpoint, true);
    auto older = studio().refreshShows();
    ASSERT_TRUE(waitUntil([&] { return production.heldCount() == 1; }));
    auto newer = studio().refreshShows();
    ASSERT_TRUE(waitUntil([&] { return production.heldCount() == 2; }));

    // The newer answer holds id 2 twice. Only the first, "B", is kept, and sorting puts "A" (id 7)
    // first.
    const QByteArray newList =
        R"({"ok":true,"shows":[{"id":2,"title":"B","status":"live","role":"host"},)"
        R"({"id":2,"title":"dup","status":"live","role":"host"},)"
        R"({"id":7,"title":"A","status":"live","role":"host"}]})";
    production.releaseHeld(1, Reply{200, newList, {}});
    runTask(std::move(newer));
    EXPECT_EQ(titles(studio().shows()), (QList<QString>{"A", "B"}));
    // The selected id 2 is still listed, so it stays selected.
    EXPECT_EQ(studio().selectedShowID(), 2); // still listed though it moved

    // The older request fails after the newer one was applied; its 500 is ignored and sets no
    // message.
    production.releaseHeld(0, Reply{500, "", {}});
    runTask(std::move(older));
    EXPECT_EQ(titles(studio().shows()), (QList<QString>{"A", "B"}));
    EXPECT_EQ(studio().message(), std::nullopt);

    // An answer after sign-out is dropped.
    auto late = studio().refreshShows();
    ASSERT_TRUE(waitUntil([&] { return production.heldCount() == 1; }));
    studio().signOut();
    production.releaseHeld(0);
    runTask(std::move(late));
    EXPECT_TRUE(studio().shows().isEmpty());
}

// Show 3 is absent from the new list, so the selection goes to the first in sorted order: "a", id
// 6.
TEST_F(StudioModelTest, RefreshSelectionAndFailures) {
    signIn("host@example.com", "secret", false);
    studio().setSelectedShowID(3);
    production.setReply(showsEndpoint, Reply{200,
                                             R"({"ok":true,"shows":[
        {"id":8,"title":"b","status":"live","role":"host"},
        {"id":6,"title":"a","status":"live","role":"host"}]})",
                                             {}});
    runTask(studio().refreshShows());
    EXPECT_EQ(studio().selectedShowID(), 6); // vanished: the first of the new order

    // A failed refresh sets its text but keeps the list and selection.
    production.setReply(showsEndpoint, Reply{401, "", {}});
    runTask(studio().refreshShows());
    EXPECT_EQ(studio().message(), rejectedText);
    EXPECT_EQ(studio().shows().size(), 2);
    EXPECT_EQ(studio().selectedShowID(), 6);

    production.setReply(showsEndpoint, Reply{200, R"({"ok":false,"shows":[]})", {}});
    runTask(studio().refreshShows());
    EXPECT_EQ(studio().message(), unexpected);
    EXPECT_EQ(studio().shows().size(), 2);

    // An empty successful list clears the shows and selection but leaves the earlier message.
    production.setReply(showsEndpoint, Reply{200, R"({"ok":true,"shows":[]})", {}});
    runTask(studio().refreshShows());
    EXPECT_TRUE(studio().shows().isEmpty());
    EXPECT_EQ(studio().selectedShowID(), std::nullopt);
    EXPECT_EQ(studio().message(), unexpected); // success leaves the text
}

// Expected order: "f" (0x66) before "éa" (0xE9), "éa" and the normalised "éb" in order, then
// U+FF21 and U+1F600. Comparing UTF-16 units would put U+1F600 first, since its first unit is
// 0xD83D.
TEST_F(StudioModelTest, TitlesSortByScalarValuesAfterNormalisation) {
    signIn("host@example.com", "secret", false);
    // "e" + combining acute equals "é" after NFC; U+FF21 sorts before U+1F600.
    production.setReply(showsEndpoint, Reply{200,
                                             R"({"ok":true,"shows":[
        {"id":1,"title":"\ud83d\ude00","status":"s","role":"r"},
        {"id":2,"title":"\uff21","status":"s","role":"r"},
        {"id":3,"title":"\u00e9a","status":"s","role":"r"},
        {"id":4,"title":"e\u0301b","status":"s","role":"r"},
        {"id":5,"title":"f","status":"s","role":"r"}]})",
                                             {}});
    runTask(studio().refreshShows());
    QList<qint64> ids;
    for (const HostShow &s : studio().shows())
        ids.append(s.id);
    EXPECT_EQ(ids, (QList<qint64>{5, 3, 4, 2, 1}));
}

} // namespace

#include "StudioModelTest.moc"
