// The description that points the installed application at a local stand-in: only https
// servers on the loopback address, one certificate, and a file of this user's alone.
#include "StandInService.h"

#include "ServiceStandIn.h"
#include "Services/StandInTrust.h"

#include <QFile>
#include <QJsonDocument>
#include <QSslCertificate>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QJsonObject description(const QString &production, const QByteArray &certificate) {
    return StandInService{"https://127.0.0.1:4001", "https://[::1]:4002", production, 1,
                          certificate}
        .toJson();
}

QByteArray standInCertificate() {
    return QSslCertificate(ServiceStandIn::certificateDer(), QSsl::Der).toPem();
}

TEST(StandInServiceTest, AcceptsOnlyHttpsServersOnTheLoopbackAddress) {
    ASSERT_TRUE(ServiceStandIn::certificateError().isEmpty());
    struct Case {
        const char *production;
        bool accepted;
    } cases[] = {
        {"https://127.0.0.1:4003", true},
        {"https://127.0.0.2:4003", true},
        {"http://127.0.0.1:4003", false},
        {"https://192.168.1.20:4003", false},
        {"https://www.varnow.example", false},
        {"https://localhost.varnow.example:4003", false},
        {"https://127.0.0.1", false},
        {"https://127.0.0.1:4003/hostcenter", false},
        {"", false},
    };
    for (const Case &c : cases) {
        QString error;
        const auto service = StandInService::fromJson(
            description(QString::fromLatin1(c.production), standInCertificate()), error);
        EXPECT_EQ(service.has_value(), c.accepted) << c.production;
        EXPECT_EQ(error.isEmpty(), c.accepted) << c.production;
    }
}

TEST(StandInServiceTest, RefusesAMissingOrBrokenCertificate) {
    for (const QByteArray &certificate :
         {QByteArray(),
          QByteArray("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"),
          standInCertificate() + standInCertificate()}) {
        QString error;
        EXPECT_FALSE(
            StandInService::fromJson(description("https://127.0.0.1:4003", certificate), error));
        EXPECT_EQ(error, "The stand-in's certificate is not one PEM certificate.");
    }
}

TEST(StandInServiceTest, ReadsOnlyAFileOfItsOwnerAlone) {
    ASSERT_TRUE(ServiceStandIn::certificateError().isEmpty());
    QTemporaryDir folder;
    const QByteArray valid =
        QJsonDocument(description("https://127.0.0.1:4003", standInCertificate())).toJson();
    struct Case {
        const char *name;
        QByteArray content;
        QFileDevice::Permissions permissions;
        bool accepted;
    } cases[] = {
        {"own", valid, QFileDevice::ReadOwner | QFileDevice::WriteOwner, true},
        {"group-writable", valid,
         QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::WriteGroup, false},
        {"world-writable", valid,
         QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::WriteOther, false},
        {"not-json", "servers: none", QFileDevice::ReadOwner | QFileDevice::WriteOwner, false},
        {"array", "[]", QFileDevice::ReadOwner | QFileDevice::WriteOwner, false},
    };
    for (const Case &c : cases) {
        QFile file(folder.filePath(c.name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(c.content);
        file.close();
        file.setPermissions(c.permissions);
        QString error;
        const auto service = StandInService::read(file.fileName(), ::geteuid(), error);
        EXPECT_EQ(service.has_value(), c.accepted) << c.name << ": " << error.toStdString();
        // Anyone else's, however protected, is refused.
        EXPECT_FALSE(StandInService::read(file.fileName(), ::geteuid() + 1, error)) << c.name;
        if (service) {
            EXPECT_EQ(service->production, "https://127.0.0.1:4003");
        }
    }
    // A folder others may write to could swap the file.
    ASSERT_EQ(::chmod(QFile::encodeName(folder.path()).constData(), 0770), 0);
    QString error;
    EXPECT_FALSE(StandInService::read(folder.filePath("own"), ::geteuid(), error));
    ASSERT_EQ(::chmod(QFile::encodeName(folder.path()).constData(), 0700), 0);
    EXPECT_FALSE(StandInService::read(folder.filePath("missing"), ::geteuid(), error));
    EXPECT_TRUE(error.startsWith("Cannot read the stand-in's description"));
}

// The stand-in's certificate is no authority: it is taken from the stand-in's own servers
// on the loopback address, and from nowhere else.
TEST(StandInServiceTest, TheCertificateIsTrustedAtTheStandInsServersOnly) {
    ASSERT_TRUE(ServiceStandIn::certificateError().isEmpty());
    const QByteArray certificate = ServiceStandIn::certificateDer();
    StandInTrust::trust(certificate, {QUrl("https://127.0.0.1:4001"), QUrl("https://[::1]:4002")});
    struct Case {
        const char *url;
        bool sameCertificate;
        bool accepted;
    } cases[] = {
        {"https://127.0.0.1:4001/app-controls/login", true, true},
        {"https://[::1]:4002/hostcenter/", true, true},
        {"https://127.0.0.1:4003/", true, false},
        {"https://www.varnow.example/", true, false},
        {"https://models.varnow.example:4001/", true, false},
        {"http://127.0.0.1:4001/", true, false},
        {"https://127.0.0.1:4001/", false, false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(StandInTrust::accepts(QUrl(c.url),
                                        c.sameCertificate ? certificate : QByteArray("other")),
                  c.accepted)
            << c.url;
    // The pages' engine would take it at every port of a server's host once it took it at
    // one: those requests are refused before they are made.
    struct PageCase {
        const char *url;
        bool refused;
    } pageCases[] = {
        {"https://127.0.0.1:4001/hostcenter/", false},
        {"wss://[::1]:4002/socket", false},
        {"https://127.0.0.1:4003/", true},
        {"wss://127.0.0.1:4003/socket", true},
        {"https://[::1]:4001/", true},
        {"https://127.0.0.1/", true},
        {"https://127.0.0.2:4001/", false},
        {"http://127.0.0.1:4003/", false},
        {"https://www.varnow.example/", false},
    };
    for (const PageCase &c : pageCases)
        EXPECT_EQ(StandInTrust::refusesForPages(QUrl(c.url)), c.refused) << c.url;
    StandInTrust::trust({}, {});
    EXPECT_FALSE(StandInTrust::accepts(QUrl("https://127.0.0.1:4001/"), certificate));
    EXPECT_FALSE(StandInTrust::refusesForPages(QUrl("https://127.0.0.1:4003/")));
}

} // namespace
