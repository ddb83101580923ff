#include "FeedServer.h"

#include "CodeIntegrity/ProcFiles.h"
#include "CodeIntegrity/RunningProgram.h"
#include "PeerVerifier.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <pipewire/pipewire.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace hostvrn::camera {

using namespace feed;

namespace {

// Frames being read plus the accepted one; more than that means the device holds on too long.
constexpr int kFeedPoolThreshold = 4;

// This process's auxiliary vector, kept at its first step while it was still dumpable
// (constant-initialised: that step runs before any initialiser). Started non-dumpable by the
// kernel, the service cannot open it and describes itself by its map alone.
int ownAuxv = -1;

// How often the feeding process is looked at again while it feeds.
constexpr double kFeederLookSeconds = 1.0;

void copyText(Text64 &out, const char *text) {
    std::strncpy(out.text, text, sizeof out.text - 1);
}

// The peer's pidfd, or -errno. Pinned by the kernel at connect time where supported;
// otherwise opened by pid at once.
int openPidfd(int socket, pid_t pid) {
    int pidfd = -1;
    socklen_t len = sizeof pidfd;
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &len) == 0 && pidfd >= 0)
        return pidfd;
    if (errno != ENOPROTOOPT && errno != EINVAL)
        return -errno; // the peer is gone: its pid may already name another process
#ifdef SYS_pidfd_open
    const long fd = ::syscall(SYS_pidfd_open, pid, 0);
    return fd >= 0 ? int(fd) : -errno;
#else
    (void)pid;
    return -ENOSYS;
#endif
}

template <typename T> bool readMessage(const std::uint8_t *bytes, std::size_t size, T &out) {
    if (size != sizeof(T))
        return false;
    std::memcpy(&out, bytes, sizeof(T));
    return true;
}

void closeAll(std::vector<int> &fds) {
    for (int fd : fds)
        ::close(fd);
    fds.clear();
}

void forgetDescription(CameraClient &client) {
    for (int *fd : {&client.describedCode, &client.describedAuxv}) {
        if (*fd >= 0)
            ::close(*fd);
        *fd = -1;
    }
}

// A feeder may describe itself with Hello: its own /proc/self/maps, auxv and smaps, in that
// order, or maps and smaps alone when it cannot open its auxv (started non-dumpable by the
// kernel), sent by the process that connected. Only that process can have opened them once it
// is not dumpable, and they show only the program it ran when it opened them. Anything else
// is closed unused.
void keepDescription(CameraClient &client, pid_t sender, std::vector<int> &fds) {
    const bool withAuxv = fds.size() == 3;
    if ((fds.size() != 3 && fds.size() != 2) || sender <= 0 || sender != client.pid ||
        !integrity::isProcFileOf(fds[0], sender, "maps") ||
        (withAuxv && !integrity::isProcFileOf(fds[1], sender, "auxv")) ||
        !integrity::isProcFileOf(fds.back(), sender, "smaps"))
        return;
    forgetDescription(client);
    client.describedAuxv = withAuxv ? fds[1] : -1;
    client.describedCode = fds.back();
    fds.resize(1);
}

constexpr double kReportSeconds = 60.0;

void say(const std::string &line) {
    std::fprintf(stderr, "hostvrn-camera: %s\n", line.c_str());
    std::fflush(stderr);
}

} // namespace

bool FeedServer::keepOwnAuxv() {
    if (ownAuxv < 0)
        ownAuxv = ::open("/proc/self/auxv", O_RDONLY | O_CLOEXEC);
    return ownAuxv >= 0;
}

