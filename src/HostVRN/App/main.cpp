#include "HostVRNApp.h"
#include "Models/CameraController.h"
#include "Models/ProgramMediaEngine.h"
#include "Platform/Secrets/KeyringSecretStore.h"
#include "Platform/Settings/UserDefaults.h"
#include "Platform/Web/LocalPages.h"
#include "Platform/Web/WebCompositing.h"
#include "ProcessStart.h"
#include "ProgramEngineFactory.h"
#include "SingleInstance.h"
#include "StandInService.h"
#include "TerminationSignals.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QSessionManager>
#include <cstdio>

namespace {

// `--stand-in-service FILE`: none when not given; exits with a sentence when it is unusable.
std::optional<StandInService> standInServiceOption(const QApplication &application) {
    QCommandLineParser parser;
    const QCommandLineOption option(
        QStringLiteral("stand-in-service"),
        QStringLiteral("Use the local stand-in of the show service described in <file>."),
        QStringLiteral("file"));
    parser.addOption(option);
    // Other arguments (the web engine's, the platform's) are not ours to refuse.
    parser.parse(application.arguments());
    if (!parser.isSet(option))
        return std::nullopt;
    QString error;
    std::optional<StandInService> service = StandInService::read(parser.value(option), error);
    if (!service) {
        std::fprintf(stderr, "hostvrn: %s\n", qPrintable(error));
        std::exit(2);
    }
    return service;
}

} // namespace

int main(int argc, char **argv) {
    ProcessStart::prepare("hostvrn");
    LocalPages::registerScheme();
    QApplication application(argc, argv);
    ProcessStart::describeApplication();
    WebCompositing::chooseForThisMachine();
    const std::optional<StandInService> standIn = standInServiceOption(application);
    // Beside the stand-in the host's own running application is left alone.
    SingleInstance instance(standIn ? QStringLiteral("com.varnow.host.stand-in")
                                    : QStringLiteral("com.varnow.host"));
    if (const std::optional<int> exitCode = ProcessStart::claimOrRaise(instance, "hostvrn"))
        return *exitCode;

    std::unique_ptr<UserDefaults> memoryDefaults;
    std::unique_ptr<SecretStore> secrets;
    if (standIn) {
        standIn->apply();
        memoryDefaults = UserDefaults::inMemory();
        secrets = std::make_unique<MemorySecretStore>();
    } else {
        secrets = std::make_unique<KeyringSecretStore>();
    }
    UserDefaults &defaults = memoryDefaults ? *memoryDefaults : UserDefaults::standard();
    HostVRNApp app({.defaults = defaults,
                    .secrets = *secrets,
                    .makeEngine = makePlatformProgramEngine,
                    .makeCamera = [&defaults](ProgramMediaEngine &engine) {
                        return std::make_shared<CameraController>(
                            engine, defaults, CameraController::Environment::system());
                    }});
    QObject::connect(&instance, &SingleInstance::raiseRequested, &app,
                     &HostVRNApp::raiseMainWindow);
    // A logout or a signal ends the way Quit does: sessions closed, pages before their profile.
    TerminationSignals terminationSignals;
    QObject::connect(&terminationSignals, &TerminationSignals::received, &app,
                     &HostVRNApp::endOrderly);
    QObject::connect(&application, &QGuiApplication::commitDataRequest, &app,
                     [&app](QSessionManager &manager) {
                         bool interacting = false;
                         const bool ending = app.endForLogout([&] {
                             interacting = manager.allowsInteraction();
                             return interacting;
                         });
                         if (!ending)
                             manager.cancel();
                         else if (interacting)
                             manager.release();
                     });
    app.finishLaunching();
    app.newMainWindow();
    return application.exec();
}
