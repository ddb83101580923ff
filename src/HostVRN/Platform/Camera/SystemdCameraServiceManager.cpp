#include "Platform/Camera/CameraServiceManager.h"

#include <QProcess>
#include <QStandardPaths>

namespace {

class SystemdCameraServiceManager final : public CameraServiceManager {
public:
    void enableAndStart(const QString &unitPath, Completion done) override {
        const QString systemctl = QStandardPaths::findExecutable(QStringLiteral("systemctl"));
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
        process->start(systemctl.isEmpty() ? QStringLiteral("systemctl") : systemctl,
                       {QStringLiteral("--user"), QStringLiteral("enable"), QStringLiteral("--now"),
                        unitPath});
    }
};

} // namespace

std::shared_ptr<CameraServiceManager> CameraServiceManager::systemd() {
    return std::make_shared<SystemdCameraServiceManager>();
}
