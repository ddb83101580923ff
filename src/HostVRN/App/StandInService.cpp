#include "StandInService.h"

#include "AppInfo.h"
#include "Platform/Web/WebPage.h"

#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QJsonDocument>
#include <QSslCertificate>
#include <QSslConfiguration>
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
    if (QSslCertificate::fromData(service.certificatePem, QSsl::Pem).size() != 1) {
        error = QStringLiteral("The stand-in's certificate is not one PEM certificate.");
        return std::nullopt;
    }
    return service;
}

std::optional<StandInService> StandInService::read(const QString &path, QString &error) {
    QFile file(path);
    struct stat info {};
    if (!file.open(QIODevice::ReadOnly) || ::fstat(file.handle(), &info) != 0) {
        error = QStringLiteral("Cannot read the stand-in's description %1.").arg(path);
        return std::nullopt;
    }
    // Another user's file would point this process at servers of their choosing.
    if (info.st_uid != ::geteuid() || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        error = QStringLiteral("The stand-in's description %1 must be yours and writable by "
                               "you only.")
                    .arg(path);
        return std::nullopt;
    }
    QJsonParseError parse{};
    const QJsonDocument document = QJsonDocument::fromJson(file.read(1 << 20), &parse);
    if (parse.error != QJsonParseError::NoError || !document.isObject()) {
        error = QStringLiteral("The stand-in's description %1 is not a JSON object.").arg(path);
        return std::nullopt;
    }
    return fromJson(document.object(), error);
}

void StandInService::apply() const {
    AppInfo::overrideForTesting("HostVRNServerDevelopment", development);
    AppInfo::overrideForTesting("HostVRNServerBeta", beta);
    AppInfo::overrideForTesting("HostVRNServerProduction", production);
    AppInfo::overrideForTesting("HostVRNAdministratorAccountID", administratorAccountID);
    const QSslCertificate certificate =
        QSslCertificate::fromData(certificatePem, QSsl::Pem).first();
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.addCaCertificate(certificate);
    QSslConfiguration::setDefaultConfiguration(configuration);
    trustWebCertificateForTesting(certificate.toDer());
}
