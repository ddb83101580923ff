// A feeder of the camera service built on the application's camera path, installed and
// signed by the tests as the application:
//   camera-path-feeder SOCKET pattern SECONDS
//     feeds a red 640 × 480 picture at 30 frames a second, stamped now;
//   camera-path-feeder SOCKET camera NODE DELAY SECONDS
//     captures the PipeWire camera NODE and feeds it held back by DELAY seconds;
//   camera-path-feeder SOCKET devices 0
//     lists the audio devices through the program audio's PipeWire connection and prints
//     "devices ok" (or "devices unavailable") and their number;
//   camera-path-feeder SOCKET attach SECONDS
//     only connects and attaches its slots, prints "attached" and holds them SECONDS;
//   camera-path-feeder SOCKET pattern SECONDS LIBRARY
//     as pattern, and loads LIBRARY once the first frame went out (prints "loaded"); with
//     "anonymous" for LIBRARY it maps a page of code that no file holds instead, with
//     "dumpable" it makes itself dumpable again.
// Given --sealed before SOCKET, it is non-dumpable from its first step, as the application.
// Prints "started" once it feeds; pattern mode then prints "sent N". A start failure prints
// its sentence and exits 3; a camera that never shows up exits 5.

#include "Models/CameraController.h"
#include "Models/ProgramMediaEngine.h"
#include "Platform/Audio/InMemoryAudioSystem.h"
#include "Platform/Audio/PipeWireAudioSystem.h"
#include "Platform/Camera/CameraServiceManager.h"
#include "Platform/Camera/CameraSystem.h"
#include "Platform/Camera/SocketCameraFeed.h"
#include "Platform/Clock/HostClock.h"
#include "Platform/Permissions/PermissionService.h"
#include "Platform/Settings/UserDefaults.h"
#include "RunTask.h"
#include "Services/CameraError.h"
#include "Services/VirtualCameraOutput.h"

#include <QGuiApplication>
#include <QTimer>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace {

void sealWhenAsked(int argc, char **argv, char **) {
    if (argc > 1 && std::strcmp(argv[1], "--sealed") == 0 && SocketCameraFeed::sealProcess() != 0)
        ::_exit(6);
}

__attribute__((section(".preinit_array"),
               used)) void (*const sealAtFirstStep)(int, char **, char **) = sealWhenAsked;

VirtualCameraOutput::Environment outputEnvironment(const QString &socket) {
    const ApplicationInstall install = ApplicationInstall::current();
    return {[socket, service = install.fedServicePath()] {
                return std::make_unique<SocketCameraFeed>(socket, service);
            },
            std::make_shared<FakeCameraServiceManager>(), install};
}

// The application's camera path: the controller captures the camera and feeds the delayed
// program video.
int feedCamera(QGuiApplication &app, const QString &socket, const QString &node, double delay,
               double seconds) {
    auto defaults = UserDefaults::inMemory();
    ProgramMediaEngine engine(*defaults, std::make_shared<InMemoryAudioSystem>(), nullptr);
    if (delay != ProgramMediaEngine::delayOffSeconds) {
        engine.setSelectedDelaySeconds(delay);
        engine.setDumpDelayEnabled(true);
    }
    CameraController controller(
        engine, *defaults,
        {CameraSystem::pipeWire(), PermissionService::system(), outputEnvironment(socket)});
    int status = 0;
    QObject::connect(&controller, &CameraController::sendingChanged, [&] {
        if (controller.sending()) {
            std::printf("started\n");
            std::fflush(stdout);
        }
    });
    QObject::connect(&controller, &CameraController::errorChanged, [&] {
        if (const std::optional<QString> &error = controller.error()) {
            std::printf("%s\n", error->toUtf8().constData());
            status = 3;
            app.quit();
        }
    });
    // PipeWire lists the camera once its node is known.
    QTimer look;
    std::optional<QCoro::Task<void>> starting;
    QObject::connect(&look, &QTimer::timeout, [&] {
        controller.refresh();
        for (const CameraSource &source : controller.sources())
            if (source.id == node) {
                look.stop();
                controller.setSelectedID(node);
                starting = controller.setSending(true);
                return;
            }
    });
    look.start(50);
    QTimer::singleShot(20'000, &app, [&] {
        if (!starting) {
            std::printf("no camera %s\n", node.toUtf8().constData());
            status = 5;
            app.quit();
        }
    });
    QTimer::singleShot(int(seconds * 1000), &app, &QCoreApplication::quit);
    app.exec();
    QCoro::Task<void> stopping = controller.stop();
    while (!stopping.isReady())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    return status;
}

} // namespace

