/*
 * Tests the update check end to end against a feed served by a local HTTP server, with a libsodium
 * key pair made for each test. SetUp points AppInfo's feed address and public key at that server
 * and key and fixes the running version at 1.2.0, build 20. TearDown removes these overrides
 * again. signedFeed wraps a release object as base64 JSON bytes plus a detached signature over
 * exactly those bytes. check() builds a fresh controller, starts it and waits for one result, so
 * the tests share only the fixture's feed, headers and request count.
 */
#include "Services/UpdateController.h"

#include "AppInfo.h"
#include "RunTask.h"
#include "ServiceStandIn.h"

#include <QElapsedTimer>
#include <QHttpServer>
#include <QHttpServerResponse>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>
#include <gtest/gtest.h>
#include <sodium.h>

namespace {

using Kind = UpdateController::Result::Kind;

QByteArray b64(const QByteArray &bytes) {
    return bytes.toBase64();
}

// A signing key, a feed served on loopback, and AppInfo pointing at both.
class UpdateControllerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // sodium_init returns 1 when libsodium is already initialised and -1 on failure, so only a
        // negative value stops the test.
        ASSERT_GE(sodium_init(), 0);
        publicKey.resize(crypto_sign_PUBLICKEYBYTES);
        secretKey.resize(crypto_sign_SECRETKEYBYTES);
        crypto_sign_keypair(reinterpret_cast<unsigned char *>(publicKey.data()),
                            reinterpret_cast<unsigned char *>(secretKey.data()));
        server.route("/feed.json", [this] {
            ++requests;
            QHttpServerResponse response("application/json", feed);
            for (const auto &[name, value] : feedHeaders)
                response.addHeader(name, value);
            return response;
        });
        // Port 0 lets the system pick a free port; listen returns 0 when it cannot bind, which the
        // next assertion rejects.
        const quint16 port = server.listen(QHostAddress::LocalHost, 0);
        ASSERT_NE(port, 0);
        AppInfo::overrideForTesting(UpdateController::feedKey,
                                    QStringLiteral("http://127.0.0.1:%1/feed.json").arg(port));
        AppInfo::overrideForTesting(UpdateController::publicKeyKey, QString(b64(publicKey)));
        // Every expected message compares against this version and build, 1.2.0 (20).
        AppInfo::overrideForTesting("CFBundleShortVersionString", "1.2.0");
        AppInfo::overrideForTesting("CFBundleVersion", "20");
    }
    void TearDown() override {
        // Passing Undefined drops each override, so a test that changed the feed or key leaves
        // nothing behind for the next one.
        for (const QString &key :
             {UpdateController::feedKey, UpdateController::publicKeyKey,
              QStringLiteral("CFBundleShortVersionString"), QStringLiteral("CFBundleVersion")})
            AppInfo::overrideForTesting(key, QJsonValue::Undefined);
    }

    QByteArray signedFeed(const QJsonObject &fields, const QByteArray &key) const {
        // The signature covers these compact bytes, and the feed carries them base64-encoded
        // rather than as a nested object, so the verifier checks the very bytes that were signed.
        const QByteArray item = QJsonDocument(fields).toJson(QJsonDocument::Compact);
        QByteArray signature(crypto_sign_BYTES, '\0');
        crypto_sign_detached(reinterpret_cast<unsigned char *>(signature.data()), nullptr,
                             reinterpret_cast<const unsigned char *>(item.data()),
                             quint64(item.size()),
                             reinterpret_cast<const unsigned char *>(key.data()));
        return QJsonDocument(QJsonObject{{"item", QString(b64(item))},
                                         {"signature", QString(b64(signature))}})
            .toJson();
    }
    static QJsonObject release(const QString &version, const QString &build,
                               const QString &page = "https://www.example.com/download") {
        return {{"version", version}, {"build", build}, {"downloadPage", page}};
    }
    // start() must come before checkForUpdates; ChecksOnlyOnceStartedAndOneAtATime shows that a
    // check on an unstarted controller fails without a request.
    UpdateController::Result check() {
        UpdateController controller;
        controller.start();
        return runTask(controller.checkForUpdates());
    }

    QByteArray publicKey;
    QByteArray secretKey;
    QHttpServer server;
    QByteArray feed;
    QList<QPair<QByteArray, QByteArray>> feedHeaders;
    // Counts hits on the feed route, so a test can prove that no request was made at all.
    int requests = 0;
};

