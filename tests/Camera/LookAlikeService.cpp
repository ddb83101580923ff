// A program of the user that takes the camera service's place: it listens at a socket, answers
// Hello with the camera's DeviceInfo and every request with status 0, and prints the type of
// each message it is sent, one a line.
//   camera-look-alike SOCKET bare          sends no description of itself
//   camera-look-alike SOCKET own           sends its own /proc map and auxiliary vector
//   camera-look-alike SOCKET borrowed PID  sends those of the process PID (the real service)
//   camera-look-alike SOCKET mapping SERVICE
//                                          maps the service's program file as code and sends
//                                          its own /proc smaps alone, as a service the kernel
//                                          started sealed describes itself
//   camera-look-alike SOCKET relayed SERVICE_SOCKET SERVICE ARGS...
//                                          a child of it listens at SOCKET, hands the socket
//                                          over, then runs the real service (ARGS must make it
//                                          serve SERVICE_SOCKET): the socket's peer is that
//                                          service; this process answers Hello with the
//                                          DeviceInfo the service sends it, descriptors and all
// Prints "listening" once it listens; serves one connection at a time until killed.

#include "CameraConstants.h"
#include "FeedProtocol.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

using namespace hostvrn::camera;
using namespace hostvrn::camera::feed;

namespace {

void copyText(Text64 &out, const char *text) {
    std::strncpy(out.text, text, sizeof out.text - 1);
}

void sendWith(int fd, const void *message, std::size_t size, const std::vector<int> &fds) {
    iovec iov{const_cast<void *>(message), size};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 2)] = {};
    if (!fds.empty()) {
        msg.msg_control = control;
        msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
        cmsghdr *h = CMSG_FIRSTHDR(&msg);
        h->cmsg_level = SOL_SOCKET;
        h->cmsg_type = SCM_RIGHTS;
        h->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
        std::memcpy(CMSG_DATA(h), fds.data(), sizeof(int) * fds.size());
    }
    ::sendmsg(fd, &msg, MSG_NOSIGNAL);
}

std::vector<int> description(const std::string &process) {
    std::vector<int> fds;
    for (const char *entry : {"maps", "auxv"})
        fds.push_back(::open(("/proc/" + process + "/" + entry).c_str(), O_RDONLY | O_CLOEXEC));
    return fds;
}

std::vector<int> mappingTheService(const char *service) {
    const int file = ::open(service, O_RDONLY | O_CLOEXEC);
    const bool mapped = file >= 0 && ::mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE, file,
                                            0) != MAP_FAILED;
    if (file >= 0)
        ::close(file);
    if (!mapped)
        return {};
    return {::open("/proc/self/smaps", O_RDONLY | O_CLOEXEC)};
}

int listenAt(const char *path) {
    const int listener = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path, sizeof address.sun_path - 1);
    ::unlink(path);
    if (::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        ::listen(listener, 4) != 0)
        return -1;
    return listener;
}

int connectTo(const std::string &path) {
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0)
        return fd;
    ::close(fd);
    return -1;
}

// One message and the descriptors it carried.
ssize_t receiveWith(int fd, void *bytes, std::size_t size, std::vector<int> &fds) {
    iovec iov{bytes, size};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)] = {};
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
    for (cmsghdr *h = CMSG_FIRSTHDR(&msg); n >= 0 && h; h = CMSG_NXTHDR(&msg, h))
        if (h->cmsg_level == SOL_SOCKET && h->cmsg_type == SCM_RIGHTS)
            for (std::size_t i = 0; i < (h->cmsg_len - CMSG_LEN(0)) / sizeof(int); ++i) {
                int received;
                std::memcpy(&received, CMSG_DATA(h) + i * sizeof(int), sizeof received);
                fds.push_back(received);
            }
    return n;
}

// The real service behind the socket this process answers on: the listening socket a child
// made, which then ran the service; none when that failed.
int listenAsTheService(const char *socket, char **service) {
    int channel[2];
    if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, channel) != 0)
        return -1;
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child < 0)
        return -1;
    if (child == 0) {
        // The service ends with this process.
        if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::getppid() != parent)
            ::_exit(1);
        const int listener = listenAt(socket);
        if (listener < 0)
            ::_exit(1);
        std::vector<int> passed{listener};
        char byte = 0;
        sendWith(channel[1], &byte, 1, passed);
        ::execv(service[0], service);
        ::_exit(1);
    }
    ::close(channel[1]);
    char byte = 0;
    std::vector<int> fds;
    if (receiveWith(channel[0], &byte, 1, fds) != 1 || fds.size() != 1)
        return -1;
    ::close(channel[0]);
    return fds.front();
}

void serve(int connection, const std::vector<int> &self, const std::string &relayFrom = {}) {
    std::uint8_t bytes[kMaxMessageBytes];
    for (;;) {
        const ssize_t n = ::recv(connection, bytes, sizeof bytes, 0);
        if (n < ssize_t(sizeof(Header)))
            return;
        Header header;
        std::memcpy(&header, bytes, sizeof header);
        std::printf("%u\n", unsigned(header.type));
        std::fflush(stdout);
        if (Type(header.type) == Type::Hello && !relayFrom.empty()) {
            // The service's own answer, handed on as it came.
            const int service = connectTo(relayFrom);
            std::uint8_t reply[kMaxMessageBytes];
            std::vector<int> fds;
            const ssize_t length = service >= 0 && ::send(service, bytes, std::size_t(n), 0) == n
                                       ? receiveWith(service, reply, sizeof reply, fds)
                                       : -1;
            if (length > 0)
                sendWith(connection, reply, std::size_t(length), fds);
            for (int fd : fds)
                ::close(fd);
            if (service >= 0)
                ::close(service);
        } else if (Type(header.type) == Type::Hello) {
            DeviceInfoMessage info{};
            info.header.type = std::uint16_t(Type::DeviceInfo);
            copyText(info.deviceIdentifier, kDeviceIdentifier);
            copyText(info.name, kDeviceName);
            copyText(info.sinkStreamIdentifier, kSinkStreamIdentifier);
            info.formatCount = 2;
            info.formats[0] = {1024, 768, kPixelFormatBGRA, 1, 30};
            info.formats[1] = {1280, 720, kPixelFormatBGRA, 1, 30};
            sendWith(connection, &info, sizeof info, self);
        } else {
            StatusMessage status{};
            status.header.type = std::uint16_t(Type::Status);
            status.request = header.type;
            sendWith(connection, &status, sizeof status, {});
        }
    }
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 3)
        return 2;
    const std::string mode = argv[2];
    std::vector<int> self;
    std::string relayFrom;
    int listener = -1;
    if (mode == "own")
        self = description("self");
    else if (mode == "borrowed" && argc > 3)
        self = description(argv[3]);
    else if (mode == "mapping" && argc > 3)
        self = mappingTheService(argv[3]);
    else if (mode == "relayed" && argc > 4)
        relayFrom = argv[3];
    else if (mode != "bare")
        return 2;

    if (relayFrom.empty()) {
        listener = listenAt(argv[1]);
    } else {
        listener = listenAsTheService(argv[1], argv + 4);
        // Ready once the service answers where this process asks it.
        for (int tries = 0; tries < 3000; ++tries) {
            const int probe = connectTo(relayFrom);
            if (probe >= 0) {
                ::close(probe);
                break;
            }
            ::usleep(10000);
        }
    }
    if (listener < 0)
        return 1;
    std::printf("listening\n");
    std::fflush(stdout);
    for (;;) {
        const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0)
            return 1;
        serve(connection, self, relayFrom);
        ::close(connection);
    }
}