int main(int argc, char **argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    QStringList args = app.arguments();
    if (args.size() > 1 && args[1] == QLatin1String("--sealed"))
        args.removeAt(1);
    if (args.size() < 4)
        return 2;
    const QString socket = args[1];
    if (args[2] == QLatin1String("camera"))
        return args.size() < 6
                   ? 2
                   : feedCamera(app, socket, args[3], args[4].toDouble(), args[5].toDouble());
    if (args[2] == QLatin1String("devices")) {
        PipeWireAudioSystem audio;
        const AudioDeviceList list = audio.devices();
        std::printf("devices %s %zu\n",
                    list.status == AudioDeviceList::Status::ok ? "ok" : "unavailable",
                    list.devices.size());
        return 0;
    }
    if (args[2] == QLatin1String("attach")) {
        SocketCameraFeed feed(socket, ApplicationInstall::current().fedServicePath());
        if (!feed.connect() || feed.attachBuffers(VirtualCameraOutput::slotBytes) != 0) {
            std::printf("not attached: %s\n", feed.refusal().toUtf8().constData());
            return 3;
        }
        std::printf("attached\n");
        std::fflush(stdout);
        ::usleep(useconds_t(args[3].toDouble() * 1e6));
        return 0;
    }
    auto defaults = UserDefaults::inMemory();
    VirtualCameraOutput output(*defaults, outputEnvironment(socket));
    try {
        runTask(output.start(false));
    } catch (const CameraError &e) {
        std::printf("%s\n", e.message().toUtf8().constData());
        return 3;
    }
    std::printf("started\n");
    std::fflush(stdout);

    int sent = 0;
    int status = 0;
    QImage red(640, 480, QImage::Format_ARGB32_Premultiplied);
    red.fill(Qt::red);
    QTimer tick;
    tick.setInterval(33);
    if (args[2] == QLatin1String("pattern")) {
        QObject::connect(&tick, &QTimer::timeout, [&] {
            try {
                output.send(red, HostClock::now(), std::nullopt, false);
                if (++sent == 1 && args.size() > 4) {
                    if (args[4] == QLatin1String("dumpable")) {
                        if (::prctl(PR_SET_DUMPABLE, 1) != 0)
                            std::exit(7);
                    } else if (args[4] == QLatin1String("anonymous")) {
                        if (::mmap(nullptr, 4096, PROT_READ | PROT_EXEC,
                                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) == MAP_FAILED)
                            std::exit(7);
                    } else if (!::dlopen(args[4].toLocal8Bit().constData(),
                                         RTLD_NOW | RTLD_LOCAL)) {
                        std::printf("not loaded: %s\n", ::dlerror());
                        std::exit(7);
                    }
                    std::printf("loaded\n");
                    std::fflush(stdout);
                }
            } catch (const CameraError &e) {
                std::printf("%s\n", e.message().toUtf8().constData());
                status = 4;
                app.quit();
            }
        });
        QTimer::singleShot(int(args[3].toDouble() * 1000), &app, &QCoreApplication::quit);
    } else {
        return 2;
    }
    tick.start();
    app.exec();
    output.stop();
    std::printf("sent %d\n", sent);
    return status;
}
