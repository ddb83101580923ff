#include "Platform/Camera/SocketCameraFeed.h"

#include "CodeIntegrity/MappedCode.h"
#include "CodeIntegrity/RunningProgram.h"
#include "Platform/Camera/CameraServiceCheck.h"

#include <QFile>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <link.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// The messages of the feed socket, packed little-endian as the protocol lays them out.
namespace wire {

constexpr uint32_t magic = 0x434E5256; // "VRNC"
constexpr uint16_t version = 1;
constexpr std::size_t maximumMessageBytes = 1024;
constexpr uint32_t pixelFormatBGRA = 0x41524742;
constexpr uint32_t flagFormatIndex = 1;
constexpr uint32_t flagFrameDuration = 2;

enum Type : uint16_t {
    hello = 1,
    deviceInfo = 2,
    setStreamProperties = 5,
    status = 6,
    attachBuffers = 7,
    startStream = 8,
    stopStream = 9,
    frame = 10,
    frameTaken = 11,
};

#pragma pack(push, 1)
struct Header {
    uint32_t magic = wire::magic;
    uint16_t version = wire::version;
    uint16_t type = 0;
};
struct Format {
    uint32_t width, height, pixelFormat, frameDurationValue, timeScale;
};
struct DeviceInfo {
    Header header;
    char deviceIdentifier[64], name[64], model[64], manufacturer[64];
    uint32_t transport;
    char sourceName[64], sourceIdentifier[64], sinkName[64], sinkIdentifier[64];
    uint32_t formatCount;
    Format formats[2];
};
struct SetStreamProperties {
    Header header{.type = setStreamProperties};
    uint32_t stream, flags;
    int32_t formatIndex;
    uint32_t frameDurationValue, timeScale;
};
struct Status {
    Header header;
    uint16_t requestType, reserved;
    int32_t status;
};
struct AttachBuffers {
    Header header{.type = attachBuffers};
    uint32_t slotCount;
    uint64_t slotBytes[2];
};
struct StreamRequest {
    Header header;
    uint32_t stream;
};
struct Frame {
    Header header{.type = frame};
    uint32_t slot, width, height, stride, pixelFormat;
    int64_t presentationTime;
    uint64_t sequence;
};
struct FrameTaken {
    Header header;
    uint64_t sequence;
    uint32_t slot;
    int32_t status;
};
#pragma pack(pop)

static_assert(sizeof(DeviceInfo) == 568 && sizeof(SetStreamProperties) == 28 &&
              sizeof(Status) == 16 && sizeof(AttachBuffers) == 28 && sizeof(StreamRequest) == 12 &&
              sizeof(Frame) == 44 && sizeof(FrameTaken) == 24);

constexpr int32_t notAuthorized = -1;

} // namespace wire

// Why this process may not feed, for the host: the service refuses an application running
// code others than root may have put there, by the same rule; empty when nothing stands in
// the way.
QString ownCodeRefusal() {
    const hostvrn::integrity::CodeCheck code = hostvrn::integrity::checkProcessCode(0);
    if (code.passed())
        return {};
    if (!code.found)
        return QStringLiteral("Varnow Camera (Virtual) takes pictures only from HostVRN as "
                              "installed, and HostVRN could not read which code it runs.");
    if (code.heldByNoFile())
        return QStringLiteral("Varnow Camera (Virtual) takes pictures only from HostVRN as "
                              "installed, and HostVRN runs code that no installed file holds "
                              "(%1). Quit HostVRN and start it again without what added it.")
            .arg(QString::fromStdString(code.describe()));
    return QStringLiteral("Varnow Camera (Virtual) takes pictures only from HostVRN as "
                          "installed, and HostVRN runs code from %1, which others than root "
                          "may change. Quit HostVRN and start it again without it.")
        .arg(QString::fromStdString(code.describe()));
}

// How many times the dynamic loader has loaded and unloaded objects so far: it changes with
// every library or module loaded, which is the common way other code comes in.
std::pair<unsigned long long, unsigned long long> loaderChanges() {
    std::pair<unsigned long long, unsigned long long> counts{};
    ::dl_iterate_phdr(
        [](dl_phdr_info *info, std::size_t size, void *data) {
            if (size >= offsetof(dl_phdr_info, dlpi_subs) + sizeof info->dlpi_subs)
                *static_cast<std::pair<unsigned long long, unsigned long long> *>(data) = {
                    info->dlpi_adds, info->dlpi_subs};
            return 1; // the counts are the same in every entry
        },
        &counts);
    return counts;
}

