#include "HostVRNApp.h"
#include "Models/CameraController.h"
#include "Models/ProgramMediaEngine.h"
#include "Platform/Camera/SocketCameraFeed.h"
#include "Platform/Secrets/KeyringSecretStore.h"
#include "Platform/Settings/UserDefaults.h"
#include "Platform/Web/LocalPages.h"
#include "Platform/Web/WebCompositing.h"
#include "ProcessStart.h"
#include "ProgramEngineFactory.h"
#include "SingleInstance.h"
#include "StandInService.h"
#include "StartCheck.h"
#include "TerminationSignals.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QMessageBox>
#include <QSessionManager>
#include <cstdio>
#include <cstring>
#include <sys/prctl.h>
#include <unistd.h>

namespace {

// The process's first step, before any library's initialisers run and before any thread:
// from here to its end no other program of the user may trace it or open its memory, its
// descriptors or its maps (a descriptor of /proc/<pid>/mem is judged when it is opened, and
// keeps working after). What only a dumpable process may open of itself is kept first: its
// /proc/self/auxv for the camera service, its page map for the check of its own code.
void sealProcess(int, char **, char **environment) {
    if (const int error = SocketCameraFeed::sealProcess()) {
        std::fprintf(stderr, "hostvrn: cannot keep other programs from tracing HostVRN: %s.\n",
                     std::strerror(error));
        ::_exit(2);
    }
    // Before any library's initialisers read the environment.
    StartCheck::atFirstStep(environment);
}

__attribute__((section(".preinit_array"),
               used)) void (*const sealAtFirstStep)(int, char **, char **) = sealProcess;

// Says how the application is sealed, and what that costs the host.
void describeSeal() {
    const char *how =
        SocketCameraFeed::seal() == SocketCameraFeed::Seal::atExec
            ? "sealed by the kernel as it started (its program is readable by root only)"
            : "not sealed by the kernel as it started (its program is readable by others than "
              "root, or it was started by a process that could read it); sealed itself at its "
              "first step, before which a program of this user may open its memory";
    std::fprintf(stderr,
                 "hostvrn: HostVRN is %s. No program of this user but the one that started it may "
                 "read or trace it: no debugger, core dump, perf or lsof reaches it but as root.\n",
                 how);
}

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
    // Sealed at the first step; a loader that skipped it does not start the application.
    if (::prctl(PR_GET_DUMPABLE) != 0)
        sealProcess(argc, argv, nullptr);
    // A relative path anything is given, now or later, names root's folders, not the user's.
    if (::chdir("/") != 0)
        return 2;
    // No writable code in this process: the camera service refuses a feeder with more of it
    // than the one page the OpenGL dispatch makes, and Qt's regular expressions (the start's
    // judgement uses some) would compile into such memory.
    qputenv("QT_ENABLE_REGEXP_JIT", "0");
    // Judged before anything starts Qt's platform, its plugins or the engine; said before the
    // display is asked for, which may fail.
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments.append(QString::fromLocal8Bit(argv[i]));
    const std::optional<StartCheck::Refusal> refused =
        StartCheck::refusal(arguments, StartCheck::givenEnvironment(), StartCheck::startFolder());
    if (refused) {
        std::fprintf(stderr, "hostvrn: %s\n", qPrintable(refused->sentence));
        if (!refused->mayShowWindow)
            return 2;
        // Started from the desktop, the terminal's line is seen by nobody: said in a window
        // of the session's own platform, with nothing the start was given.
        StartCheck::keepOnlySessionVariables();
        qputenv("QT_ENABLE_REGEXP_JIT", "0");
        int programOnly = 1;
        QApplication application(programOnly, argv);
        const QString platform = QGuiApplication::platformName();
        if (platform == QLatin1String("xcb") || platform.startsWith(QLatin1String("wayland"))) {
            QMessageBox::critical(nullptr, QStringLiteral("Varnow Host"), refused->sentence);
        }
        return 2;
    }
    if (const QString removed = StartCheck::removedSentence(); !removed.isEmpty())
        std::fprintf(stderr, "hostvrn: %s\n", qPrintable(removed));
    describeSeal();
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
