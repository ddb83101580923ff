#include "StandInStudio.h"

#include "StandInShowPages.h"

#include <QDateTime>
#include <QJsonObject>
#include <QSslCertificate>

namespace {

// startedAgo above zero back-dates session_started_at by that many seconds; type is set only when
// given.
QJsonObject show(qint64 id, const QString &title, const QString &status, bool canStart,
                 double startedAgo = 0, const QString &type = {}) {
    QJsonObject record{{"id", id},       {"title", title},        {"status", status},
                       {"role", "host"}, {"can_start", canStart}, {"can_screen", true}};
    if (startedAgo > 0)
        record["session_started_at"] = double(QDateTime::currentSecsSinceEpoch()) - startedAgo;
    if (!type.isEmpty())
        record["type"] = type;
    return record;
}

} // namespace

StandInStudio::StandInStudio() {
    for (ServiceStandIn *server : {&development, &beta, &production})
        serveShowPages(*server);
    production.addAccount({hostLogin, password, 42, "Host", hostLogin, "host-production"});
    for (ServiceStandIn *server : {&development, &beta, &production}) {
        const QString token = "admin-" + server->baseAddress().section(':', -1);
        server->addAccount({"admin", password, 1, "Administrator", "admin@example.com", token});
        server->setShows(token, {show(9, "Test Show", "stopped", true)});
    }
    // Live for 610 s and the only show marked video_enabled, so start_screening.php offers the
    // video launch for it alone.
    QJsonObject video = show(5, videoShowTitle, "live", true, 610);
    video["video_enabled"] = true;
    production.setShows("host-production", {show(1, "Morning Call-In", "live", true, 3725), video,
                                            show(2, "Board Meeting", "stopped", true, 0, "meeting"),
                                            show(3, "Late Night Talk", "live", false, 95),
                                            show(4, "Weekend Review", "stopped", false)});
}

StandInService StandInStudio::description() const {
    // The served certificate is converted from DER to PEM for the application to trust.
    return {development.baseAddress(), beta.baseAddress(), production.baseAddress(), 1,
            QSslCertificate(ServiceStandIn::certificateDer(), QSsl::Der).toPem()};
}