bool traced() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return true;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("TracerPid:"))
            return line.mid(10).trimmed() != "0";
    return true;
}

// This process's auxiliary vector, kept from its first step (constant-initialised: the step
// runs before any initialiser of this library), and how it was sealed.
int ownAuxv = -1;
SocketCameraFeed::Seal ownSeal = SocketCameraFeed::Seal::none;

// Descriptors of this process's own map, auxiliary vector and detailed map, opened by it:
// not dumpable, it is the only program of the user that can open them. Started non-dumpable
// by the kernel it cannot open its auxv, and sends its two maps alone: the service then knows
// its program as the one file only root may read that it maps.
std::vector<int> ownDescription() {
    const int maps = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    // Kept from the first step, or (a process that stayed dumpable, such as a test's) opened now.
    const int auxv = ownAuxv >= 0 ? ::fcntl(ownAuxv, F_DUPFD_CLOEXEC, 0)
                                  : ::open("/proc/self/auxv", O_RDONLY | O_CLOEXEC);
    const int smaps = ::open("/proc/self/smaps", O_RDONLY | O_CLOEXEC);
    if (maps >= 0 && smaps >= 0)
        return auxv >= 0 ? std::vector<int>{maps, auxv, smaps} : std::vector<int>{maps, smaps};
    for (int fd : {maps, auxv, smaps})
        if (fd >= 0)
            ::close(fd);
    return {};
}

QString openToOthers() {
    return QStringLiteral("Varnow Camera (Virtual) takes no pictures from HostVRN while other "
                          "programs may read and change its memory: something in HostVRN made "
                          "it traceable again. Quit HostVRN and start it again.");
}

QString fixedText(const char (&field)[64]) {
    return QString::fromUtf8(field, qsizetype(strnlen(field, sizeof field)));
}

void closeAll(std::vector<int> &fds) {
    for (int fd : fds)
        ::close(fd);
    fds.clear();
}

template <typename T> bool readAs(const std::vector<uint8_t> &bytes, T &out) {
    if (bytes.size() != sizeof(T))
        return false;
    std::memcpy(&out, bytes.data(), sizeof(T));
    return true;
}

uint16_t typeOf(const std::vector<uint8_t> &bytes) {
    wire::Header h;
    if (bytes.size() < sizeof h)
        return 0;
    std::memcpy(&h, bytes.data(), sizeof h);
    return h.magic == wire::magic && h.version == wire::version ? h.type : 0;
}

} // namespace

QString SocketCameraFeed::defaultPath() {
    return QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation) +
           QStringLiteral("/hostvrn-camera/camera.sock");
}

std::unique_ptr<CameraFeed> CameraFeed::socket(const QString &servicePath) {
    return std::make_unique<SocketCameraFeed>(SocketCameraFeed::defaultPath(), servicePath);
}

int SocketCameraFeed::sealProcess() {
    if (::prctl(PR_GET_DUMPABLE) == 0) {
        // Started from a file only root may read: sealed by the kernel at exec, before any of
        // its code ran. Then neither its auxv nor its page map can be opened; its own look
        // reads smaps instead.
        if (ownSeal == Seal::none)
            ownSeal = Seal::atExec;
        return 0;
    }
    if (ownAuxv < 0)
        ownAuxv = ::open("/proc/self/auxv", O_RDONLY | O_CLOEXEC);
    // The page map lets the check of its own code while it feeds skip smaps, which walks every
    // page of every mapping. Without it the check reads smaps, which stays readable.
    hostvrn::integrity::keepOwnPageMap();
    if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0)
        return errno;
    ownSeal = Seal::atFirstStep;
    return 0;
}

SocketCameraFeed::Seal SocketCameraFeed::seal() {
    return ownSeal;
}

SocketCameraFeed::SocketCameraFeed(QString path, QString servicePath, int answerTimeoutMs)
    : m_path(std::move(path)), m_servicePath(std::move(servicePath)),
      m_answerTimeoutMs(answerTimeoutMs) {}

SocketCameraFeed::~SocketCameraFeed() {
    disconnect();
}