FeedServer::FeedServer(ServiceLoop &loop, std::string manufacturer)
    : loop_(loop), manufacturer_(std::move(manufacturer)),
      closedForRoom_(loop, kReportSeconds,
                     [](std::uint64_t count, bool first) {
                         const std::string most = std::to_string(kMaxConnections);
                         say(first ? "All " + most +
                                         " connections the feed socket takes were "
                                         "open; closed the oldest idle one for a newcomer."
                                   : "Closed " + std::to_string(count) +
                                         " more idle connections for newcomers in the last "
                                         "minute (at most " +
                                         most + " are open).");
                     }),
      acceptFailures_(loop, kReportSeconds, [this](std::uint64_t count, bool first) {
          const std::string why = std::strerror(lastAcceptError_);
          say(first ? "Cannot accept a connection to the feed socket (" + why +
                          "); trying again shortly."
                    : "Could not accept connections to the feed socket " + std::to_string(count) +
                          " more times in the last minute (" + why + ").");
      }) {
    for (std::size_t i = 0; i < kFormats.size(); ++i)
        pools_[i] =
            std::make_unique<FramePool>(kFormats[i].width, kFormats[i].height, kFeedPoolThreshold);
}

FeedServer::~FeedServer() {
    std::vector<std::uint64_t> ids;
    for (auto &[id, c] : connections_)
        ids.push_back(id);
    for (auto id : ids)
        close(id);
    if (listenSource_)
        pw_loop_destroy_source(loop_.loop(), listenSource_);
    if (acceptPause_)
        pw_loop_destroy_source(loop_.loop(), acceptPause_);
    if (listenFd_ >= 0) {
        ::close(listenFd_);
        ::unlink(socketPath_.c_str());
    }
}

std::string FeedServer::listen(const std::string &socketPath) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socketPath.size() >= sizeof address.sun_path)
        return "The socket path " + socketPath + " is too long.";
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);

    // A socket left by an earlier run is replaced; one that answers belongs to a live service.
    struct stat st {};
    if (::lstat(socketPath.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode))
            return socketPath + " exists and is not a socket.";
        const int probe = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        const bool live =
            ::connect(probe, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
        ::close(probe);
        if (live)
            return "Another hostvrn-camera is already serving " + socketPath + ".";
        ::unlink(socketPath.c_str());
    }

    listenFd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listenFd_ < 0)
        return std::string("Cannot create the feed socket: ") + std::strerror(errno) + ".";
    const mode_t oldMask = ::umask(0177);
    const int bound = ::bind(listenFd_, reinterpret_cast<sockaddr *>(&address), sizeof address);
    const int bindError = errno;
    ::umask(oldMask);
    if (bound != 0)
        return "Cannot bind " + socketPath + ": " + std::strerror(bindError) + ".";
    socketPath_ = socketPath;
    ::chmod(socketPath.c_str(), 0600);
    if (::listen(listenFd_, 8) != 0)
        return "Cannot listen on " + socketPath + ": " + std::strerror(errno) + ".";
    listenSource_ =
        pw_loop_add_io(loop_.loop(), listenFd_, SPA_IO_IN, false, &FeedServer::onAccept, this);
    acceptPause_ = pw_loop_add_timer(loop_.loop(), &FeedServer::onAcceptPauseOver, this);
    return {};
}

void FeedServer::onAccept(void *data, int, std::uint32_t) {
    static_cast<FeedServer *>(data)->accept();
}

void FeedServer::onAcceptPauseOver(void *data, std::uint64_t) {
    auto *self = static_cast<FeedServer *>(data);
    self->resumeAccepting();
    self->accept();
}

std::size_t FeedServer::openConnections() const {
    return std::size_t(std::count_if(connections_.begin(), connections_.end(),
                                     [](const auto &entry) { return !entry.second.closing; }));
}

// Closes the oldest connection that does not feed and has had its time to start; false when
// there is none.
bool FeedServer::closeOldestIdle() {
    const double now = loop_.now();
    for (auto &[id, c] : connections_) { // oldest first: ids only grow
        if (!c.closing && !c.sinkStarted && now - c.openedAt >= kStartSeconds) {
            close(id);
            closedForRoom_.note();
            return true;
        }
    }
    return false;
}

// The listening socket stays readable while a connection waits, so the loop would call again
// at once: it is left unwatched until the pause is over or a connection closes.
void FeedServer::pauseAccepting() {
    if (acceptPaused_ || !listenSource_)
        return;
    acceptPaused_ = true;
    pw_loop_update_io(loop_.loop(), listenSource_, 0);
    timespec pause{0, long(kAcceptPauseSeconds * 1e9)};
    pw_loop_update_timer(loop_.loop(), acceptPause_, &pause, nullptr, false);
}

