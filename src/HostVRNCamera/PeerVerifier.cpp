#include "PeerVerifier.h"

#include "CodeIntegrity/MappedCode.h"
#include "CodeIntegrity/ProcFiles.h"
#include "CodeIntegrity/RunningProgram.h"
#include "ExecutableSignature.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace hostvrn::camera {

using integrity::procPath;
using integrity::readProcFile;

namespace {

struct RunningCode : ProducerCode {
    int exeFd = -1;
    std::string executable; // real path
    // Beside the path the description names, as the signing tool writes it; the signature
    // itself binds the running file's digest, so the file needs no protection of its own.
    std::string signature;
    // Only root may read the file (opened O_PATH): its bytes are known by root's measure of it,
    // beside the signature.
    bool unreadable = false;
    std::string measure;
    ~RunningCode() override {
        if (exeFd >= 0)
            ::close(exeFd);
    }
};

std::optional<std::string> realPath(const std::string &path, int &error) {
    char buffer[PATH_MAX];
    if (!::realpath(path.c_str(), buffer)) {
        error = -errno;
        return std::nullopt;
    }
    return std::string(buffer);
}

bool processAlive(int pidfd, int &error) {
#ifdef SYS_pidfd_send_signal
    if (::syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) == 0)
        return true;
    error = -errno;
#else
    (void)pidfd;
    error = -ENOSYS;
#endif
    return false;
}

std::optional<std::string> readSmallFile(const std::string &path, std::size_t limit) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return std::nullopt;
    struct stat st {};
    std::string text;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && std::size_t(st.st_size) <= limit) {
        text.resize(limit + 1);
        std::size_t got = 0;
        for (;;) {
            const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            got += std::size_t(n);
            if (got == text.size())
                break;
        }
        text.resize(got);
        ::close(fd);
        if (got > limit)
            return std::nullopt;
        return text;
    }
    ::close(fd);
    return std::nullopt;
}

// The digest of a file only root may read, as root measured it: the measure must be root's
// alone, as the executable is, and name the file as it is now.
std::optional<std::array<std::uint8_t, 32>> measuredDigest(const RunningCode &code) {
    int error = 0;
    const std::optional<std::string> real = realPath(code.measure, error);
    struct stat now {};
    if (!real || integrity::protectedPath(*real) != 0 || ::fstat(code.exeFd, &now) != 0)
        return std::nullopt;
    const auto text = readSmallFile(*real, ExecutableMeasure::kMaxFileBytes);
    const auto measure = text ? ExecutableMeasure::parse(*text) : std::nullopt;
    if (!measure || !measure->describes(now))
        return std::nullopt;
    return measure->digest;
}

} // namespace

std::optional<ProducerDescription> ProducerDescription::parse(const std::string &text) {
    auto values = parseKeyValues(text);
    if (!values)
        return std::nullopt;
    ProducerDescription d;
    auto exe = values->find("executable");
    auto id = values->find("identifier");
    if (exe == values->end() || id == values->end() || exe->second.empty() ||
        exe->second.front() != '/' || id->second.empty())
        return std::nullopt;
    d.executable = exe->second;
    d.identifier = id->second;
    return d;
}

PeerVerifier::PeerVerifier(const ConfigFolder &folder, std::string installPrefix)
    : folder_(folder), installPrefix_(std::move(installPrefix)) {}

int PeerVerifier::checkProtectedPath(const std::string &path) {
    const int protection = integrity::protectedPath(path);
    return protection == integrity::kUnprotected ? kStatusExecutableUnprotected : protection;
}

void PeerVerifier::identifyAtConnect(CameraClient &client) {
    if (client.connectStatus != 0)
        return;
    if (client.pidfd < 0) {
        client.connectStatus = client.pidfdError < 0 ? client.pidfdError : -ENOSYS;
        return;
    }
    struct stat st {};
    int error = 0;
    if (::stat(procPath(client.pid, "exe").c_str(), &st) != 0) {
        // Not dumpable: then only what it describes of itself can be judged.
        if (errno == EACCES || errno == EPERM)
            client.connectLook = -errno;
        else
            client.connectStatus = -errno;
        return;
    }
    // Read through the pid: it named the peer only if the pinned process still lives.
    if (!processAlive(client.pidfd, error)) {
        client.connectStatus = error;
        return;
    }
    client.connectDevice = st.st_dev;
    client.connectInode = st.st_ino;
}

