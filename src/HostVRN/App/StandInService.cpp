#include "StandInService.h"

#include "AppInfo.h"
#include "EngineSwitches.h"
#include "Services/StandInTrust.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QJsonDocument>
#include <QSslCertificate>
#include <QUrl>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool isLoopbackServer(const QString &address) {
    const QUrl url(address);
    const QHostAddress host(url.host());
    return url.isValid() && url.scheme() == QLatin1String("https") && url.port() > 0 &&
           url.path().isEmpty() && !host.isNull() && host.isLoopback();
}

} // namespace

QJsonObject StandInService::toJson() const {
    return {{"servers",
             QJsonObject{{"development", development}, {"beta", beta}, {"production", production}}},
            {"administratorAccountID", administratorAccountID},
            {"certificate", QString::fromLatin1(certificatePem)}};
}

std::optional<StandInService> StandInService::fromJson(const QJsonObject &json, QString &error) {
    // Missing servers or certificate read as empty and fail the checks below; a missing account ID
    // becomes 0.
    const QJsonObject servers = json.value("servers").toObject();
    StandInService service{servers.value("development").toString(),
                           servers.value("beta").toString(), servers.value("production").toString(),
                           json.value("administratorAccountID").toInteger(),
                           json.value("certificate").toString().toLatin1()};
    for (const QString &server : {service.development, service.beta, service.production}) {
        if (!isLoopbackServer(server)) {
            error = QStringLiteral("The stand-in's servers must be https addresses on this "
                                   "computer's loopback address.");
            return std::nullopt;
        }
    }
    // Zero certificates and several are both refused; apply() relies on exactly one when it takes
    // the first.
    if (QSslCertificate::fromData(service.certificatePem, QSsl::Pem).size() != 1) {
        error = QStringLiteral("The stand-in's certificate is not one PEM certificate.");
        return std::nullopt;
    }
    return service;
}

QString StandInService::installedPath() {
    return QDir::cleanPath(QCoreApplication::applicationDirPath() +
                           QStringLiteral("/../etc/hostvrn/stand-in-service.json"));
}

std::optional<StandInService> StandInService::read(const QString &path, uint owner,
                                                   QString &error) {
    QFile file(path);
    struct stat info {};
    struct stat folder {};
    // fstat on the open handle checks the very file that will be read, whatever the path names
    // afterwards; the folder is checked by its path.
    if (!file.open(QIODevice::ReadOnly) || ::fstat(file.handle(), &info) != 0 ||
        ::stat(QFile::encodeName(QFileInfo(path).absolutePath()).constData(), &folder) != 0) {
        error = QStringLiteral("Cannot read the stand-in's description %1.").arg(path);
        return std::nullopt;
    }
    // Anyone else's file, or a folder where anyone else could swap it, would point this
    // process at servers of their choosing.
    const auto protectedBy = [owner](const struct stat &st) {
        // Mode 0644 owned by the owner passes; 0664 fails because the group may write.
        return st.st_uid == owner && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
    };
    // S_ISREG refuses a folder, fifo or device at that path.
    if (!S_ISREG(info.st_mode) || !protectedBy(info) || !protectedBy(folder)) {
        error = QStringLiteral("The stand-in's description %1 and its folder must belong to %2 "
                               "and be writable by it only.")
                    .arg(path, owner == 0 ? QStringLiteral("root") : QString::number(owner));
        return std::nullopt;
    }
    QJsonParseError parse{};
    // At most 1 MiB is read; bytes beyond that are ignored.
    const QJsonDocument document = QJsonDocument::fromJson(file.read(1 << 20), &parse);
    if (parse.error != QJsonParseError::NoError || !document.isObject()) {
        error = QStringLiteral("The stand-in's description %1 is not a JSON object.").arg(path);
        return std::nullopt;
    }
    // Ownership is checked first, so an unprotected file's contents are never parsed.
    return fromJson(document.object(), error);
}

void StandInService::apply() const {
    AppInfo::overrideForTesting("HostVRNServerDevelopment", development);
    AppInfo::overrideForTesting("HostVRNServerBeta", beta);
    AppInfo::overrideForTesting("HostVRNServerProduction", production);
    AppInfo::overrideForTesting("HostVRNAdministratorAccountID", administratorAccountID);
    const QSslCertificate certificate =
        QSslCertificate::fromData(certificatePem, QSsl::Pem).first();
    // The certificate goes over in DER form together with the three server addresses it is to be
    // trusted at.
    StandInTrust::trust(certificate.toDer(), {QUrl(development), QUrl(beta), QUrl(production)});
    // The pages' engine takes the same certificate at the same servers only, from its own
    // handler: its verification fails there first, and each such handshake would alarm
    // whoever tries the product with a complaint in the terminal.
    EngineSwitches::add("--log-level=3");
}
