// Feeds the camera service like the application: hello, buffers, sink format, start, then
// frames of one colour at 30 per second. Prints "refused" (exit 3) or "fed <read> <scheduled>".
// With --malformed it sends frames that point outside its slots or lie about their layout
// instead, and prints "malformed ok" when each was answered as invalid (else exit 6).
// With --frames N it goes on past the seconds until N frames went out (a busy service hands
// its two slots back late), and waits for every frame's answers.
//   camera-test-feeder SOCKET [--seconds S] [--frames N] [--color AARRGGBB] [--widescreen]
//                             [--malformed]
// Ways of handing a connection on, for the producer check:
//   --exec-into PROGRAM         connects and says Hello, then runs PROGRAM SOCKET --fd N ...
//                               in this process, which goes on over the same connection
//   --fd N                      feeds over connection N, made by the program before it
//   --hand-on PROGRAM DONE      connects, hands the connection to a child (inherited, or with
//   [--pass]                    --pass over SCM_RIGHTS), then runs PROGRAM SOCKET --idle-until
//                               DONE in this process; the child feeds once this process runs
//                               PROGRAM and creates DONE when it is through
//   --idle-until FILE           does nothing until FILE exists
// With --undumpable it makes itself non-dumpable before it connects, as the application does,
// and describes itself with Hello (its own /proc/self/maps, auxv and smaps; maps and smaps
// alone when the kernel started it non-dumpable and it cannot open its auxv); with
// --described-as PID as well, it sends those files of process PID instead. With
// --dumpable-after N it makes itself dumpable again once N frames went out (0: before it asks
// for the sink), and feeds on.

#include "FeedClient.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

using namespace hostvrn::camera;
using namespace hostvrn::camera::testing;