long PeerVerifier::tracerOf(const std::string &status) {
    const std::string key = "\nTracerPid:";
    const auto at = status.find(key);
    if (at == std::string::npos)
        return 0; // unreadable: taken as traced by the caller's own rule
    const long tracer = std::strtol(status.c_str() + at + key.size(), nullptr, 10);
    return tracer == 0 ? -1 : tracer;
}

ProducerVerifier::Lookup PeerVerifier::lookup(const CameraClient &client,
                                              const std::string &producerInfo) {
    Lookup result;
    auto description = ProducerDescription::parse(producerInfo);
    if (!description) {
        result.status = kStatusProducerInfoInvalid;
        return result;
    }
    if (client.uid != ::geteuid()) {
        result.status = kStatusOtherUser;
        return result;
    }
    if (client.pidfd < 0) {
        // Without a pidfd the peer cannot be pinned.
        result.status = client.pidfdError < 0 ? client.pidfdError : -ENOSYS;
        return result;
    }
    if (client.connectStatus != 0) {
        result.status = client.connectStatus;
        return result;
    }
    // A process that described itself is judged by that description, which shows the
    // program it runs now (or nothing, once it has run another since it opened it); one that
    // did not is read through /proc, which needs it dumpable and seen as it connected.
    const bool described = client.describedCode >= 0;
    if (!described && client.connectLook != 0) {
        result.status = client.connectLook;
        return result;
    }
    auto code = std::make_unique<RunningCode>();
    int error = 0;
    std::optional<std::string> maps, auxv;
    if (described) {
        maps = integrity::readProcFd(client.describedCode, integrity::kSmapsLimit, error);
        if (client.describedAuxv >= 0)
            auxv = integrity::readProcFd(client.describedAuxv, 64 << 10, error);
    } else {
        code->exeFd = ::open(procPath(client.pid, "exe").c_str(), O_RDONLY | O_CLOEXEC);
        if (code->exeFd < 0) {
            result.status = -errno;
            return result;
        }
        maps = readProcFile(procPath(client.pid, "smaps"), integrity::kSmapsLimit, error);
    }
    auto status = readProcFile(procPath(client.pid, "status"), 1 << 20, error);
    if (!status || !maps || (client.describedAuxv >= 0 && !auxv)) {
        result.status = error;
        return result;
    }
    // The pid still names the peer only while the pinned process lives.
    if (!processAlive(client.pidfd, error)) {
        result.status = error;
        return result;
    }
    auto executable = realPath(description->executable, error);
    if (!executable) {
        result.status = error;
        return result;
    }
    auto prefix = realPath(installPrefix_, error);
    if (!prefix) {
        result.status = error;
        return result;
    }
    const std::string under = *prefix == "/" ? "/" : *prefix + "/";
    if (executable->compare(0, under.size(), under) != 0) {
        result.status = kStatusOutsidePrefix;
        return result;
    }
    if (described) {
        // The mapping that holds its entry point is the program it runs; without its auxv
        // (started non-dumpable by the kernel, it cannot open it), a mapping of the installed
        // file that only root may read, which a process of the user maps only by running it.
        // The installed file is read for its signature only when it is that very file.
        const std::optional<integrity::Mapping> program =
            auxv ? integrity::runningProgram(*maps, *auxv)
                 : integrity::sealedProgram(*maps, *executable);
        code->exeFd = ::open(executable->c_str(), O_RDONLY | O_CLOEXEC);
        if (code->exeFd < 0 && (errno == EACCES || errno == EPERM)) {
            code->exeFd = ::open(executable->c_str(), O_PATH | O_CLOEXEC);
            code->unreadable = true;
        }
        struct stat opened {};
        std::optional<std::optional<std::string>> mounts;
        if (code->exeFd < 0 || ::fstat(code->exeFd, &opened) != 0) {
            result.status = -errno;
            return result;
        }
        if (!program || program->inode == 0 ||
            !integrity::mapsNameFile(*program, *executable, opened, mounts)) {
            result.status = kStatusNotInstalledApplication;
            return result;
        }
    }
    struct stat running {
    }, installed{};
    if (::fstat(code->exeFd, &running) != 0 || ::stat(executable->c_str(), &installed) != 0) {
        result.status = -errno;
        return result;
    }
    if (running.st_dev != installed.st_dev || running.st_ino != installed.st_ino) {
        result.status = kStatusNotInstalledApplication;
        return result;
    }
    // The process that connected may since have run another program (a process not seen as
    // it connected shows in its description only the program it runs now).
    if (client.connectLook == 0 &&
        (running.st_dev != client.connectDevice || running.st_ino != client.connectInode)) {
        result.status = kStatusPeerChanged;
        return result;
    }
    if (const int protection = checkProtectedPath(*executable); protection != 0) {
        result.status = protection;
        return result;
    }
    // Code of the user's choosing inside the application is no longer the application.
    if (tracerOf(*status) >= 0) {
        result.status = kStatusTraced;
        return result;
    }
    // Dumpable, its memory is open to every program of its user from now on.
    if (integrity::openToItsUser(client.pid)) {
        result.status = kStatusOpenToItsUser;
        return result;
    }
    if (!integrity::checkMappedCode(*maps).passed()) {
        result.status = kStatusReplaceableCode;
        return result;
    }
    code->executable = *executable;
    code->signature = description->executable + ExecutableSignature::kSuffix;
    code->measure = description->executable + ExecutableMeasure::kSuffix;
    result.code = std::move(code);
    return result;
}

