// Runs local stand-ins of the show service and starts the installed application against
// them (settings and keyring in memory), so the real, signed program can be tried without
// an account or network:
//   hostvrn-stand-in --description FILE --installed FILE --application PATH [ARGS...]
// It writes the stand-in's description to the first file and waits until the administrator
// (scripts/run, through sudo) has installed the same where the application takes it from,
// then starts the application with --stand-in. Removing the first file gives up.
// Where this computer has no camera, a test pattern camera stands in for one while it runs.
#include "Platform/Camera/CameraSystem.h"
#include "Services/CameraCapture.h"
#include "StandInStudio.h"
#include "TestVideoSource.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QProcess>
#include <QSaveFile>
#include <QThread>
#include <QTimer>
#include <cstdio>
#include <memory>

namespace {

int fail(const QString &sentence) {
    std::fprintf(stderr, "hostvrn-stand-in: %s\n", qPrintable(sentence));
    return 1;
}

// Slowly brightens and darkens, so the picture is seen to move down the camera path.
std::unique_ptr<camera_test::TestVideoSource> testPatternCamera(QTimer &pulse) {
    auto camera = std::make_unique<camera_test::TestVideoSource>(
        "hostvrn.stand-in.test-pattern", "Test Pattern Camera (stand-in)", 640, 480, 0, 0x40);
    QObject::connect(&pulse, &QTimer::timeout, [source = camera.get(), step = 0]() mutable {
        step = (step + 1) % 16;
        source->setLuma(uint8_t(0x30 + 0x10 * (step < 8 ? step : 16 - step)));
    });
    pulse.start(250);
    return camera;
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication application(argc, argv);
    QStringList arguments = application.arguments().mid(1);
    QString description, installed;
    while (arguments.size() >= 2 && (arguments.first() == QLatin1String("--description") ||
                                     arguments.first() == QLatin1String("--installed"))) {
        const QString option = arguments.takeFirst();
        (option == QLatin1String("--description") ? description : installed) =
            arguments.takeFirst();
    }
    if (description.isEmpty() || installed.isEmpty() || arguments.size() < 2 ||
        arguments.takeFirst() != QLatin1String("--application"))
        return fail("usage: hostvrn-stand-in --description FILE --installed FILE "
                    "--application PATH [ARGS...]");
    const QString program = arguments.takeFirst();
    if (!ServiceStandIn::certificateError().isEmpty())
        return fail(ServiceStandIn::certificateError());

    StandInStudio studio;
    const QByteArray text = QJsonDocument(studio.description().toJson()).toJson();
    {
        // Whole or not at all: the file's appearing says the servers listen.
        QSaveFile file(description);
        if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size() || !file.commit())
            return fail("cannot write the stand-in's description.");
    }
    // Installed as root by scripts/run; given up when the description goes.
    QElapsedTimer waited;
    waited.start();
    for (;;) {
        QFile copy(installed);
        if (copy.open(QIODevice::ReadOnly) && copy.readAll() == text)
            break;
        if (!QFileInfo::exists(description) || waited.elapsed() > 600'000)
            return fail("the stand-in was not set up for the installed application.");
        QThread::msleep(100);
    }

    QTimer pulse;
    std::unique_ptr<camera_test::TestVideoSource> camera;
    // The cameras a host could pick: never the virtual camera itself.
    if (CameraCapture::sources(*CameraSystem::pipeWire()).empty()) {
        camera = testPatternCamera(pulse);
        std::fprintf(stderr, "hostvrn-stand-in: this computer has no camera; \"Test Pattern "
                             "Camera (stand-in)\" stands in for one.\n");
    }
    std::fprintf(stderr,
                 "hostvrn-stand-in: the show service stands in at %s.\n"
                 "  Sign in as %s with the password \"%s\" (the administrator: admin, \"%s\").\n"
                 "  \"%s\" is live with video: Connect Video feeds Varnow Camera (Virtual).\n",
                 qPrintable(studio.production.baseAddress()), StandInStudio::hostLogin,
                 StandInStudio::password, StandInStudio::password, StandInStudio::videoShowTitle);

    QProcess app;
    app.setProcessChannelMode(QProcess::ForwardedChannels);
    app.setInputChannelMode(QProcess::ForwardedInputChannel);
    int status = 0;
    QObject::connect(&app, &QProcess::finished, &application,
                     [&](int code, QProcess::ExitStatus exit) {
                         status = exit == QProcess::NormalExit ? code : 1;
                         application.quit();
                     });
    QObject::connect(&app, &QProcess::errorOccurred, &application,
                     [&](QProcess::ProcessError error) {
                         if (error != QProcess::FailedToStart)
                             return;
                         status = fail("cannot start " + program + ".");
                         application.quit();
                     });
    app.start(program, QStringList{"--stand-in"} + arguments);
    application.exec();
    return status;
}
