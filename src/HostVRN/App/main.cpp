#include "AppInfo.h"
#include "HostVRNApp.h"
#include "Models/ProgramMediaEngine.h"
#include "Platform/Secrets/KeyringSecretStore.h"
#include "Platform/Settings/UserDefaults.h"
#include "ProgramEngineFactory.h"
#include "SingleInstance.h"

#include <QApplication>
#include <cstdio>
#include <unistd.h>

int main(int argc, char **argv) {
    // As root Chromium ends the process at the first embedded page unless its sandbox is off.
    if (geteuid() == 0 && qEnvironmentVariableIsEmpty("QTWEBENGINE_DISABLE_SANDBOX")) {
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
        std::fputs("hostvrn: running as root, so the embedded pages run without Chromium's "
                   "sandbox.\n",
                   stderr);
    }
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication application(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("Varnow"));
    QApplication::setApplicationName(QStringLiteral("HostVRN"));
    QApplication::setApplicationVersion(AppInfo::shortVersion());
    QGuiApplication::setDesktopFileName(QStringLiteral("com.varnow.host"));

    SingleInstance instance;
    if (!instance.claim()) {
        if (instance.requestRaise())
            return 0;
        std::fputs("hostvrn: Varnow Host is already running but does not answer.\n", stderr);
        return 1;
    }

    KeyringSecretStore secrets;
    HostVRNApp app({.defaults = UserDefaults::standard(),
                    .secrets = secrets,
                    .makeEngine = makePlatformProgramEngine});
    QObject::connect(&instance, &SingleInstance::raiseRequested, &app,
                     &HostVRNApp::raiseMainWindow);
    app.finishLaunching();
    app.newMainWindow();
    return application.exec();
}
