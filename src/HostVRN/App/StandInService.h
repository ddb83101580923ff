#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <optional>

// A local stand-in of the show service that a developer's launcher runs beside the
// installed application, so the real, signed program can be tried without an account. The
// administrator (scripts/run --stand-in, through sudo) describes it in a root-owned file under
// the prefix; the application started with `--stand-in` takes it from there and from nowhere
// else. The file names the stand-in's loopback servers and the certificate they serve. The
// application then talks to those servers only, trusts that certificate at them alone, and
// keeps settings and secrets in memory: the host's own account, settings and keyring are
// never touched.
struct StandInService {
    QString development;
    QString beta;
    QString production;
    qint64 administratorAccountID = 0;
    QByteArray certificatePem;

    // The description a launcher writes.
    QJsonObject toJson() const;
    // Where the installed application takes its stand-in from: etc/hostvrn under the prefix
    // its program lies in.
    static QString installedPath();
    // Reads the file; it and its folder must belong to owner and be writable by nobody else,
    // and it must name https servers on this computer's loopback address. Otherwise none,
    // with the reason.
    static std::optional<StandInService> read(const QString &path, uint owner, QString &error);
    static std::optional<StandInService> fromJson(const QJsonObject &json, QString &error);
    // Points this process at the stand-in: server addresses, and its certificate trusted at
    // those servers only.
    void apply() const;
};