void FeedServer::resumeAccepting() {
    if (!acceptPaused_)
        return;
    acceptPaused_ = false;
    pw_loop_update_io(loop_.loop(), listenSource_, SPA_IO_IN);
    timespec never{0, 0};
    pw_loop_update_timer(loop_.loop(), acceptPause_, &never, nullptr, false);
}

void FeedServer::accept() {
    for (;;) {
        if (openConnections() >= kMaxConnections && !closeOldestIdle()) {
            pauseAccepting(); // newcomers wait in the backlog
            return;
        }
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            const int error = errno;
            if (error == EINTR || error == ECONNABORTED)
                continue;
            if (error == EAGAIN || error == EWOULDBLOCK)
                return;
            // Out of descriptors or memory: tried again after a pause.
            lastAcceptError_ = error;
            acceptFailures_.note();
            pauseAccepting();
            return;
        }
        ucred credentials{};
        socklen_t len = sizeof credentials;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &len) != 0) {
            ::close(fd);
            continue;
        }
        // Every message then carries its sender.
        const int on = 1;
        if (::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
            ::close(fd);
            continue;
        }
        const std::uint64_t id = nextId_++;
        Connection &c = connections_[id];
        c.server = this;
        c.fd = fd;
        c.openedAt = loop_.now();
        const int pidfd = openPidfd(fd, credentials.pid);
        c.client.id = id;
        c.client.pid = int(credentials.pid);
        c.client.uid = unsigned(credentials.uid);
        c.client.pidfd = std::max(pidfd, -1);
        c.client.pidfdError = std::min(pidfd, 0);
        // The peer is judged as it connects. What it had sent by then may come from a program
        // it ran before the one seen, so those bytes are counted after the look.
        PeerVerifier::identifyAtConnect(c.client);
        int waiting = 0;
        if (::ioctl(fd, FIONREAD, &waiting) != 0 && c.client.connectStatus == 0)
            c.client.connectStatus = -errno;
        c.unjudgedBytes = std::size_t(std::max(waiting, 0));
        // std::map nodes never move, so the connection's address is stable while it lives.
        c.io = pw_loop_add_io(loop_.loop(), fd, SPA_IO_IN | SPA_IO_HUP | SPA_IO_ERR, false,
                              &FeedServer::onReadable, &c);
    }
}

void FeedServer::onReadable(void *data, int, std::uint32_t) {
    auto *c = static_cast<Connection *>(data);
    c->server->receive(c->client.id);
}

void FeedServer::receive(std::uint64_t id) {
    // A bounded batch per wake-up: a client that never pauses cannot starve the tick timer.
    // The socket stays readable, so the loop comes back for the rest.
    for (int batch = 0; batch < 32; ++batch) {
        auto it = connections_.find(id);
        if (it == connections_.end() || it->second.closing)
            return;
        Connection &c = it->second;
        alignas(8) std::uint8_t bytes[kMaxMessageBytes + 1];
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 8) + CMSG_SPACE(sizeof(ucred))];
        iovec iov{bytes, sizeof bytes};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        // MSG_TRUNC: the whole message's length, also when it did not fit.
        const ssize_t n = ::recvmsg(c.fd, &msg, MSG_CMSG_CLOEXEC | MSG_DONTWAIT | MSG_TRUNC);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        if (n <= 0) {
            close(id);
            return;
        }
        std::vector<int> fds;
        pid_t sender = 0;
        for (cmsghdr *h = CMSG_FIRSTHDR(&msg); h; h = CMSG_NXTHDR(&msg, h)) {
            if (h->cmsg_level == SOL_SOCKET && h->cmsg_type == SCM_CREDENTIALS &&
                h->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
                ucred from{};
                std::memcpy(&from, CMSG_DATA(h), sizeof from);
                sender = from.pid;
            }
            if (h->cmsg_level == SOL_SOCKET && h->cmsg_type == SCM_RIGHTS) {
                const std::size_t count = (h->cmsg_len - CMSG_LEN(0)) / sizeof(int);
                for (std::size_t i = 0; i < count; ++i) {
                    int fd;
                    std::memcpy(&fd, CMSG_DATA(h) + i * sizeof(int), sizeof fd);
                    fds.push_back(fd);
                }
            }
        }
        const bool unjudged = c.unjudgedBytes > 0;
        c.unjudgedBytes -= std::min(c.unjudgedBytes, std::size_t(n));
        if ((msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) || std::size_t(n) > kMaxMessageBytes) {
            closeAll(fds);
            sendError(c, StatusBadRequest, "Message too large.");
            continue;
        }
        // Only the process that connected speaks for the connection: a socket kept by a child
        // or passed on never feeds, also not once the connected process runs the application.
        // (What waited before the peer was judged may carry no sender.)
        if (sender != c.client.pid && !(unjudged && sender == 0))
            refuseHandedOn(c);
        // A start asked for before the peer was judged may be another program's.
        Header first{};
        std::memcpy(&first, bytes, std::min(sizeof first, std::size_t(n)));
        if (unjudged && first.type == std::uint16_t(Type::StartStream) &&
            c.client.connectStatus == 0)
            c.client.connectStatus = kStatusPeerChanged;
        handle(c, bytes, std::size_t(n), fds, sender);
        closeAll(fds); // whatever a handler did not keep
    }
}