std::optional<CameraFeed::DeviceInfo> SocketCameraFeed::connect() {
    disconnect();
    m_refusal.clear();
    const QByteArray path = m_path.toLocal8Bit();
    sockaddr_un address{};
    if (path.isEmpty() || std::size_t(path.size()) >= sizeof address.sun_path)
        return std::nullopt;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.constData(), std::size_t(path.size()));
    m_fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (m_fd < 0)
        return std::nullopt;
    if (::connect(m_fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        disconnect();
        return std::nullopt;
    }
    // Every message from here on says which process sent it. The service judges this process
    // by what it describes itself with: nothing of the user's can read this process's /proc,
    // the service included.
    const int on = 1;
    wire::Header hello{.type = wire::hello};
    std::vector<int> description = ownDescription();
    const bool said =
        ::setsockopt(m_fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) == 0 &&
        sendMessage(&hello, sizeof hello, description.data(), int(description.size()));
    closeAll(description);
    if (!said) {
        disconnect();
        return std::nullopt;
    }
    std::vector<int> self;
    pid_t sender = 0;
    std::vector<uint8_t> reply = receive(m_answerTimeoutMs, &self, &sender);
    wire::DeviceInfo info{};
    if (typeOf(reply) != wire::deviceInfo || !readAs(reply, info)) {
        closeAll(self);
        disconnect();
        return std::nullopt;
    }
    // Whatever answers here gets the program video: it must be the installed service.
    std::optional<QString> refusal = CameraServiceCheck::refusal(m_fd, sender, self, m_servicePath);
    closeAll(self);
    if (refusal) {
        // Not even a StopStream goes to it.
        ::close(m_fd);
        m_fd = -1;
        disconnect();
        m_refusal = *refusal;
        return std::nullopt;
    }
    DeviceInfo result{fixedText(info.deviceIdentifier), fixedText(info.sinkIdentifier), {}};
    for (uint32_t i = 0; i < std::min<uint32_t>(info.formatCount, 2); ++i)
        result.formats.emplace_back(int(info.formats[i].width), int(info.formats[i].height));
    return result;
}

void SocketCameraFeed::watchReplies() {
    if (m_fd < 0 || m_notifier)
        return;
    m_notifier = new QSocketNotifier(m_fd, QSocketNotifier::Read);
    QObject::connect(m_notifier, &QSocketNotifier::activated, [this] { drain(); });
}

int32_t SocketCameraFeed::setStreamProperties(uint32_t stream, int32_t formatIndex) {
    wire::SetStreamProperties m{};
    m.header.type = wire::setStreamProperties;
    m.stream = stream;
    m.flags = wire::flagFormatIndex | wire::flagFrameDuration;
    m.formatIndex = formatIndex;
    m.frameDurationValue = 1;
    m.timeScale = 30;
    return request(&m, sizeof m, wire::setStreamProperties);
}

