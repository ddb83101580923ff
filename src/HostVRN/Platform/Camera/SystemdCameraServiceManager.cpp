#include "CodeIntegrity/MappedCode.h"
#include "Platform/Camera/CameraServiceManager.h"

#include <QProcess>
#include <QTimer>
#include <climits>
#include <cstdlib>

namespace {

// Where the system keeps systemctl; not looked up in PATH, whose folders the user may fill.
const char *const systemctlPlaces[] = {"/usr/bin/systemctl", "/bin/systemctl"};

// The first of those that is root's alone, where its links lead; empty when none is.
QString systemctlProgram() {
    for (const char *place : systemctlPlaces) {
        char real[PATH_MAX];
        if (::realpath(place, real) && hostvrn::integrity::protectedPath(real) == 0)
            return QString::fromLocal8Bit(real);
    }
    return {};
}

class SystemdCameraServiceManager final : public CameraServiceManager {
public:
    void enableAndStart(const QString &unitPath, Completion done) override {
        const QString systemctl = systemctlProgram();
        if (systemctl.isEmpty()) {
            QTimer::singleShot(0, [done] {
                done(QStringLiteral("systemctl is not installed where the system keeps it, or "
                                    "others than root may change it."));
            });
            return;
        }
        auto *process = new QProcess();
        QObject::connect(
            process, &QProcess::finished, process,
            [process, done](int exitCode, QProcess::ExitStatus status) {
                process->deleteLater();
                if (status == QProcess::NormalExit && exitCode == 0) {
                    done(std::nullopt);
                    return;
                }
                const QString reason =
                    QString::fromLocal8Bit(process->readAllStandardError()).trimmed();
                done(reason.isEmpty()
                         ? QStringLiteral("systemctl ended with status %1.").arg(exitCode)
                         : reason);
            });
        QObject::connect(process, &QProcess::errorOccurred, process,
                         [process, done](QProcess::ProcessError error) {
                             if (error != QProcess::FailedToStart)
                                 return;
                             process->deleteLater();
                             done(QStringLiteral("The systemd user manager is not available."));
                         });
        // An absolute unit path links the unit of the install prefix into the user's
        // manager, wherever the prefix lies.
        process->start(systemctl, {QStringLiteral("--user"), QStringLiteral("enable"),
                                   QStringLiteral("--now"), unitPath});
    }
};

} // namespace

std::shared_ptr<CameraServiceManager> CameraServiceManager::systemd() {
    return std::make_shared<SystemdCameraServiceManager>();
}
