// hostvrn-camera: publishes "Varnow Camera (Virtual)" and republishes the application's feed.

#include "CameraDevice.h"
#include "CodeIntegrity/StartEnvironment.h"
#include "ConfigFolder.h"
#include "FeedServer.h"
#include "PeerVerifier.h"
#include "PipeWireSource.h"
#include "ProducerJournal.h"
#include "RecordingPublisher.h"
#include "ServiceLoop.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pipewire/pipewire.h>
#include <sodium.h>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

using namespace hostvrn::camera;

namespace {

struct Options {
    std::string configDir = HOSTVRN_CAMERA_CONFIG_DIR;
    std::string installPrefix = HOSTVRN_CAMERA_INSTALL_PREFIX;
    std::string runtimeDir;
    std::string record;
};

[[noreturn]] void fail(const std::string &sentence) {
    std::fprintf(stderr, "hostvrn-camera: %s\n", sentence.c_str());
    std::exit(1);
}

void usage(std::FILE *out) {
    std::fprintf(out,
                 "Usage: hostvrn-camera [--config-dir DIR] [--install-prefix DIR]\n"
                 "                      [--runtime-dir DIR] [--record FILE]\n"
                 "  --config-dir DIR      root-owned configuration (default %s)\n"
                 "  --install-prefix DIR  where the feeding application is installed (default %s)\n"
                 "  --runtime-dir DIR     folder of the feed socket (default "
                 "$RUNTIME_DIRECTORY or $XDG_RUNTIME_DIR/hostvrn-camera)\n"
                 "  --record FILE         publish to FILE, one line a frame, instead of PipeWire\n",
                 HOSTVRN_CAMERA_CONFIG_DIR, HOSTVRN_CAMERA_INSTALL_PREFIX);
}

Options parse(int argc, char **argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc || argv[i + 1][0] == '\0')
                fail("The option " + arg + " needs a value.");
            return argv[++i];
        };
        if (arg == "--config-dir")
            o.configDir = value();
        else if (arg == "--install-prefix")
            o.installPrefix = value();
        else if (arg == "--runtime-dir")
            o.runtimeDir = value();
        else if (arg == "--record")
            o.record = value();
        else if (arg == "--help" || arg == "-h") {
            usage(stdout);
            std::exit(0);
        } else {
            usage(stderr);
            fail("Unknown option " + arg + ".");
        }
    }
    if (o.runtimeDir.empty()) {
        if (const char *dir = std::getenv("RUNTIME_DIRECTORY"); dir && *dir)
            o.runtimeDir = dir;
        else if (const char *xdg = std::getenv("XDG_RUNTIME_DIR"); xdg && *xdg)
            o.runtimeDir = std::string(xdg) + "/hostvrn-camera";
        else
            fail("XDG_RUNTIME_DIR is not set; pass --runtime-dir.");
    }
    return o;
}

// The feed socket's folder: ours alone, mode 0700.
void prepareRuntimeDir(const std::string &dir) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        fail("Cannot create " + dir + ": " + std::strerror(errno) + ".");
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        fail(dir + " is not a folder.");
    if (st.st_uid != ::geteuid())
        fail(dir + " belongs to another user.");
    if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
        fail("Cannot restrict " + dir + " to mode 0700: " + std::strerror(errno) + ".");
}

// Whether the kernel started this process non-dumpable (its program file is readable by root
// only), noted at its first step.
bool sealedAtExec = false;

// The process's first step, before any library's initialisers and before any thread: nothing
// here is for the user's other programs to trace or read (the feed's pictures, the descriptors
// of its connections). Installed readable by root only, the kernel has sealed it at exec
// already; otherwise it keeps what only a dumpable process may open of itself, its auxv for
// its description, and seals itself now.
void sealProcess(int, char **, char **) {
    sealedAtExec = ::prctl(PR_GET_DUMPABLE) == 0;
    if (!sealedAtExec)
        FeedServer::keepOwnAuxv();
    if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
        std::fprintf(stderr,
                     "hostvrn-camera: Cannot keep other programs from tracing the service: %s.\n",
                     std::strerror(errno));
        ::_exit(1);
    }
}

__attribute__((section(".preinit_array"),
               used)) void (*const sealAtFirstStep)(int, char **, char **) = sealProcess;

