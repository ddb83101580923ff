// The application's feed client against the real camera service, headless (recording
// publisher, test configuration), with the camera path installed and signed as the
// application.

#include "CameraTestSupport.h"
#include "Platform/Camera/CameraServiceManager.h"
#include "Platform/Camera/SocketCameraFeed.h"
#include "Platform/Clock/HostClock.h"
#include "Platform/Settings/UserDefaults.h"
#include "RunTask.h"
#include "Services/CameraError.h"
#include "Services/VirtualCameraOutput.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <gtest/gtest.h>

using namespace hostvrn::camera::testing;

namespace {

class CameraFeedClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        SKIP_UNLESS_ROOT();
        service = install.startService(true);
        ASSERT_TRUE(fs::exists(install.socket())) << install.serviceLog();
    }
    std::unique_ptr<VirtualCameraOutput> outputAt(const fs::path &socket) {
        const QString path = QString::fromStdString(socket.string());
        return std::make_unique<VirtualCameraOutput>(
            *defaults,
            VirtualCameraOutput::Environment{
                [path] { return std::make_unique<SocketCameraFeed>(path); },
                std::make_shared<FakeCameraServiceManager>(), ApplicationInstall::current()});
    }
    static std::string startFailure(VirtualCameraOutput &output) {
        try {
            runTask(output.start(true));
        } catch (const CameraError &e) {
            return e.message().toStdString();
        }
        return {};
    }

    CameraInstall install;
    std::unique_ptr<Child> service;
    std::unique_ptr<UserDefaults> defaults = UserDefaults::inMemory();
};

TEST_F(CameraFeedClientTest, OnlyTheInstalledSignedApplicationMayFeed) {
    auto output = outputAt(install.socket());
    EXPECT_TRUE(runTask(output->isEnabled()));
    // Hello, both streams set and the slots attached; the producer check refuses this
    // process at StartStream.
    EXPECT_EQ(startFailure(*output), "Could not start Varnow Camera (Virtual).");
    EXPECT_FALSE(output->running());

    auto missing = outputAt(install.run / "missing.sock");
    EXPECT_FALSE(runTask(missing->isEnabled()));
    EXPECT_EQ(startFailure(*missing), "Varnow Camera (Virtual) is not installed or enabled. "
                                      "Stop, install the camera in setup, then restart.");
}

// Before it asks, the application checks its own code: a library loaded from a folder others
// may write stands in the way, and the camera's error line names it.
TEST_F(CameraFeedClientTest, CodeOthersMayReplaceIsNamedOnTheCameraErrorLine) {
    const fs::path open = install.root / "open";
    fs::create_directory(open);
    ::chmod(open.c_str(), 0777);
    const fs::path library = open / "libslipped.so";
    fs::copy_file(HOSTVRN_CAMERA_TEST_PRELOAD, library);
    void *handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << ::dlerror();
    auto output = outputAt(install.socket());
    const std::string failure = startFailure(*output);
    ::dlclose(handle);
    EXPECT_EQ(failure, "Varnow Camera (Virtual) takes pictures only from HostVRN as installed, "
                       "and HostVRN runs code from " +
                           library.string() +
                           ", which others than root may change. Quit HostVRN and start it "
                           "again without it.");
    EXPECT_FALSE(output->running());
}

// The slots the pictures go through cannot be opened anew by another process of the user
// (through /proc/<pid>/fd), only used through the descriptors already handed over.
TEST_F(CameraFeedClientTest, TheSlotsGrantNoOneAccessByTheirName) {
    SocketCameraFeed feed(QString::fromStdString(install.socket().string()));
    ASSERT_TRUE(feed.connect()) << install.serviceLog();
    for (uint32_t stream : {CameraFeed::sinkStream, CameraFeed::sourceStream})
        ASSERT_EQ(feed.setStreamProperties(stream, 0), 0);
    ASSERT_EQ(feed.attachBuffers(VirtualCameraOutput::slotBytes), 0);
    int found = 0;
    for (const auto &entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        const fs::path target = fs::read_symlink(entry.path(), error);
        if (error || target.string().find("hostvrn-camera-slot") == std::string::npos)
            continue;
        struct stat st {};
        ASSERT_EQ(::stat(entry.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0u) << target;
        ++found;
    }
    EXPECT_GT(found, 0);
    feed.disconnect();
}

TEST_F(CameraFeedClientTest, InstalledApplicationFeedsStampedFrames) {
    install.installProgram(HOSTVRN_CAMERA_TEST_FEEDER);
    ASSERT_TRUE(install.sign(install.root / "team.key"));
    const auto before = std::llround(HostClock::monotonicNow() * 1e9);
    const auto result = install.feed(install.executable, {"pattern", "2"});
    const auto after = std::llround(HostClock::monotonicNow() * 1e9);
    ASSERT_EQ(result.exitCode, 0) << result.output << install.serviceLog();
    int sent = 0;
    ASSERT_EQ(std::sscanf(result.output.c_str(), "started\nsent %d", &sent), 1) << result.output;
    EXPECT_GE(sent, 10);

    int fed = 0;
    for (const RecordedFrame &frame : recorded(install.root / "record.txt")) {
        EXPECT_EQ(frame.size, "1024x768");
        if (frame.centre == "FFFF0000") {
            ++fed;
            EXPECT_GT(frame.pts, before);
            EXPECT_LT(frame.pts, after);
        }
    }
    // A loaded machine may pull some frames too late to republish; most arrive.
    EXPECT_GE(fed, sent / 3) << "frames republished with the feeder's own times";
    EXPECT_EQ(install.serviceLog(), "");
}

} // namespace