void FeedServer::handle(Connection &c, const std::uint8_t *bytes, std::size_t size,
                        std::vector<int> &fds, pid_t sender) {
    Header header;
    if (size < sizeof header) {
        sendError(c, StatusBadRequest, "Message shorter than its header.");
        return;
    }
    std::memcpy(&header, bytes, sizeof header);
    if (header.magic != kMagic || header.version != kVersion) {
        sendError(c, StatusBadRequest, "Unsupported protocol version; this service speaks 1.");
        close(c.client.id);
        return;
    }
    const auto type = Type(header.type);
    if (!c.greeted && type != Type::Hello) {
        sendError(c, StatusBadRequest, "Send Hello first.");
        return;
    }
    auto bad = [&] { sendError(c, StatusBadRequest, "Malformed message."); };

    switch (type) {
    case Type::Hello: {
        if (size != sizeof(Header))
            return bad();
        c.greeted = true;
        keepDescription(c.client, sender, fds);
        DeviceInfoMessage info{};
        info.header.type = std::uint16_t(Type::DeviceInfo);
        copyText(info.deviceIdentifier, kDeviceIdentifier);
        copyText(info.name, kDeviceName);
        copyText(info.model, kDeviceModel);
        copyText(info.manufacturer, manufacturer_.c_str());
        std::memcpy(&info.transportType, kTransportType, 4);
        copyText(info.sourceStreamName, kSourceStreamName);
        copyText(info.sourceStreamIdentifier, kSourceStreamIdentifier);
        copyText(info.sinkStreamName, kSinkStreamName);
        copyText(info.sinkStreamIdentifier, kSinkStreamIdentifier);
        info.formatCount = kFormats.size();
        for (std::size_t i = 0; i < kFormats.size(); ++i)
            info.formats[i] = {std::uint32_t(kFormats[i].width), std::uint32_t(kFormats[i].height),
                               kPixelFormatBGRA, 1, std::uint32_t(kFramesPerSecond)};
        // Its own map (with page counts, which show code rewritten in memory) and auxiliary
        // vector when it kept one, which only this process can open now that it is not
        // dumpable: the feeder learns from them which program answers. The message itself
        // carries this process as its sender, which the feeder compares with the socket's.
        const int maps = ::open("/proc/self/smaps", O_RDONLY | O_CLOEXEC);
        std::vector<int> self;
        if (maps >= 0)
            self = ownAuxv >= 0 ? std::vector<int>{maps, ownAuxv} : std::vector<int>{maps};
        send(c, &info, sizeof info, self);
        if (maps >= 0)
            ::close(maps);
        return;
    }
    case Type::GetStreamProperties: {
        StreamRequest m;
        if (!readMessage(bytes, size, m))
            return bad();
        StreamPropertiesMessage reply{};
        reply.header.type = std::uint16_t(Type::StreamProperties);
        reply.stream = m.stream;
        if (m.stream != StreamSource && m.stream != StreamSink) {
            reply.status = StatusInvalidParameter;
        } else {
            const auto p =
                (m.stream == StreamSink ? device_->sink() : device_->source()).properties();
            reply.activeFormatIndex = p.activeFormatIndex;
            reply.frameDurationValue = std::uint32_t(p.frameDuration.value);
            reply.frameDurationTimescale = std::uint32_t(p.frameDuration.timescale);
            reply.hasSinkProperties = p.sinkBufferQueueSize.has_value();
            reply.sinkBufferQueueSize = std::uint32_t(p.sinkBufferQueueSize.value_or(0));
            reply.sinkBuffersRequiredForStartup =
                std::uint32_t(p.sinkBuffersRequiredForStartup.value_or(0));
        }
        send(c, &reply, sizeof reply);
        return;
    }
    case Type::SetStreamProperties: {
        SetStreamPropertiesMessage m;
        if (!readMessage(bytes, size, m))
            return bad();
        if (m.stream != StreamSource && m.stream != StreamSink)
            return sendStatus(c, type, StatusInvalidParameter);
        StreamPropertyChange change;
        if (m.flags & SetFormatIndex)
            change.activeFormatIndex = m.activeFormatIndex;
        if (m.flags & SetFrameDuration) {
            if (m.frameDurationValue > INT32_MAX || m.frameDurationTimescale > INT32_MAX)
                return sendStatus(c, type, StatusInvalidParameter);
            change.frameDuration =
                FrameDuration{int(m.frameDurationValue), int(m.frameDurationTimescale)};
        }
        CameraStream &stream = m.stream == StreamSink ? device_->sink() : device_->source();
        const int status = stream.setProperties(change);
        sendStatus(c, type, status);
        if (status == 0 && m.stream == StreamSource && change.activeFormatIndex && sourceFormatSet_)
            sourceFormatSet_(*change.activeFormatIndex);
        return;
    }
    case Type::AttachBuffers: {
        AttachBuffersMessage m;
        if (!readMessage(bytes, size, m))
            return bad();
        return attachBuffers(c, m, fds);
    }
    case Type::StartStream: {
        StreamRequest m;
        if (!readMessage(bytes, size, m))
            return bad();
        if (m.stream != StreamSink) // readers use the PipeWire node
            return sendStatus(c, type, StatusBadRequest);
        if (!c.slots[0].data)
            return sendStatus(c, type, StatusNoBuffers);
        if (!device_->authorize(c.client, true))
            return sendStatus(c, type, StatusNotAuthorized);
        c.sealLookedAt = loop_.now();
        if (!c.sinkStarted) {
            c.sinkStarted = true;
            device_->start(true);
        }
        return sendStatus(c, type, StatusOk);
    }
    case Type::StopStream: {
        StreamRequest m;
        if (!readMessage(bytes, size, m))
            return bad();
        if (m.stream != StreamSink)
            return sendStatus(c, type, StatusBadRequest);
        stopSink(c);
        return sendStatus(c, type, StatusOk);
    }
    case Type::Frame: {
        FrameMessage m;
        if (!readMessage(bytes, size, m))
            return bad();
        return queueFrame(c, m);
    }
    default:
        sendError(c, StatusBadRequest, "Unknown message type.");
    }
}