SocketCameraFeed::SlotResult SocketCameraFeed::makeSlot(Slot &slot, std::size_t slotBytes) {
    slot.memfd = ::memfd_create("hostvrn-camera-slot", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (slot.memfd < 0 || ::fchmod(slot.memfd, 0) != 0 ||
        ::ftruncate(slot.memfd, off_t(slotBytes)) != 0)
        return SlotResult::failed;
    void *data = ::mmap(nullptr, slotBytes, PROT_READ | PROT_WRITE, MAP_SHARED, slot.memfd, 0);
    if (data == MAP_FAILED)
        return SlotResult::failed;
    slot.data = static_cast<uint8_t *>(data);
    slot.size = slotBytes;
    // Only the mapping made above may write: the slot opened anew (through /proc/<pid>/fd,
    // its mode changed by its owner) or a descriptor taken from this process takes no write
    // and no writable mapping.
    if (::fcntl(slot.memfd, F_ADD_SEALS,
                F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_FUTURE_WRITE | F_SEAL_SEAL) != 0)
        return SlotResult::unsealed;
    return SlotResult::made;
}

int32_t SocketCameraFeed::attachBuffers(std::size_t slotBytes) {
    releaseSlots();
    m_refusal.clear();
    SlotResult result = SlotResult::made;
    for (Slot &slot : m_slots)
        if (result == SlotResult::made)
            result = makeSlot(slot, slotBytes);
    const int error = errno;
    if (result != SlotResult::made) {
        releaseSlots();
        // Fed unsealed, another program of the user could paint into the pictures.
        if (result == SlotResult::unsealed)
            m_refusal = QStringLiteral("Could not open the virtual camera queue: its picture "
                                       "memory cannot be sealed against other programs (%1). "
                                       "Varnow Camera (Virtual) needs Linux 5.1 or later.")
                            .arg(QString::fromLocal8Bit(std::strerror(error)));
        return noAnswer;
    }
    int fds[slotCount];
    for (int i = 0; i < slotCount; ++i)
        fds[i] = m_slots[std::size_t(i)].memfd;
    wire::AttachBuffers m{};
    m.header.type = wire::attachBuffers;
    m.slotCount = slotCount;
    m.slotBytes[0] = m.slotBytes[1] = slotBytes;
    const int32_t status = request(&m, sizeof m, wire::attachBuffers, fds, slotCount);
    if (status != 0)
        releaseSlots();
    return status;
}

int32_t SocketCameraFeed::startStream() {
    m_refusal.clear();
    // The service refuses an application running code others than root may have put there;
    // the host learns which it is.
    m_refusal = ownCodeRefusal();
    if (m_refusal.isEmpty() && hostvrn::integrity::openToItsUser(0))
        m_refusal = openToOthers();
    if (!m_refusal.isEmpty())
        return wire::notAuthorized;
    wire::StreamRequest m{{.type = wire::startStream}, sinkStream};
    const int32_t status = request(&m, sizeof m, wire::startStream);
    if (status != 0)
        return status;
    if (traced()) {
        // Traced since before it turned non-dumpable, by the program that started it.
        wire::StreamRequest stop{{.type = wire::stopStream}, sinkStream};
        request(&stop, sizeof stop, wire::stopStream);
        m_refusal = QStringLiteral("Varnow Camera (Virtual) takes no pictures from HostVRN "
                                   "while another program traces it.");
        return wire::notAuthorized;
    }
    startWatch();
    return status;
}

QString SocketCameraFeed::codeChange() {
    // A library loaded since, or code rewritten in place, is no longer the application the
    // service accepted.
    QString refusal = ownCodeRefusal();
    // Made dumpable again, every program of the user may read and change its memory (as the
    // kernel says: the files of its /proc/<pid> are then the user's rather than root's).
    if (refusal.isEmpty() && hostvrn::integrity::openToItsUser(0))
        refusal = openToOthers();
    if (refusal.isEmpty() && traced())
        refusal = QStringLiteral("Varnow Camera (Virtual) takes no pictures from HostVRN while "
                                 "another program traces it.");
    return refusal;
}

void SocketCameraFeed::startWatch() {
    stopWatch();
    m_loaderChanges = loaderChanges();
    m_watchStopping = false;
    m_watchRefused = false;
    m_watchRefusal.clear();
    m_watch = std::thread([this] {
        std::unique_lock lock(m_watchMutex);
        while (!m_watchStopping) {
            lock.unlock();
            QString refusal = codeChange();
            lock.lock();
            if (!refusal.isEmpty()) {
                m_watchRefusal = refusal;
                m_watchRefused = true;
                return;
            }
            m_watchWake.wait_for(lock, std::chrono::milliseconds(ownCodeCheckMs),
                                 [this] { return m_watchStopping; });
        }
    });
}

void SocketCameraFeed::stopWatch() {
    if (!m_watch.joinable())
        return;
    {
        const std::lock_guard lock(m_watchMutex);
        m_watchStopping = true;
    }
    m_watchWake.notify_all();
    m_watch.join();
}

std::optional<int> SocketCameraFeed::freeSlot() {
    drain();
    for (int i = 0; i < slotCount; ++i)
        if (m_slots[std::size_t(i)].data && !m_slots[std::size_t(i)].out)
            return i;
    return std::nullopt;
}

uint8_t *SocketCameraFeed::slotData(int slot) {
    return slot >= 0 && slot < slotCount ? m_slots[std::size_t(slot)].data : nullptr;
}

bool SocketCameraFeed::sendFrame(int slot, int width, int height, int stride,
                                 int64_t presentationTimeNs) {
    if (slot < 0 || slot >= slotCount || !m_slots[std::size_t(slot)].data)
        return false;
    // A library loaded since the last look is judged before another picture goes out; other
    // changes are found by the watch within a second.
    if (const auto changes = loaderChanges(); changes != m_loaderChanges) {
        m_loaderChanges = changes;
        if (QString refusal = codeChange(); !refusal.isEmpty()) {
            const std::lock_guard lock(m_watchMutex);
            m_watchRefusal = refusal;
            m_watchRefused = true;
        }
    }
    if (m_watchRefused) {
        const std::lock_guard lock(m_watchMutex);
        m_refusal = m_watchRefusal;
        return false;
    }
    wire::Frame m{};
    m.header.type = wire::frame;
    m.slot = uint32_t(slot);
    m.width = uint32_t(width);
    m.height = uint32_t(height);
    m.stride = uint32_t(stride);
    m.pixelFormat = wire::pixelFormatBGRA;
    m.presentationTime = presentationTimeNs;
    m.sequence = ++m_sequence;
    if (!sendMessage(&m, sizeof m))
        return false; // nothing was sent: the slot stays free
    m_slots[std::size_t(slot)].out = true;
    return true;
}

void SocketCameraFeed::disconnect() {
    stopWatch();
    delete m_notifier;
    m_notifier = nullptr;
    if (m_fd >= 0) {
        wire::StreamRequest stop{{.type = wire::stopStream}, sinkStream};
        sendMessage(&stop, sizeof stop);
        ::close(m_fd);
        m_fd = -1;
    }
    releaseSlots();
    m_statuses.clear();
}

bool SocketCameraFeed::sendMessage(const void *message, std::size_t size, const int *fds,
                                   int fdCount) {
    if (m_fd < 0)
        return false;
    iovec iov{const_cast<void *>(message), size};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * slotCount)] = {};
    if (fds && fdCount > 0) {
        msg.msg_control = control;
        msg.msg_controllen = CMSG_SPACE(sizeof(int) * std::size_t(fdCount));
        cmsghdr *h = CMSG_FIRSTHDR(&msg);
        h->cmsg_level = SOL_SOCKET;
        h->cmsg_type = SCM_RIGHTS;
        h->cmsg_len = CMSG_LEN(sizeof(int) * std::size_t(fdCount));
        std::memcpy(CMSG_DATA(h), fds, sizeof(int) * std::size_t(fdCount));
    }
    ssize_t sent;
    do {
        sent = ::sendmsg(m_fd, &msg, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return sent == ssize_t(size);
}

std::vector<uint8_t> SocketCameraFeed::receive(int timeoutMs, std::vector<int> *fds,
                                               pid_t *sender) {
    if (m_fd < 0)
        return {};
    pollfd p{m_fd, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0 || !(p.revents & POLLIN))
        return {};
    std::vector<uint8_t> bytes(wire::maximumMessageBytes);
    iovec iov{bytes.data(), bytes.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    // Descriptors are taken only where asked for; the kernel closes any others.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4) + CMSG_SPACE(sizeof(ucred))] = {};
    if (fds) {
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
    }
    const ssize_t n = ::recvmsg(m_fd, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (fds && n >= 0)
        for (cmsghdr *h = CMSG_FIRSTHDR(&msg); h; h = CMSG_NXTHDR(&msg, h)) {
            if (sender && h->cmsg_level == SOL_SOCKET && h->cmsg_type == SCM_CREDENTIALS &&
                h->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
                ucred from{};
                std::memcpy(&from, CMSG_DATA(h), sizeof from);
                *sender = from.pid;
            }
            if (h->cmsg_level == SOL_SOCKET && h->cmsg_type == SCM_RIGHTS)
                for (std::size_t i = 0; i < (h->cmsg_len - CMSG_LEN(0)) / sizeof(int); ++i) {
                    int fd;
                    std::memcpy(&fd, CMSG_DATA(h) + i * sizeof(int), sizeof fd);
                    fds->push_back(fd);
                }
        }
    if (n == 0 && m_notifier)
        m_notifier->setEnabled(false); // the service closed: the next send reports it
    if (n <= 0)
        return {};
    bytes.resize(std::size_t(n));
    return bytes;
}

void SocketCameraFeed::handle(const std::vector<uint8_t> &message) {
    switch (typeOf(message)) {
    case wire::frameTaken: {
        wire::FrameTaken taken{};
        if (readAs(message, taken) && taken.slot < uint32_t(slotCount))
            m_slots[taken.slot].out = false;
        break;
    }
    case wire::status: {
        wire::Status status{};
        if (readAs(message, status))
            m_statuses.emplace_back(status.requestType, status.status);
        break;
    }
    default: // OutputScheduled, Error: nothing to do
        break;
    }
}

void SocketCameraFeed::drain() {
    for (std::vector<uint8_t> m = receive(0); !m.empty(); m = receive(0))
        handle(m);
}

int32_t SocketCameraFeed::request(const void *message, std::size_t size, uint16_t type,
                                  const int *fds, int fdCount) {
    drain();
    m_statuses.clear();
    if (!sendMessage(message, size, fds, fdCount))
        return noAnswer;
    for (;;) {
        for (const auto &[answered, status] : m_statuses)
            if (answered == type)
                return status;
        std::vector<uint8_t> reply = receive(m_answerTimeoutMs);
        if (reply.empty())
            return noAnswer;
        handle(reply);
    }
}

void SocketCameraFeed::releaseSlots() {
    for (Slot &slot : m_slots) {
        if (slot.data)
            ::munmap(slot.data, slot.size);
        if (slot.memfd >= 0)
            ::close(slot.memfd);
        slot = Slot{};
    }
}
