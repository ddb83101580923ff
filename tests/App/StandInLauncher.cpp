// Runs the application against local stand-ins of the show service, with settings and
// keyring kept in memory, so it can be tried without an account or network.
#include "AppInfo.h"
#include "HostVRNApp.h"
#include "Models/CameraController.h"
#include "Models/ProgramMediaEngine.h"
#include "Platform/Secrets/SecretStore.h"
#include "Platform/Settings/UserDefaults.h"
#include "Platform/Web/WebPage.h"
#include "ProcessStart.h"
#include "ProgramEngineFactory.h"
#include "ServiceStandIn.h"
#include "SingleInstance.h"
#include "StandInShowPages.h"

#include <QApplication>
#include <QDateTime>
#include <QJsonObject>
#include <cstdio>

namespace {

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

int main(int argc, char **argv) {
    ProcessStart::prepare("hostvrn-stand-in");
    QApplication application(argc, argv);
    ProcessStart::describeApplication();
    SingleInstance instance(QStringLiteral("com.varnow.host.stand-in"));
    if (const std::optional<int> exitCode =
            ProcessStart::claimOrRaise(instance, "hostvrn-stand-in"))
        return *exitCode;
    if (!ServiceStandIn::certificateError().isEmpty()) {
        std::fprintf(stderr, "hostvrn-stand-in: %s\n",
                     qPrintable(ServiceStandIn::certificateError()));
        return 1;
    }

    ServiceStandIn development;
    ServiceStandIn beta;
    ServiceStandIn production;
    // The embedded pages trust exactly the stand-ins' certificate.
    trustWebCertificateForTesting(ServiceStandIn::certificateDer());
    for (ServiceStandIn *server : {&development, &beta, &production})
        serveShowPages(*server);
    AppInfo::overrideForTesting("HostVRNServerDevelopment", development.baseAddress());
    AppInfo::overrideForTesting("HostVRNServerBeta", beta.baseAddress());
    AppInfo::overrideForTesting("HostVRNServerProduction", production.baseAddress());
    AppInfo::overrideForTesting("HostVRNAdministratorAccountID", 1);
    production.addAccount(
        {"host@example.com", "varnow", 42, "Host", "host@example.com", "host-production"});
    for (ServiceStandIn *server : {&development, &beta, &production}) {
        const QString token = "admin-" + server->baseAddress().section(':', -1);
        server->addAccount({"admin", "varnow", 1, "Administrator", "admin@example.com", token});
        server->setShows(token, {show(9, "Test Show", "stopped", true)});
    }
    production.setShows("host-production", {show(1, "Morning Call-In", "live", true, 3725),
                                            show(2, "Board Meeting", "stopped", true, 0, "meeting"),
                                            show(3, "Late Night Talk", "live", false, 95),
                                            show(4, "Weekend Review", "stopped", false)});
    std::fprintf(stderr,
                 "hostvrn-stand-in: the show service stands in at %s.\n"
                 "  Sign in as host@example.com with the password \"varnow\" "
                 "(the administrator: admin, \"varnow\").\n",
                 qPrintable(production.baseAddress()));

    const std::unique_ptr<UserDefaults> defaults = UserDefaults::inMemory();
    MemorySecretStore secrets;
    // The devices are this computer's own: only the service stands in.
    UserDefaults *settings = defaults.get();
    HostVRNApp app({.defaults = *defaults,
                    .secrets = secrets,
                    .makeEngine = makePlatformProgramEngine,
                    .makeCamera = [settings](ProgramMediaEngine &engine) {
                        return std::make_shared<CameraController>(
                            engine, *settings, CameraController::Environment::system());
                    }});
    QObject::connect(&instance, &SingleInstance::raiseRequested, &app,
                     &HostVRNApp::raiseMainWindow);
    app.finishLaunching();
    app.newMainWindow();
    return application.exec();
}