void FeedServer::attachBuffers(Connection &c, const AttachBuffersMessage &m,
                               std::vector<int> &fds) {
    if (m.slotCount != kSlotCount || fds.size() != kSlotCount)
        return sendStatus(c, Type::AttachBuffers, StatusBadRequest);
    if (!c.queue.empty())
        return sendStatus(c, Type::AttachBuffers, StatusBadRequest);
    std::array<Slot, kSlotCount> slots{};
    bool ok = true;
    for (std::size_t i = 0; i < kSlotCount && ok; ++i) {
        // Sealed against shrinking, the mapping can never fault under the service; sealed
        // against writes, no other process can open it anew and paint into it.
        const int seals = ::fcntl(fds[i], F_GET_SEALS);
        struct stat st {};
        ok = seals >= 0 && (seals & F_SEAL_SHRINK) &&
             (seals & (F_SEAL_FUTURE_WRITE | F_SEAL_WRITE)) && ::fstat(fds[i], &st) == 0 &&
             S_ISREG(st.st_mode) && m.slotBytes[i] > 0 && m.slotBytes[i] <= kMaxSlotBytes &&
             std::uint64_t(st.st_size) >= m.slotBytes[i];
        if (!ok)
            break;
        void *map = ::mmap(nullptr, m.slotBytes[i], PROT_READ, MAP_SHARED, fds[i], 0);
        if (map == MAP_FAILED) {
            ok = false;
            break;
        }
        slots[i] = {static_cast<const std::uint8_t *>(map), std::size_t(m.slotBytes[i])};
    }
    if (!ok) {
        for (auto &s : slots)
            if (s.data)
                ::munmap(const_cast<std::uint8_t *>(s.data), s.size);
        return sendStatus(c, Type::AttachBuffers, StatusBadRequest);
    }
    unmap(c);
    c.slots = slots;
    sendStatus(c, Type::AttachBuffers, StatusOk);
}

