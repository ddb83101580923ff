#include "EngineSwitches.h"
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
#include <QMessageBox>
#include <QSessionManager>
#include <cstdio>

namespace {

// `--stand-in`: the stand-in the administrator set up under the prefix (scripts/run
// --stand-in); none when not asked for. Exits with a sentence when it is unusable. A stand-in
// named by whoever starts the program is refused: it could drive the signed application, and
// through it the virtual camera, from servers of their own.
std::optional<StandInService> standInServiceOption(const QApplication &application) {
    QCommandLineParser parser;
    const QCommandLineOption standIn(
        QStringLiteral("stand-in"),
        QStringLiteral("Use the local stand-in of the show service set up by the administrator."));
    const QCommandLineOption named(QStringLiteral("stand-in-service"), QString(),
                                   QStringLiteral("file"));
    parser.addOption(standIn);
    parser.addOption(named);
    // Other arguments (the web engine's, the platform's) are not ours to refuse.
    parser.parse(application.arguments());
    if (parser.isSet(named)) {
        std::fprintf(stderr, "hostvrn: --stand-in-service is not taken; the stand-in comes from "
                             "`scripts/run --stand-in` only.\n");
        std::exit(2);
    }
    if (!parser.isSet(standIn))
        return std::nullopt;
    QString error;
    std::optional<StandInService> service =
        StandInService::read(StandInService::installedPath(), 0, error);
    if (!service) {
        std::fprintf(stderr, "hostvrn: %s\n", qPrintable(error));
        std::exit(2);
    }
    return service;
}

} // namespace

int main(int argc, char **argv) {
    // No writable code in this process: the camera service refuses a feeder with more of it
    // than the one page the OpenGL dispatch makes, and Qt's regular expressions would compile
    // into such memory.
    qputenv("QT_ENABLE_REGEXP_JIT", "0");
    // Judged before anything starts the engine; said before the display is asked for, which
    // may fail.
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments.append(QString::fromLocal8Bit(argv[i]));
    const std::optional<QString> refused =
        EngineSwitches::refusal(arguments, EngineSwitches::processEnvironment());
    if (refused)
        std::fprintf(stderr, "hostvrn: %s\n", qPrintable(*refused));
    ProcessStart::prepare("hostvrn");
    LocalPages::registerScheme();
    QApplication application(argc, argv);
    if (refused) {
        // Started from the desktop, the terminal's line is seen by nobody.
        const QString platform = QGuiApplication::platformName();
        if (platform == QLatin1String("xcb") || platform.startsWith(QLatin1String("wayland"))) {
            QMessageBox::critical(nullptr, QStringLiteral("Varnow Host"), *refused);
        }
        return 2;
    }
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
