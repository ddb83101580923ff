#pragma once

#include "UserFacingError.h"

#include <QString>
#include <functional>
#include <memory>

class QObject;

// The virtual audio device "Varnow Audio Mix" that program audio plays into, and its
// installer: a PipeWire config fragment shipped as a resource. Main thread only.
class VirtualAudioInstaller {
public:
    VirtualAudioInstaller() = delete;

    class InstallerError : public UserFacingError {
    public:
        enum class Kind { missingPackage, cannotOpen };
        explicit InstallerError(Kind kind);
        Kind kind() const { return m_kind; }

    private:
        Kind m_kind;
    };

    // The temporary folder, the copy or its permissions failed; the sentence names the file
    // and the system's reason.
    class FileSystemError : public UserFacingError {
    public:
        using UserFacingError::UserFacingError;
    };

    static constexpr const char *deviceUID = "com.varnow.host.virtual-device.v1";
    static const QString packageResource;

    // Whether PipeWire has the device now; asked afresh on every call, false when PipeWire
    // cannot be reached.
    static bool isRegistered();
    // Calls changed on context's thread each time PipeWire announces the device or drops it,
    // for as long as the returned handle lives; null when PipeWire cannot be reached.
    static std::shared_ptr<void> watchRegistration(QObject *context, std::function<void()> changed);

    // Copies the package into a fresh folder "hostvrn-install-<uuid>" in the temporary
    // directory, installs it into the user's PipeWire configuration and creates the device
    // in the running PipeWire at once. Throws InstallerError or FileSystemError. The
    // temporary folder and copy are removed when it returns or throws.
    static void open();

    // Tests: read the package from path instead of the resource; empty restores it.
    static void setPackagePathForTesting(const QString &path);
};