// Says how the service is sealed, and where the kernel did not do it, why. Root's own
// service is out of the users' reach either way, and says nothing.
void describeSeal(const char *program) {
    if (::geteuid() == 0)
        return;
    if (sealedAtExec) {
        std::fprintf(stderr, "hostvrn-camera: Sealed by the kernel as it started (its program is "
                             "readable by root only): no program of this user but the one that "
                             "started it may read or trace it.\n");
        return;
    }
    std::fprintf(stderr,
                 "hostvrn-camera: Not sealed by the kernel as it started (%s is readable by "
                 "others than root, or it was started by a process that could read it); sealed "
                 "itself at its first step, before which a program of this user may open its "
                 "memory.\n",
                 program);
}

bool kernelHasPidfd() {
#ifdef SYS_pidfd_open
    const long fd = ::syscall(SYS_pidfd_open, ::getpid(), 0);
    if (fd >= 0) {
        ::close(int(fd));
        return true;
    }
    return errno != ENOSYS;
#else
    return false;
#endif
}

} // namespace

int main(int argc, char **argv) {
    // Sealed at the first step; a loader that skipped it does not start the service.
    if (::prctl(PR_GET_DUMPABLE) != 0)
        sealProcess(argc, argv, nullptr);
    // The user's systemd manager hands on an environment the user may change; the loader read
    // its variables before this line, from the folder the service was started in.
    namespace integrity = hostvrn::integrity;
    const std::vector<integrity::LoaderPlace> places = integrity::loaderPlacesOthersMayChange(
        integrity::processEnvironment(), integrity::currentFolder());
    if (!places.empty()) {
        std::string unset;
        for (const integrity::LoaderPlace &place : places)
            unset += " " + place.variable;
        const std::string them = places.size() == 1 ? "it" : "them";
        fail(integrity::loaderRefusal(
            places, "hostvrn-camera",
            "run \"systemctl --user unset-environment" + unset + "\", take " + them +
                " out of the file that sets " + them +
                " (such as one in ~/.config/environment.d), then run \"systemctl --user "
                "restart hostvrn-camera\"."));
    }
    const Options options = parse(argc, argv);
    char program[PATH_MAX] = {};
    if (::readlink("/proc/self/exe", program, sizeof program - 1) <= 0)
        std::strcpy(program, "its program");
    describeSeal(program);
    if (sodium_init() < 0)
        fail("Cannot initialise libsodium.");
    if (!kernelHasPidfd())
        std::fprintf(stderr, "hostvrn-camera: Feeding is unavailable: this kernel has no "
                             "pidfd_open (Linux 5.3 or later is needed).\n");
    prepareRuntimeDir(options.runtimeDir);

    ServiceLoop loop;
    loop.quitOnSignals();
    ConfigFolder config(options.configDir);
    ConfigCredentialSource credentials(config);
    PeerVerifier verifier(config, options.installPrefix);
    ProducerJournal journal;
    FeedServer feed(loop, HOSTVRN_CAMERA_MANUFACTURER);

    RecordingPublisher recorder;
    PipeWireSource pipewire(loop, HOSTVRN_CAMERA_MANUFACTURER);
    const bool recording = !options.record.empty();
    FramePublisher &publisher = recording ? static_cast<FramePublisher &>(recorder) : pipewire;

    CameraDevice device({loop, loop, feed, publisher, credentials, verifier, journal});
    feed.attach(device);

    if (recording) {
        if (auto error = recorder.open(options.record); !error.empty())
            fail(error);
        device.start(false); // the recording counts as one reader for the whole run
    } else {
        if (auto error = pipewire.connect(device); !error.empty())
            fail("Cannot publish Varnow Camera: " + error + ".");
        feed.onSourceFormatSet([&pipewire](int index) { pipewire.preferFormat(index); });
    }

    if (auto error = feed.listen(options.runtimeDir + "/" + feed::kSocketName); !error.empty())
        fail(error);

    loop.run();
    // The device is destroyed first; nothing torn down after it may still call it.
    feed.detach();
    pipewire.detach();
    if (!pipewire.failure().empty())
        fail("Cannot publish Varnow Camera: " + pipewire.failure() + ".");
    return 0;
}