TEST_F(UpdateControllerTest, ANewerSignedReleaseOffersItsDownloadPage) {
    feed = signedFeed(release("1.10.0", "3"), secretKey);
    const auto result = check();
    EXPECT_EQ(result.kind, Kind::available);
    EXPECT_EQ(result.downloadPage, QUrl("https://www.example.com/download"));
    EXPECT_EQ(result.message, "Varnow Host 1.10.0 (3) is available. You have version 1.2.0 (20).");

    // Version 1.2.0 equals the running one, but build 21 is later than 20, so the release still
    // counts as newer.
    feed = signedFeed(release("1.2.0", "21"), secretKey); // same version, later build
    EXPECT_EQ(check().kind, Kind::available);
}

TEST_F(UpdateControllerTest, SameOrOlderReleasesAreUpToDate) {
    for (const auto &[version, build] :
         {std::pair{"1.2.0", "20"}, std::pair{"1.1.9", "99"}, std::pair{"1.2", "20"}}) {
        feed = signedFeed(release(version, build), secretKey);
        const auto result = check();
        EXPECT_EQ(result.kind, Kind::upToDate) << version;
        EXPECT_EQ(result.message, "Varnow Host 1.2.0 (20) is the newest version.");
    }
}

TEST_F(UpdateControllerTest, ForgedOrMalformedFeedsFail) {
    QByteArray otherPublic(crypto_sign_PUBLICKEYBYTES, '\0');
    QByteArray otherSecret(crypto_sign_SECRETKEYBYTES, '\0');
    crypto_sign_keypair(reinterpret_cast<unsigned char *>(otherPublic.data()),
                        reinterpret_cast<unsigned char *>(otherSecret.data()));
    // A genuine signature over another release.
    QJsonObject tamperedFeed =
        QJsonDocument::fromJson(signedFeed(release("1.0.0", "1"), secretKey)).object();
    // Keeps the genuine signature of the 1.0.0 item but swaps in the 9.0.0 item's bytes, so the
    // signature no longer matches what it covers.
    tamperedFeed["item"] =
        QJsonDocument::fromJson(signedFeed(release("9.0.0", "1"), secretKey)).object()["item"];
    const QByteArray tampered = QJsonDocument(tamperedFeed).toJson();
    // The expected failure for all of these is the same: a wrong key, a swapped item, download
    // pages with a file: or javascript: scheme, a non-numeric version, a body that is not JSON,
    // and an object without the item and signature fields.
    const QList<QByteArray> feeds = {
        signedFeed(release("9.0.0", "1"), otherSecret),
        tampered,
        signedFeed(release("9.0.0", "1", "file:///etc/passwd"), secretKey),
        signedFeed(release("9.0.0", "1", "javascript:alert(1)"), secretKey),
        signedFeed(release("nine", "1"), secretKey),
        "not json",
        "{}",
    };
    for (const QByteArray &body : feeds) {
        feed = body;
        const auto result = check();
        EXPECT_EQ(result.kind, Kind::failed) << body.constData();
        EXPECT_EQ(result.message, "The update information could not be verified. Try again later.");
        EXPECT_TRUE(result.downloadPage.isEmpty());
    }
}

// An answer larger than any feed fails without being read to its end.
TEST_F(UpdateControllerTest, AnAnswerLargerThanAnyFeedFails) {
    // Four mebibytes of spaces, served in one response, are more than the test expects any feed to
    // be.
    feed = QByteArray(4 * 1024 * 1024, ' ');
    const auto result = check();
    EXPECT_EQ(result.kind, Kind::failed);
    EXPECT_TRUE(result.message.endsWith("Try again later.")) << result.message.toStdString();
    EXPECT_TRUE(result.downloadPage.isEmpty());
}

