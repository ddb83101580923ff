#include "Services/VirtualAudioInstaller.h"

#include "Platform/Audio/PipeWireAudioSystem.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QUuid>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>

namespace {

QString &packageOverride() {
    static QString path;
    return path;
}

QString packagePath() {
    return packageOverride().isEmpty() ? VirtualAudioInstaller::packageResource : packageOverride();
}

QString systemReason(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

// Writes the fragment where PipeWire reads it at every start, replacing an older copy.
bool installFragment(const QByteArray &fragment, const QString &fileName) {
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
                           QStringLiteral("/pipewire/pipewire.conf.d");
    if (!QDir().mkpath(folder))
        return false;
    QSaveFile file(folder + QLatin1Char('/') + fileName);
    return file.open(QIODevice::WriteOnly) && file.write(fragment) == fragment.size() &&
           file.commit();
}

} // namespace

const QString VirtualAudioInstaller::packageResource =
    QStringLiteral(":/HostVRN/VirtualAudio/Varnow Audio Mix.conf");

VirtualAudioInstaller::InstallerError::InstallerError(Kind kind)
    : UserFacingError(
          kind == Kind::missingPackage
              ? QStringLiteral("The audio device installer is missing from this build.")
              : QStringLiteral("The system could not open the audio device installer.")),
      m_kind(kind) {}

bool VirtualAudioInstaller::isRegistered() {
    return PipeWireAudioSystem::nodeExists(QLatin1String(deviceUID));
}

std::shared_ptr<void> VirtualAudioInstaller::watchRegistration(QObject *context,
                                                               std::function<void()> changed) {
    return PipeWireAudioSystem::watchNode(QLatin1String(deviceUID), context, std::move(changed));
}

void VirtualAudioInstaller::open() {
    const QString package = packagePath();
    if (!QFileInfo(package).isFile())
        throw InstallerError(InstallerError::Kind::missingPackage);

    // QDir::tempPath() is empty when TMPDIR names a missing folder: the folder would then
    // land in the root directory instead of failing.
    QString temp = QDir::tempPath();
    if (temp.isEmpty())
        temp = QDir::cleanPath(qEnvironmentVariable("TMPDIR"));
    const QString folder = temp + QStringLiteral("/hostvrn-install-") +
                           QUuid::createUuid().toString(QUuid::WithoutBraces);
    const QByteArray folderPath = QFile::encodeName(folder);
    if (::mkdir(folderPath.constData(), 0755) != 0 || ::chmod(folderPath.constData(), 0755) != 0)
        throw FileSystemError(QStringLiteral("Could not create the folder “%1”: %2")
                                  .arg(folder, systemReason(errno)));
    // The copy is only the installer's input: gone when the install ends, however it ends.
    const auto removedAtEnd = qScopeGuard([&folder] { QDir(folder).removeRecursively(); });

    const QString fileName = QFileInfo(package).fileName();
    const QString copy = folder + QLatin1Char('/') + fileName;
    QFile source(package);
    if (!source.copy(copy))
        throw FileSystemError(
            QStringLiteral("Could not copy the audio device installer to “%1”: %2")
                .arg(copy, source.errorString()));
    if (::chmod(QFile::encodeName(copy).constData(), 0644) != 0)
        throw FileSystemError(QStringLiteral("Could not set the permissions of “%1”: %2")
                                  .arg(copy, systemReason(errno)));

    // Opening the package installs it: PipeWire loads the fragment at every start, and the
    // device is created in the running PipeWire now so no restart is needed.
    QFile installer(copy);
    if (!installer.open(QIODevice::ReadOnly))
        throw InstallerError(InstallerError::Kind::cannotOpen);
    const QByteArray fragment = installer.readAll();
    if (!installFragment(fragment, fileName))
        throw InstallerError(InstallerError::Kind::cannotOpen);
    if (!isRegistered() && !PipeWireAudioSystem::createObjectFromFragment(fragment))
        throw InstallerError(InstallerError::Kind::cannotOpen);
}

void VirtualAudioInstaller::setPackagePathForTesting(const QString &path) {
    packageOverride() = path;
}