std::optional<ProducerRequirement> PeerVerifier::makeRequirement(const std::string &teamIdentifier,
                                                                 const std::string &producerInfo) {
    auto description = ProducerDescription::parse(producerInfo);
    if (!description)
        return std::nullopt;
    auto keyText = folder_.read(ConfigFolder::teamKeyFile(teamIdentifier));
    if (!keyText)
        return std::nullopt;
    std::string hex = *keyText;
    while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r' || hex.back() == ' '))
        hex.pop_back();
    ProducerRequirement requirement{teamIdentifier, description->identifier,
                                    std::vector<std::uint8_t>(32)};
    if (!fromHex(hex, requirement.publicKey.data(), requirement.publicKey.size()))
        return std::nullopt;
    return requirement;
}

int PeerVerifier::validate(const ProducerCode &code, const ProducerRequirement &requirement) {
    const auto *found = dynamic_cast<const RunningCode *>(&code);
    if (!found)
        return -EINVAL;
    const RunningCode &running = *found;
    auto text = readSmallFile(running.signature, ExecutableSignature::kMaxFileBytes);
    if (!text)
        return kStatusSignatureMissing;
    auto signature = ExecutableSignature::parse(*text);
    if (!signature)
        return kStatusSignatureMalformed;
    if (signature->identifier != requirement.identifier ||
        signature->team != requirement.teamIdentifier)
        return kStatusSignatureMismatch;
    const auto digest = running.unreadable ? measuredDigest(running) : sha256OfFile(running.exeFd);
    if (!digest)
        return running.unreadable ? kStatusMeasureMissing : -EIO;
    if (*digest != signature->digest)
        return kStatusDigestMismatch;
    std::array<std::uint8_t, 32> key{};
    if (requirement.publicKey.size() != key.size())
        return kStatusBadSignature;
    std::copy(requirement.publicKey.begin(), requirement.publicKey.end(), key.begin());
    return signature->verify(key) ? 0 : kStatusBadSignature;
}

} // namespace hostvrn::camera