// An answer that comes larger than any feed fails as soon as it passes that size, not at the
// transfer's time-out: one without end, sent as fast as the socket takes it, and a small
// one that inflates to 4 MiB.
TEST_F(UpdateControllerTest, AnAnswerThatGrowsPastAnyFeedFailsAtOnce) {
    EndlessServer endless("application/json", "{\"item\": \"");
    // qCompress puts a four-byte length before the zlib data, and mid(4) removes it, so the body
    // is a raw zlib stream that inflates to 4 MiB.
    feed = qCompress(QByteArray(4 * 1024 * 1024, ' ')).mid(4); // a zlib stream
    feedHeaders = {{"Content-Encoding", "deflate"}};
    // Saves the loopback feed address before the loop overrides it, so the second pass fetches the
    // deflated feed.
    const QString inflating = AppInfo::text(UpdateController::feedKey);
    for (const QString &address : {endless.url("/feed.json").toString(), inflating}) {
        SCOPED_TRACE(address.toStdString());
        AppInfo::overrideForTesting(UpdateController::feedKey, address);
        QElapsedTimer took;
        took.start();
        const auto result = check();
        // Twenty seconds bounds how long both checks may take before they count as having waited
        // for a time-out.
        EXPECT_LT(took.elapsed(), 20000);
        EXPECT_EQ(result.kind, Kind::failed);
        EXPECT_EQ(result.message.toStdString(),
                  "The update information could not be verified. Try again later.");
    }
    // The controller has to close its connection to the endless server after failing; the test
    // waits up to ten seconds for that.
    EXPECT_TRUE(QTest::qWaitFor([&] { return endless.openConnections() == 0; }, 10000));
}

TEST_F(UpdateControllerTest, WithoutAValidKeyEveryCheckFailsWithoutAsking) {
    feed = signedFeed(release("9.0.0", "1"), secretKey);
    for (const QJsonValue &key :
         {QJsonValue(QString()), QJsonValue("not base64!"), QJsonValue(QString(b64("short"))),
          QJsonValue(QJsonValue::Undefined)}) {
        AppInfo::overrideForTesting(UpdateController::publicKeyKey,
                                    key.isUndefined() ? QJsonValue(QJsonValue::Null) : key);
        const auto result = check();
        EXPECT_EQ(result.kind, Kind::failed);
        EXPECT_EQ(result.message,
                  "Updates cannot be checked: this copy of Varnow Host has no valid update key.");
    }
    // No request reached the server, so a bad key is rejected before any network access.
    EXPECT_EQ(requests, 0);
}

TEST_F(UpdateControllerTest, ChecksOnlyOnceStartedAndOneAtATime) {
    feed = signedFeed(release("1.0.0", "1"), secretKey);
    UpdateController controller;
    EXPECT_FALSE(controller.canCheckForUpdates());
    EXPECT_EQ(runTask(controller.checkForUpdates()).kind, Kind::failed);
    EXPECT_EQ(requests, 0);
    controller.start();
    EXPECT_TRUE(controller.canCheckForUpdates());
    auto first = controller.checkForUpdates();
    // While the first check is still pending, a second one is refused; it becomes possible again
    // only after the first result arrives.
    EXPECT_FALSE(controller.canCheckForUpdates());
    EXPECT_EQ(runTask(std::move(first)).kind, Kind::upToDate);
    EXPECT_TRUE(controller.canCheckForUpdates());
    EXPECT_EQ(requests, 1);
}

TEST_F(UpdateControllerTest, AServerFailureIsASentence) {
    AppInfo::overrideForTesting(
        UpdateController::feedKey,
        AppInfo::text(UpdateController::feedKey).replace("feed.json", "missing.json"));
    const auto result = check();
    EXPECT_EQ(result.kind, Kind::failed);
    EXPECT_TRUE(result.message.startsWith("The update check failed: "))
        << result.message.toStdString();
}

TEST(UpdateVersionsTest, CompareNumerically) {
    // Parts compare as numbers, so 10 is greater than 9, and missing parts count as zero; a
    // non-numeric part or an empty string gives no ordering.
    EXPECT_EQ(UpdateController::compareVersions("1.10", "1.9"), 1);
    EXPECT_EQ(UpdateController::compareVersions("1.0.0", "1"), 0);
    EXPECT_EQ(UpdateController::compareVersions("2", "10"), -1);
    EXPECT_EQ(UpdateController::compareVersions("1.x", "1"), std::nullopt);
    EXPECT_EQ(UpdateController::compareVersions("", "1"), std::nullopt);
}

} // namespace
