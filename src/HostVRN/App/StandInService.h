#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <optional>

// A local stand-in of the show service that a developer's launcher runs beside the
// installed application (`hostvrn --stand-in-service FILE`), so the real, signed program can
// be tried without an account. The file names the stand-in's loopback servers and the
// certificate they serve. The application then talks to those servers only, trusts that
// certificate, and keeps settings and secrets in memory: the host's own account, settings
// and keyring are never touched.
struct StandInService {
    QString development;
    QString beta;
    QString production;
    qint64 administratorAccountID = 0;
    QByteArray certificatePem;

    // The description a launcher writes.
    QJsonObject toJson() const;
    // Reads the file; it must belong to this user, be writable by nobody else and name
    // https servers on this computer's loopback address. Otherwise none, with the reason.
    static std::optional<StandInService> read(const QString &path, QString &error);
    static std::optional<StandInService> fromJson(const QJsonObject &json, QString &error);
    // Points this process at the stand-in: server addresses and the trusted certificate.
    void apply() const;
};
