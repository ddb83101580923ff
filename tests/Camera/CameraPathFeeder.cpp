// A feeder of the camera service built on the application's camera path, installed and
// signed by the tests as the application:
//   camera-path-feeder SOCKET pattern SECONDS
//     feeds a red 640 × 480 picture at 30 frames a second, stamped now;
//   camera-path-feeder SOCKET camera NODE DELAY SECONDS
//     captures the PipeWire camera NODE and feeds it held back by DELAY seconds.
// Prints "started", then "sent N"; a start failure prints its sentence and exits 3.

#include "Platform/Camera/CameraServiceManager.h"
#include "Platform/Camera/SocketCameraFeed.h"
#include "Platform/Clock/HostClock.h"
#include "Platform/Settings/UserDefaults.h"
#include "Services/CameraError.h"
#include "Services/VirtualCameraOutput.h"

#include <QGuiApplication>
#include <QTimer>
#include <cstdio>

int main(int argc, char **argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 4)
        return 2;
    const QString socket = args[1];
    auto defaults = UserDefaults::inMemory();
    VirtualCameraOutput output(
        *defaults, {[socket] { return std::make_unique<SocketCameraFeed>(socket); },
                    std::make_shared<FakeCameraServiceManager>(), ApplicationInstall::current()});
    try {
        output.start(false);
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
                ++sent;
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
