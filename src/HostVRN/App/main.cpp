#include "HostVRNApp.h"
#include "Models/CameraController.h"
#include "Models/ProgramMediaEngine.h"
#include "Platform/Secrets/KeyringSecretStore.h"
#include "Platform/Settings/UserDefaults.h"
#include "Platform/Web/LocalPages.h"
#include "ProcessStart.h"
#include "ProgramEngineFactory.h"
#include "SingleInstance.h"

#include <QApplication>

int main(int argc, char **argv) {
    ProcessStart::prepare("hostvrn");
    LocalPages::registerScheme();
    QApplication application(argc, argv);
    ProcessStart::describeApplication();
    SingleInstance instance;
    if (const std::optional<int> exitCode = ProcessStart::claimOrRaise(instance, "hostvrn"))
        return *exitCode;

    KeyringSecretStore secrets;
    HostVRNApp app({.defaults = UserDefaults::standard(),
                    .secrets = secrets,
                    .makeEngine = makePlatformProgramEngine,
                    .makeCamera = [](ProgramMediaEngine &engine) {
                        return std::make_shared<CameraController>(
                            engine, UserDefaults::standard(),
                            CameraController::Environment::system());
                    }});
    QObject::connect(&instance, &SingleInstance::raiseRequested, &app,
                     &HostVRNApp::raiseMainWindow);
    app.finishLaunching();
    app.newMainWindow();
    return application.exec();
}