void FeedServer::queueFrame(Connection &c, const FrameMessage &m) {
    if (c.sinkStarted && loop_.now() - c.sealLookedAt >= kFeederLookSeconds) {
        c.sealLookedAt = loop_.now();
        // Made dumpable again, the feeder's memory is open to every program of its user, which
        // may paint the pictures or change its code: it feeds no more.
        if (integrity::openToItsUser(c.client.pid))
            refuse(c, kStatusOpenToItsUser);
    }
    if (!c.sinkStarted)
        return sendTaken(c, m, TakenNotStarted);
    if (c.queue.size() >= std::size_t(kSinkQueueSize))
        return sendTaken(c, m, TakenQueueFull);
    c.queue.push_back(m);
    if (c.pending)
        serve(c.client.id);
}

void FeedServer::requestNextSample(const CameraClient &client,
                                   std::function<void(SinkCompletion)> completion) {
    auto it = connections_.find(client.id);
    if (it == connections_.end()) {
        loop_.post([completion = std::move(completion)] { completion({std::nullopt, 0, -1}); });
        return;
    }
    it->second.pending = std::move(completion);
    if (!it->second.queue.empty()) {
        const std::uint64_t id = client.id;
        loop_.post([this, id] { serve(id); });
    }
}

void FeedServer::serve(std::uint64_t id) {
    auto it = connections_.find(id);
    if (it == connections_.end())
        return;
    Connection &c = it->second;
    if (!c.pending || c.queue.empty())
        return;
    const FrameMessage m = c.queue.front();
    c.queue.pop_front();
    auto completion = std::move(c.pending);
    c.pending = nullptr;

    SinkCompletion result;
    result.sequenceNumber = m.sequence;
    const int index = formatIndexOf({int(m.width), int(m.height)});
    const std::uint64_t rowBytes = std::uint64_t(m.width) * 4;
    const bool inSlot = m.slot < kSlotCount && c.slots[m.slot].data && m.stride >= rowBytes &&
                        m.height > 0 &&
                        std::uint64_t(m.stride) * (m.height - 1) + rowBytes <= c.slots[m.slot].size;
    std::int32_t taken = TakenRead;
    if (index < 0 || m.pixelFormat != kPixelFormatBGRA || !inSlot) {
        // The device drops such frames anyway; nothing is read.
        taken = TakenInvalid;
        result.error = -1;
    } else if (auto frame = pools_[std::size_t(index)]->acquire()) {
        const std::uint8_t *source = c.slots[m.slot].data;
        for (int y = 0; y < frame->height; ++y)
            std::memcpy(frame->row(y), source + std::size_t(y) * m.stride, frame->stride);
        const double pts = m.presentationTimeNs == kNoPresentationTime
                               ? std::nan("")
                               : double(m.presentationTimeNs) / double(kNanosecondsPerSecond);
        result.sample = SinkSample{std::move(frame), m.pixelFormat, pts};
    } else {
        taken = TakenNoMemory;
        result.error = -1;
    }
    sendTaken(c, m, taken);
    lastServed_ = id;
    completion(std::move(result));
}

