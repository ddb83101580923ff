#include "Platform/Camera/CameraServiceCheck.h"

#include "CodeIntegrity/MappedCode.h"
#include "CodeIntegrity/ProcFiles.h"
#include "CodeIntegrity/RunningProgram.h"

#include <QFileInfo>
#include <cerrno>
#include <cstdlib>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

using namespace hostvrn::integrity;

namespace {

constexpr std::size_t kAuxvLimit = 64 << 10;

QString notTheService() {
    return QStringLiteral("The program answering as Varnow Camera (Virtual) is not the camera "
                          "service installed with HostVRN, so HostVRN sends it no video. Quit "
                          "the program that took its place, restart the camera service, then "
                          "restart.");
}

// The numbers of a "Key:" line of /proc/<pid>/status text; none when it has no such line.
std::optional<std::vector<long>> statusNumbers(const std::string &status, const char *key) {
    const std::string start = std::string("\n") + key + ":";
    const auto at = status.find(start);
    if (at == std::string::npos)
        return std::nullopt;
    const auto end = status.find('\n', at + 1);
    std::vector<long> numbers;
    const char *next = status.c_str() + at + start.size();
    const char *const stop = status.c_str() + (end == std::string::npos ? status.size() : end);
    while (next < stop) {
        char *after = nullptr;
        const long number = std::strtol(next, &after, 10);
        if (after == next)
            break;
        numbers.push_back(number);
        next = after;
    }
    return numbers;
}

bool alive(int pidfd) {
#ifdef SYS_pidfd_send_signal
    return ::syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) == 0;
#else
    (void)pidfd;
    return false;
#endif
}

// The service describes itself by its smaps and auxv, or by its smaps alone when the kernel
// started it non-dumpable and it could not open its auxv.
std::optional<QString> judge(pid_t pid, const std::vector<int> &self, const QString &servicePath) {
    const bool withAuxv = self.size() == 2;
    if ((self.size() != 1 && !withAuxv) || !isProcFileOf(self[0], pid, "smaps") ||
        (withAuxv && !isProcFileOf(self[1], pid, "auxv")))
        return notTheService();
    int error = 0;
    const std::optional<std::string> maps = readProcFd(self[0], kSmapsLimit, error);
    const std::optional<std::string> auxv =
        withAuxv ? readProcFd(self[1], kAuxvLimit, error) : std::nullopt;
    const std::optional<std::string> status = readProcFile(procPath(pid, "status"), 1 << 20, error);
    if (!maps || (withAuxv && !auxv) || !status)
        return notTheService();
    const QString installed = QFileInfo(servicePath).canonicalFilePath();
    // Without its auxv, the program is the installed file only root may read, which a process
    // of the user maps only by running it.
    const std::optional<Mapping> program =
        installed.isEmpty()
            ? std::nullopt
            : (auxv ? runningProgram(*maps, *auxv) : sealedProgram(*maps, installed.toStdString()));
    if (installed.isEmpty() || !program || !isFile(*program, installed.toStdString()) ||
        protectedPath(installed.toStdString()) != 0)
        return notTheService();
    // Dumpable, its memory is open to every program of the user: the pictures could go
    // anywhere from it.
    if (openToItsUser(pid))
        return QStringLiteral("The camera service can be read and changed by other programs of "
                              "this user, so HostVRN sends it no video. Restart the camera "
                              "service, then restart.");
    // Another program of the user tracing it could make it anything.
    const auto tracer = statusNumbers(*status, "TracerPid");
    if (!tracer || tracer->size() != 1 || tracer->front() != 0)
        return notTheService();
    // The sender of a message may claim another pid only in a pid namespace where it holds
    // CAP_SYS_ADMIN, which a user can make: the service must live in this one, where such a
    // claim takes root.
    const auto namespacePids = statusNumbers(*status, "NSpid");
    if (!namespacePids || namespacePids->size() != 1)
        return notTheService();
    const CodeCheck code = checkMappedCode(*maps);
    if (code.heldByNoFile())
        return QStringLiteral("The camera service runs code that no installed file holds (%1), "
                              "so HostVRN sends it no video. Restart the camera service, then "
                              "restart.")
            .arg(QString::fromStdString(code.describe()));
    if (!code.passed())
        return QStringLiteral("The camera service runs code from %1, which others than root may "
                              "change, so HostVRN sends it no video. Restart the camera service "
                              "without it, then restart.")
            .arg(code.found ? QString::fromStdString(code.describe())
                            : QStringLiteral("a map it could not read"));
    return std::nullopt;
}

} // namespace

namespace CameraServiceCheck {

std::optional<QString> refusal(int socket, pid_t sender, const std::vector<int> &selfDescription,
                               const QString &servicePath) {
    ucred peer{};
    socklen_t length = sizeof peer;
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
        peer.uid != ::geteuid() || peer.pid <= 0)
        return notTheService();
    // The peer is whoever listened, which a program may do before it runs the service and
    // then hand the socket on: only a description the peer sent itself is the peer's.
    if (sender != peer.pid)
        return notTheService();
#ifdef SYS_pidfd_open
    // Pinned while it is looked at: a pid freed and reused meanwhile would name another.
    const int pidfd = int(::syscall(SYS_pidfd_open, peer.pid, 0));
#else
    const int pidfd = -1;
#endif
    if (pidfd < 0)
        return notTheService();
    std::optional<QString> verdict = judge(peer.pid, selfDescription, servicePath);
    if (!verdict && !alive(pidfd))
        verdict = notTheService();
    ::close(pidfd);
    return verdict;
}

} // namespace CameraServiceCheck
