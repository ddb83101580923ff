// A program of the user that takes the camera service's place: it listens at a socket, answers
// Hello with the camera's DeviceInfo and every request with status 0, and prints the type of
// each message it is sent, one a line.
//   camera-look-alike SOCKET bare          sends no description of itself
//   camera-look-alike SOCKET own           sends its own /proc map and auxiliary vector
//   camera-look-alike SOCKET borrowed PID  sends those of the process PID (the real service)
// Prints "listening" once it listens; serves one connection at a time until killed.

#include "CameraConstants.h"
#include "FeedProtocol.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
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

void serve(int connection, const std::vector<int> &self) {
    std::uint8_t bytes[kMaxMessageBytes];
    for (;;) {
        const ssize_t n = ::recv(connection, bytes, sizeof bytes, 0);
        if (n < ssize_t(sizeof(Header)))
            return;
        Header header;
        std::memcpy(&header, bytes, sizeof header);
        std::printf("%u\n", unsigned(header.type));
        std::fflush(stdout);
        if (Type(header.type) == Type::Hello) {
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
    if (mode == "own")
        self = description("self");
    else if (mode == "borrowed" && argc > 3)
        self = description(argv[3]);
    else if (mode != "bare")
        return 2;

    const int listener = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, argv[1], sizeof address.sun_path - 1);
    ::unlink(argv[1]);
    if (::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        ::listen(listener, 4) != 0)
        return 1;
    std::printf("listening\n");
    std::fflush(stdout);
    for (;;) {
        const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0)
            return 1;
        serve(connection, self);
        ::close(connection);
    }
}