void FeedServer::scheduledOutputChanged(std::uint64_t sequenceNumber, std::int64_t hostTimeNs) {
    auto it = connections_.find(lastServed_);
    if (it == connections_.end())
        return;
    OutputScheduledMessage m{};
    m.header.type = std::uint16_t(Type::OutputScheduled);
    m.sequence = sequenceNumber;
    m.hostTimeNs = hostTimeNs;
    send(it->second, &m, sizeof m);
}

void FeedServer::stopSink(Connection &c) {
    if (!c.sinkStarted)
        return;
    c.sinkStarted = false;
    c.pending = nullptr;
    flushQueue(c, TakenStopped);
    device_->stop(true);
}

void FeedServer::flushQueue(Connection &c, std::int32_t status) {
    while (!c.queue.empty()) {
        sendTaken(c, c.queue.front(), status);
        c.queue.pop_front();
    }
}

void FeedServer::close(std::uint64_t id) {
    auto it = connections_.find(id);
    if (it == connections_.end() || it->second.closing)
        return;
    Connection &c = it->second;
    c.closing = true;
    if (c.sinkStarted) {
        c.sinkStarted = false;
        c.queue.clear();
    }
    c.pending = nullptr;
    if (device_)
        device_->disconnect(c.client);
    pw_loop_destroy_source(loop_.loop(), c.io);
    c.io = nullptr;
    ::close(c.fd);
    if (c.client.pidfd >= 0)
        ::close(c.client.pidfd);
    forgetDescription(c.client);
    unmap(c);
    // The source may be mid-dispatch; forget the connection on a later turn.
    loop_.post([this, id] { connections_.erase(id); });
    resumeAccepting(); // a newcomer may have room now
}

void FeedServer::refuseHandedOn(Connection &c) {
    refuse(c, kStatusHandedOn);
}

void FeedServer::refuse(Connection &c, int status) {
    if (c.client.connectStatus == status)
        return;
    c.client.connectStatus = status;
    if (c.sinkStarted && device_) {
        stopSink(c);
        // Asked again, the check refuses and says why in the log.
        device_->authorize(c.client, true);
    }
}

void FeedServer::unmap(Connection &c) {
    for (auto &s : c.slots) {
        if (s.data)
            ::munmap(const_cast<std::uint8_t *>(s.data), s.size);
        s = {};
    }
}

bool FeedServer::send(Connection &c, const void *message, std::size_t size,
                      const std::vector<int> &fds) {
    if (c.closing)
        return false;
    iovec iov{const_cast<void *>(message), size};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 2)] = {};
    if (!fds.empty() && fds.size() <= 2) {
        msg.msg_control = control;
        msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
        cmsghdr *h = CMSG_FIRSTHDR(&msg);
        h->cmsg_level = SOL_SOCKET;
        h->cmsg_type = SCM_RIGHTS;
        h->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
        std::memcpy(CMSG_DATA(h), fds.data(), sizeof(int) * fds.size());
    }
    for (;;) {
        const ssize_t n = ::sendmsg(c.fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n == ssize_t(size))
            return true;
        break;
    }
    // A client that stops reading its replies would lose acknowledgements: drop it.
    const std::uint64_t id = c.client.id;
    loop_.post([this, id] { close(id); });
    return false;
}

void FeedServer::sendStatus(Connection &c, Type request, std::int32_t status) {
    StatusMessage m{};
    m.header.type = std::uint16_t(Type::Status);
    m.request = std::uint16_t(request);
    m.status = status;
    send(c, &m, sizeof m);
}

void FeedServer::sendError(Connection &c, std::int32_t code, const char *text) {
    ErrorMessage m{};
    m.header.type = std::uint16_t(Type::Error);
    m.code = code;
    std::strncpy(m.text, text, sizeof m.text - 1);
    send(c, &m, sizeof m);
}

void FeedServer::sendTaken(Connection &c, const FrameMessage &frame, std::int32_t status) {
    FrameTakenMessage m{};
    m.header.type = std::uint16_t(Type::FrameTaken);
    m.sequence = frame.sequence;
    m.slot = frame.slot;
    m.status = status;
    send(c, &m, sizeof m);
}

} // namespace hostvrn::camera
