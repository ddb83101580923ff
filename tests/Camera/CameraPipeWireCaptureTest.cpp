/*
 * Exercises the PipeWire camera system and camera capture against TestVideoSource nodes published
 * from inside this process. One test counts this process's PipeWire client connections to show
 * that cameras are listed through a single connection that lasts as long as the system. The others
 * capture frames, checking their size, their stamp from the buffer header, and the colour
 * converted from YUYV, NV12 and I420. Every wait goes through waitUntil, which keeps the Qt event
 * loop turning so that listings and captured frames can arrive while the test thread blocks.
 */
#include "Platform/Camera/PipeWireCameraSystem.h"
#include "Platform/Clock/HostClock.h"
#include "RunTask.h"
#include "Services/CameraCapture.h"
#include "Services/CameraError.h"
#include "TestVideoSource.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <gtest/gtest.h>
#include <map>
#include <pipewire/pipewire.h>
#include <set>
#include <string>
#include <string_view>
#include <unistd.h>

namespace {

// Processes Qt events in slices of up to 20 ms until the condition holds or ms milliseconds pass,
// 5 s by default. The final call checks the condition once more, so a condition that became true
// during the last slice still counts as met.
template <typename F> bool waitUntil(F condition, int ms = 5000) {
    QElapsedTimer t;
    t.start();
    while (!condition() && t.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return condition();
}

// The serials of this process's PipeWire clients, as the server lists them, through a
// connection of its own that leaves itself out.
class ClientsOfThisProcess {
public:
    // Opens a connection with its own main loop, apart from any connection under test. If
    // connecting fails, m_core stays null and serials returns an empty set.
    ClientsOfThisProcess() {
        pw_init(nullptr, nullptr);
        m_loop = pw_main_loop_new(nullptr);
        m_context = pw_context_new(pw_main_loop_get_loop(m_loop), nullptr, 0);
        m_core = pw_context_connect(m_context, nullptr, 0);
    }
    // Tears down in reverse order of creation; the core is disconnected only if the connection
    // succeeded.
    ~ClientsOfThisProcess() {
        if (m_core)
            pw_core_disconnect(m_core);
        pw_context_destroy(m_context);
        pw_main_loop_destroy(m_loop);
    }

    // Collects every Client global whose security pid is this process's pid, keyed by global id. A
    // core sync then runs the loop until its matching done reply arrives, and every global the
    // server announced before the sync has been delivered by then. The hooks and the registry
    // proxy are removed before returning, because the listener data lives on this stack frame.
    std::set<std::string> serials() {
        struct Listing {
            pw_main_loop *loop;
            std::string pid;
            int pending = 0;
            std::map<uint32_t, std::string> serials; // by global id
        } listing{m_loop, std::to_string(::getpid()), 0, {}};
        if (!m_core)
            return {};
        // The event tables are static and hold no state; each call's state reaches the callbacks
        // through the data pointer to listing.
        static const pw_registry_events registryEvents = [] {
            pw_registry_events e{};
            e.version = PW_VERSION_REGISTRY_EVENTS;
            e.global = [](void *data, uint32_t id, uint32_t, const char *type, uint32_t,
                          const spa_dict *props) {
                auto *l = static_cast<Listing *>(data);
                // Both keys are looked up only when the server sent properties; the pid is
                // compared as decimal text against getpid.
                const char *pid = props ? spa_dict_lookup(props, PW_KEY_SEC_PID) : nullptr;
                const char *serial = props ? spa_dict_lookup(props, PW_KEY_OBJECT_SERIAL) : nullptr;
                if (std::string_view(type) == PW_TYPE_INTERFACE_Client && pid && serial &&
                    l->pid == pid)
                    l->serials[id] = serial;
            };
            return e;
        }();
        static const pw_core_events coreEvents = [] {
            pw_core_events e{};
            e.version = PW_VERSION_CORE_EVENTS;
            e.done = [](void *data, uint32_t id, int seq) {
                auto *l = static_cast<Listing *>(data);
                // Only the done reply to this call's own sync ends the loop; any other done event
                // is ignored.
                if (id == PW_ID_CORE && seq == l->pending)
                    pw_main_loop_quit(l->loop);
            };
            return e;
        }();
        spa_hook coreHook{}, registryHook{};
        pw_core_add_listener(m_core, &coreHook, &coreEvents, &listing);
        auto *registry = pw_core_get_registry(m_core, PW_VERSION_REGISTRY, 0);
        pw_registry_add_listener(registry, &registryHook, &registryEvents, &listing);
        // Setting pending after the call is enough, because a done reply can only be dispatched
        // once the loop runs on the next line.
        listing.pending = pw_core_sync(m_core, PW_ID_CORE, 0);
        pw_main_loop_run(m_loop);
        spa_hook_remove(&registryHook);
        pw_proxy_destroy(reinterpret_cast<pw_proxy *>(registry));
        spa_hook_remove(&coreHook);
        // Drops this object's own connection, found by the bound id of its client proxy, so the
        // set holds only the process's other connections.
        listing.serials.erase(
            pw_proxy_get_bound_id(reinterpret_cast<pw_proxy *>(pw_core_get_client(m_core))));
        std::set<std::string> result;
        for (const auto &[id, serial] : listing.serials)
            result.insert(serial);
        return result;
    }

private:
    pw_main_loop *m_loop = nullptr;
    pw_context *m_context = nullptr;
    pw_core *m_core = nullptr;
};

// The cameras are listed through one connection, in one PipeWire context, for the system's
// life: a list neither connects (reading PipeWire's configuration, the user's fragments among
// it) anew nor leaves a connection behind, and the connection goes with the system.
TEST(CameraPipeWireCaptureTest, CamerasAreListedThroughOneConnectionForTheSystemsLife) {
    // The source is itself a PipeWire client of this process, so it is already part of the set
    // taken before the system exists.
    camera_test::TestVideoSource source("test.camera", "Test Camera", 320, 240, 0);
    ClientsOfThisProcess clients;
    const std::set<std::string> before = clients.serials();
    {
        PipeWireCameraSystem system;
        ASSERT_TRUE(waitUntil([&] { return !system.cameras().empty(); }));
        const std::set<std::string> listing = clients.serials();
        // Exactly one new client appears: the camera system's connection.
        EXPECT_EQ(listing.size(), before.size() + 1);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(system.cameras().size(), 1u);
            EXPECT_EQ(clients.serials(), listing) << "list " << i;
        }
    }
    // Polled rather than checked once, because the server drops the client only after the system
    // has disconnected.
    EXPECT_TRUE(waitUntil([&] { return clients.serials() == before; }));
}

TEST(CameraPipeWireCaptureTest, ListsCapturesAndStampsFramesFromBufferTimes) {
    camera_test::TestVideoSource source("test.camera", "Test Camera", 320, 240, 0.2);
    // Our own virtual camera is never offered.
    camera_test::TestVideoSource own("com.varnow.host.camera", "Varnow Camera (Virtual)", 320, 240,
                                     0);
    auto system = CameraSystem::pipeWire();
    std::vector<CameraSource> sources;
    ASSERT_TRUE(waitUntil([&] {
        sources = CameraCapture::sources(*system);
        return !sources.empty();
    }));
    // Only test.camera is offered, so the node standing in for the application's own camera was
    // left out.
    ASSERT_EQ(sources.size(), 1u);
    EXPECT_EQ(sources[0], (CameraSource{"test.camera", "Test Camera"}));
    EXPECT_EQ(CameraCapture::captureSizes(*system, "test.camera"),
              (std::vector<CameraCaptureSize>{{320, 240}}));

    std::vector<CapturedVideoFrame> frames;
    std::vector<double> receivedAt;
    CameraCapture capture(
        system,
        [&](const CapturedVideoFrame &f) {
            frames.push_back(f);
            receivedAt.push_back(HostClock::monotonicNow());
        },
        nullptr);
    // runTask blocks until the start task finishes, and rethrows a CameraError if it fails.
    runTask(capture.start("test.camera", CameraCaptureSize{320, 240}));
    ASSERT_TRUE(waitUntil([&] { return frames.size() >= 5; }));
    runTask(capture.stop());
    const std::size_t count = frames.size();
    for (std::size_t i = 0; i < count; ++i) {
        EXPECT_EQ(frames[i].image.size(), QSize(320, 240));
        // The buffer's own time, stamped 0.2 s before the source sent it: at least that
        // before it arrived (a busy machine only delivers it later), and on the same clock.
        EXPECT_GE(receivedAt[i] - frames[i].time, 0.199);
        EXPECT_LT(receivedAt[i] - frames[i].time, 10);
        // Worked example: limited-range luma 128 with neutral chroma gives (128 − 16) × 255 / 219
        // ≈ 130.4, which rounds to grey 130.
        EXPECT_NEAR(qGray(frames[i].image.pixel(10, 10)), 130, 3); // limited-range Y 128
    }
    // Delivers any frame still queued in the event loop, so the count below shows that nothing
    // arrived after stop returned.
    QCoreApplication::processEvents();
    EXPECT_EQ(frames.size(), count) << "no frame after stop";

    // Starting an unknown node must throw; FAIL is reached only if start returns normally.
    try {
        CameraCapture missing(system, nullptr, nullptr);
        runTask(missing.start("gone", std::nullopt));
        FAIL();
    } catch (const CameraError &e) {
        EXPECT_EQ(e.message(), "The selected camera is unavailable.");
    }
}

TEST(CameraPipeWireCaptureTest, PlanarCamerasSendingPlanesApartArriveInTheirColour) {
    using Layout = camera_test::TestVideoSource::Layout;
    // Y 150, U 80, V 180: an orange of R 239, G 132, B 59 (BT.601, limited range).
    for (const Layout layout : {Layout::nv12Planes, Layout::i420Planes}) {
        // Labels failures with the layout's number, 1 for NV12 and 2 for I420.
        SCOPED_TRACE(int(layout));
        camera_test::TestVideoSource source("test.planar", "Planar Camera", 320, 240, 0.05, 150,
                                            layout, {80, 180});
        auto system = CameraSystem::pipeWire();
        ASSERT_TRUE(waitUntil([&] { return !CameraCapture::sources(*system).empty(); }));
        std::vector<CapturedVideoFrame> frames;
        CameraCapture capture(
            system, [&](const CapturedVideoFrame &f) { frames.push_back(f); }, nullptr);
        runTask(capture.start("test.planar", CameraCaptureSize{320, 240}));
        ASSERT_TRUE(waitUntil([&] { return frames.size() >= 3; }));
        runTask(capture.stop());
        // Checking the corners as well as the centre covers the last chroma sample, which sits at
        // 159, 119 in the half-size planes of a 320 × 240 frame.
        for (const QPoint at : {QPoint(0, 0), QPoint(160, 120), QPoint(319, 239)}) {
            const QRgb pixel = frames.back().image.pixel(at);
            EXPECT_NEAR(qRed(pixel), 239, 4);
            EXPECT_NEAR(qGreen(pixel), 132, 4);
            EXPECT_NEAR(qBlue(pixel), 59, 4);
        }
    }
}

} // namespace