namespace {

int sendMalformed(FeedClient &client) {
    constexpr std::uint32_t kBGRA = 0x41524742;
    struct Case {
        const char *name;
        std::uint32_t slot, width, height, stride, pixelFormat;
    };
    // The slots hold 1280 × 720 × 4 bytes each.
    const Case cases[] = {
        {"slot past the two", 2, 1024, 768, 4096, kBGRA},
        {"slot far out", 0xFFFFFFFFu, 1024, 768, 4096, kBGRA},
        {"stride shorter than a row", 0, 1024, 768, 4092, kBGRA},
        {"rows running past the slot", 1, 1024, 768, 4896, kBGRA},
        {"huge stride", 0, 1280, 720, 0xFFFFFFFFu, kBGRA},
        {"no rows", 0, 1024, 0, 4096, kBGRA},
        {"unknown size", 0, 640, 480, 2560, kBGRA},
        {"huge size", 0, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, kBGRA},
        {"other pixel format", 0, 1024, 768, 4096, 0x32424752},
    };
    std::uint64_t sequence = 1000;
    for (const auto &c : cases) {
        feed::FrameMessage f{};
        f.header.type = std::uint16_t(feed::Type::Frame);
        f.slot = c.slot;
        f.width = c.width;
        f.height = c.height;
        f.stride = c.stride;
        f.pixelFormat = c.pixelFormat;
        f.presentationTimeNs = monotonicNs();
        f.sequence = ++sequence;
        if (!client.sendRaw(&f, sizeof f)) {
            std::printf("%s: not sent\n", c.name);
            return 6;
        }
        auto reply = client.await(feed::Type::FrameTaken, [](const auto &) {});
        if (!reply) {
            std::printf("%s: no answer\n", c.name);
            return 6;
        }
        const auto taken = FeedClient::as<feed::FrameTakenMessage>(*reply);
        if (taken.sequence != sequence || taken.status != feed::TakenInvalid) {
            std::printf("%s: answered %d\n", c.name, taken.status);
            return 6;
        }
    }
    // A good frame still goes through afterwards.
    client.sendFrame(1024, 768, 0xFF00FF00u);
    auto reply = client.await(feed::Type::FrameTaken, [](const auto &) {});
    if (!reply || FeedClient::as<feed::FrameTakenMessage>(*reply).status != feed::TakenRead) {
        std::printf("good frame after the malformed ones: not read\n");
        return 6;
    }
    client.streamRequest(feed::Type::StopStream, feed::StreamSink);
    std::printf("malformed ok\n");
    return 0;
}

void waitForFile(const std::string &path) {
    const auto limit = monotonicNs() + std::int64_t(60e9);
    while (!std::filesystem::exists(path) && monotonicNs() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

[[noreturn]] void run(std::vector<std::string> arguments) {
    std::vector<char *> argv;
    for (auto &a : arguments)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    std::printf("exec failed\n");
    std::exit(7);
}

void sendDescriptor(int over, int fd) {
    char byte = 0;
    iovec iov{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr *h = CMSG_FIRSTHDR(&msg);
    h->cmsg_level = SOL_SOCKET;
    h->cmsg_type = SCM_RIGHTS;
    h->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(h), &fd, sizeof fd);
    ::sendmsg(over, &msg, 0);
}

int receiveDescriptor(int over) {
    char byte = 0;
    iovec iov{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    if (::recvmsg(over, &msg, 0) != 1 || !CMSG_FIRSTHDR(&msg))
        return -1;
    int fd = -1;
    std::memcpy(&fd, CMSG_DATA(CMSG_FIRSTHDR(&msg)), sizeof fd);
    return fd;
}

// The child's part of --hand-on: once the parent runs the program, it asks for the sink.
int feedHandedOn(FeedClient &client, const std::string &program, const std::string &done) {
    const std::string parentExe = "/proc/" + std::to_string(::getppid()) + "/exe";
    const auto limit = monotonicNs() + std::int64_t(60e9);
    std::error_code ignored;
    while (!std::filesystem::equivalent(parentExe, program, ignored) && monotonicNs() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    int code = 0;
    std::optional<std::int32_t> started;
    if (!client.hello() || client.attachBuffers() != feed::StatusOk) {
        std::printf("no service\n");
        code = 4;
    } else if ((started = client.streamRequest(feed::Type::StartStream, feed::StreamSink)) !=
               feed::StatusOk) {
        std::printf("refused %d\n", started.value_or(-999));
        code = 3;
    } else {
        int sent = 0;
        for (int i = 0; i < 10; ++i) {
            sent += client.sendFrame(1024, 768, 0xFFCC3300u) ? 1 : 0;
            client.drain(0);
            std::this_thread::sleep_for(std::chrono::milliseconds(33));
        }
        client.drain(200);
        std::printf("fed %d %d\n", client.read, client.scheduled);
    }
    std::fflush(stdout);
    std::FILE *f = std::fopen(done.c_str(), "w");
    if (f)
        std::fclose(f);
    return code;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: camera-test-feeder SOCKET [--seconds S] [--frames N] "
                             "[--color HEX] [--widescreen]\n");
        return 2;
    }
    double seconds = 1.0;
    int frames = 0;
    std::uint32_t color = 0xFF00FF00u;
    bool widescreen = false;
    bool malformed = false;
    bool undumpable = false;
    int dumpableAfter = -1;
    std::string describedAs = "self";
    int inherited = -1;
    bool pass = false;
    std::string execInto, handOn, done;
    std::vector<std::string> rest; // what --exec-into hands on
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--idle-until" && i + 1 < argc) {
            waitForFile(argv[i + 1]);
            return 0;
        }
        if (arg == "--exec-into" && i + 1 < argc) {
            execInto = argv[++i];
            continue;
        }
        if (arg == "--hand-on" && i + 2 < argc) {
            handOn = argv[++i];
            done = argv[++i];
            continue;
        }
        if (arg == "--pass") {
            pass = true;
            continue;
        }
        if (arg == "--undumpable") {
            undumpable = true;
            continue;
        }
        if (arg == "--dumpable-after" && i + 1 < argc) {
            dumpableAfter = std::atoi(argv[++i]);
            continue;
        }
        if (arg == "--described-as" && i + 1 < argc) {
            describedAs = argv[++i];
            continue;
        }
        if (arg == "--fd" && i + 1 < argc) {
            inherited = std::atoi(argv[++i]);
            continue;
        }
        rest.push_back(arg);
        if (arg == "--seconds" && i + 1 < argc)
            seconds = std::atof(argv[++i]);
        else if (arg == "--frames" && i + 1 < argc)
            frames = std::atoi(argv[++i]);
        else if (arg == "--color" && i + 1 < argc)
            color = std::uint32_t(std::strtoul(argv[++i], nullptr, 16));
        else if (arg == "--widescreen")
            widescreen = true;
        else if (arg == "--malformed")
            malformed = true;
    }
    FeedClient client;
    if (!handOn.empty()) {
        // This process connects (before the fork, or after it for --pass) and keeps nothing
        // of the connection once it runs the program.
        int pair[2] = {-1, -1};
        if (pass && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
            return 7;
        if (!pass && !client.connect(argv[1]))
            return 4;
        std::fflush(stdout);
        if (::fork() == 0) {
            if (pass)
                client.adopt(receiveDescriptor(pair[1]));
            return feedHandedOn(client, handOn, done);
        }
        if (pass) {
            if (!client.connect(argv[1]))
                return 4;
            sendDescriptor(pair[0], client.fd());
        }
        run({handOn, argv[1], "--idle-until", done});
    }
    std::vector<int> description;
    if (undumpable) {
        // auxv is its owner's to open only while the process is dumpable.
        for (const char *entry : {"maps", "auxv", "smaps"})
            if (const int fd =
                    ::open(("/proc/" + describedAs + "/" + entry).c_str(), O_RDONLY | O_CLOEXEC);
                fd >= 0)
                description.push_back(fd);
        if (::prctl(PR_SET_DUMPABLE, 0) != 0)
            return 7;
    }
    if (inherited >= 0) {
        client.adopt(inherited);
    } else if (!client.connect(argv[1]) || !client.hello(description)) {
        std::printf("no service\n");
        return 4;
    }
    if (!execInto.empty()) {
        ::fcntl(client.fd(), F_SETFD, 0);
        std::vector<std::string> arguments{execInto, argv[1], "--fd", std::to_string(client.fd())};
        arguments.insert(arguments.end(), rest.begin(), rest.end());
        run(arguments);
    }
    if (client.attachBuffers() != feed::StatusOk) {
        std::printf("buffers refused\n");
        return 5;
    }
    if (dumpableAfter == 0 && ::prctl(PR_SET_DUMPABLE, 1) != 0)
        return 7;
    const int index = widescreen ? 1 : 0;
    client.setFormat(feed::StreamSink, index);
    client.setFormat(feed::StreamSource, index);
    const auto started = client.streamRequest(feed::Type::StartStream, feed::StreamSink);
    if (started != feed::StatusOk) {
        std::printf("refused %d\n", started.value_or(-999));
        return 3;
    }
    if (malformed)
        return sendMalformed(client);
    const int w = widescreen ? 1280 : 1024, h = widescreen ? 720 : 768;
    const auto end = monotonicNs() + std::int64_t(seconds * 1e9);
    // The limits only end a broken run.
    const auto limit = monotonicNs() + std::int64_t(60e9);
    int sent = 0;
    while ((monotonicNs() < end || sent < frames) && monotonicNs() < limit) {
        sent += client.sendFrame(w, h, color) ? 1 : 0;
        if (sent == dumpableAfter && ::prctl(PR_SET_DUMPABLE, 1) != 0)
            return 7;
        client.drain(0);
        std::this_thread::sleep_for(std::chrono::milliseconds(33));
    }
    if (frames > 0) {
        const auto answered = monotonicNs() + std::int64_t(20e9);
        while ((client.taken < sent || client.scheduled < client.read) && monotonicNs() < answered)
            client.drain(100);
    }
    client.drain(100);
    client.streamRequest(feed::Type::StopStream, feed::StreamSink);
    std::printf("fed %d %d\n", client.read, client.scheduled);
    return 0;
}
