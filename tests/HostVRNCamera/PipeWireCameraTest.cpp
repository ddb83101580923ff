// The published camera as a reader sees it: run inside scripts/media-stack.

#include "CameraTestSupport.h"
#include "ColourChecks.h"
#include "PipeWireCameraReader.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <thread>

using namespace hostvrn::camera::testing;

namespace {

// How long a busy machine kept processes ready to run but waiting, from the kernel's
// scheduler statistics: the longest any one of their threads waited since `mark()`, in
// seconds. The camera service runs at normal priority: the ticks it missed while it waited
// are the machine's, not the camera's.
class RunQueueWait {
public:
    explicit RunQueueWait(std::vector<pid_t> pids) : pids_(std::move(pids)) { mark(); }
    void mark() { start_ = waits(); }
    double seconds() const {
        std::int64_t longest = 0;
        for (const auto &[thread, waited] : waits()) {
            const auto before = start_.find(thread);
            longest = std::max(longest, waited - (before == start_.end() ? 0 : before->second));
        }
        return double(longest) / 1e9;
    }

private:
    std::map<std::string, std::int64_t> waits() const {
        std::map<std::string, std::int64_t> byThread;
        for (const pid_t pid : pids_) {
            std::error_code ignored;
            for (const auto &task :
                 fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ignored)) {
                std::ifstream stat(task.path() / "schedstat");
                std::int64_t ran = 0, wait = 0;
                if (stat >> ran >> wait)
                    byThread[task.path().string()] = wait;
            }
        }
        return byThread;
    }
    std::vector<pid_t> pids_;
    std::map<std::string, std::int64_t> start_;
};

// The camera's frames a busy machine may cost in a stretch of time: at least what the checks
// always allowed, and every tick the camera (or a reader) could have missed while it waited
// to run.
int framesTheMachineMayCost(double waited, int usualAllowance) {
    return std::max(usualAllowance, int(std::ceil(waited * 30)));
}

// `gst-launch-1.0 pipewiresrc` asking for one raw format and size and no converter, as camera
// applications ask; whole frames arrive on a pipe and are sampled at the centre and in a bar.
// With `Queue::Unbounded` the frames wait in a queue of any length, so once this stops reading
// (`stall()`), the reader takes every buffer the camera has and keeps them.
class GstReader {
public:
    struct Sample {
        Yuv centre;
        Yuv bar;
    };
    enum class Queue { None, Unbounded };

    GstReader(std::string format, int width, int height, fs::path log, Queue queue = Queue::None)
        : format_(std::move(format)), width_(width), height_(height), log_(std::move(log)),
          frameBytes_(format_ == "BGRA"   ? std::size_t(width) * height * 4
                      : format_ == "YUY2" ? std::size_t(width) * height * 2
                                          : std::size_t(width) * height * 3 / 2) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return;
        const std::string caps = "video/x-raw,format=" + format_ +
                                 ",width=" + std::to_string(width) +
                                 ",height=" + std::to_string(height) + ",framerate=30/1";
        std::vector<std::string> args{"gst-launch-1.0",
                                      "-q",
                                      "pipewiresrc",
                                      "target-object=com.varnow.host.camera",
                                      "!",
                                      caps,
                                      "!"};
        if (queue == Queue::Unbounded)
            args.insert(args.end(), {"queue", "max-size-buffers=0", "max-size-bytes=0",
                                     "max-size-time=0", "!"});
        args.insert(args.end(), {"fdsink", "fd=1", "sync=false"});
        std::vector<char *> argv;
        for (const auto &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        if (pid_ <= 0) {
            ::close(fds[0]);
            return;
        }
        thread_ = std::thread([this, fd = fds[0]] {
            readFrames(fd);
            ::close(fd);
        });
    }
    ~GstReader() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        stalled_ = false;
        if (thread_.joinable())
            thread_.join(); // the pipe closed with the reader
    }
    // Stops reading frames from the pipe; the pipeline keeps running.
    void stall() { stalled_ = true; }
    // Ends the reader at once, as a crash does, whatever buffers it holds.
    void killNow() {
        if (pid_ <= 0)
            return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    std::string log() const { return readText(log_); }
    int frames() {
        std::lock_guard lock(mutex_);
        return int(arrivals_.size());
    }
    int framesBetween(std::chrono::steady_clock::time_point from,
                      std::chrono::steady_clock::time_point to) {
        std::lock_guard lock(mutex_);
        return int(std::count_if(arrivals_.begin(), arrivals_.end(),
                                 [&](auto t) { return t >= from && t <= to; }));
    }
    std::vector<Sample> samples() {
        std::lock_guard lock(mutex_);
        return samples_;
    }

private:
    void readFrames(int fd) {
        std::vector<std::uint8_t> frame(frameBytes_);
        // 16:9 readers get a 4:3 feed pillarboxed, 4:3 readers a 16:9 feed letterboxed.
        const int barX = width_ == 1280 ? 80 : width_ / 2;
        const int barY = width_ == 1280 ? height_ / 2 : 48;
        for (;;) {
            while (stalled_)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            std::size_t got = 0;
            while (got < frame.size()) {
                const ssize_t n = ::read(fd, frame.data() + got, frame.size() - got);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0)
                    return;
                got += std::size_t(n);
            }
            std::lock_guard lock(mutex_);
            arrivals_.push_back(std::chrono::steady_clock::now());
            if (format_ == "BGRA")
                continue; // counted only
            samples_.push_back(
                Sample{sampleYuv(format_, frame.data(), width_, height_, width_ / 2, height_ / 2),
                       sampleYuv(format_, frame.data(), width_, height_, barX, barY)});
        }
    }

    std::string format_;
    int width_, height_;
    fs::path log_;
    std::size_t frameBytes_;
    pid_t pid_ = -1;
    std::atomic<bool> stalled_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::chrono::steady_clock::time_point> arrivals_;
    std::vector<Sample> samples_;
};

// The full properties of the camera node, as any program on the bus reads them.
class NodeProbe {
public:
    NodeProbe() {
        bus_.lock();
        if (bus_.core()) {
            registry_ = pw_core_get_registry(bus_.core(), PW_VERSION_REGISTRY, 0);
            static const pw_registry_events events = [] {
                pw_registry_events e{};
                e.version = PW_VERSION_REGISTRY_EVENTS;
                e.global = [](void *d, std::uint32_t id, std::uint32_t, const char *type,
                              std::uint32_t, const spa_dict *props) {
                    static_cast<NodeProbe *>(d)->onGlobal(id, type, props);
                };
                return e;
            }();
            pw_registry_add_listener(registry_, &registryListener_, &events, this);
        }
        bus_.unlock();
    }
    ~NodeProbe() {
        bus_.lock();
        if (node_)
            pw_proxy_destroy(reinterpret_cast<pw_proxy *>(node_));
        if (registry_)
            pw_proxy_destroy(reinterpret_cast<pw_proxy *>(registry_));
        bus_.unlock();
    }
    std::map<std::string, std::string> properties() {
        std::lock_guard lock(mutex_);
        return properties_;
    }

private:
    void onGlobal(std::uint32_t id, const char *type, const spa_dict *props) {
        const char *name = props ? spa_dict_lookup(props, PW_KEY_NODE_NAME) : nullptr;
        if (node_ || std::strcmp(type, PW_TYPE_INTERFACE_Node) != 0 || !name ||
            std::strcmp(name, "com.varnow.host.camera") != 0)
            return;
        node_ = static_cast<pw_node *>(
            pw_registry_bind(registry_, id, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, 0));
        static const pw_node_events events = [] {
            pw_node_events e{};
            e.version = PW_VERSION_NODE_EVENTS;
            e.info = [](void *d, const pw_node_info *info) {
                auto *self = static_cast<NodeProbe *>(d);
                if (!info->props)
                    return;
                std::lock_guard lock(self->mutex_);
                const spa_dict_item *item;
                spa_dict_for_each(item, info->props) self->properties_[item->key] = item->value;
            };
            return e;
        }();
        pw_node_add_listener(node_, &nodeListener_, &events, this);
    }

    LoopConnection bus_{"camera-probe"};
    pw_registry *registry_ = nullptr;
    pw_node *node_ = nullptr;
    spa_hook registryListener_{}, nodeListener_{};
    std::mutex mutex_;
    std::map<std::string, std::string> properties_;
};

TEST(PipeWireCameraTest, NodeCarriesTheCameraIdentity) {
    ASSERT_NE(std::getenv("XDG_RUNTIME_DIR"), nullptr) << "run inside scripts/media-stack";
    SKIP_UNLESS_ROOT();
    CameraInstall install;
    auto service = install.startService(false);
    NodeProbe probe;
    ASSERT_TRUE(waitFor([&] { return probe.properties().count("media.class") != 0; }, 10))
        << install.serviceLog();
    const auto props = probe.properties();
    const std::pair<const char *, const char *> expected[] = {
        {"media.class", "Video/Source"},
        {"node.description", "Varnow Camera (Virtual)"},
        {"varnow.camera.device-id", "4B7C4058-A637-45B1-B931-B69085379A11"},
        {"varnow.camera.stream-id", "0B23376D-A744-44DB-BC61-0C06BCF06A1D"},
        {"varnow.camera.stream-name", "Varnow Camera Video"},
        {"varnow.camera.transport", "virt"},
        {"device.product.name", "Varnow Camera (Virtual)"},
        {"session.suspend-timeout-seconds", "0"},
    };
    for (const auto &[key, value] : expected) {
        auto it = props.find(key);
        ASSERT_NE(it, props.end()) << key;
        EXPECT_EQ(it->second, value) << key;
    }
    EXPECT_EQ(service->stop(), 0);
}

TEST(PipeWireCameraTest, ReaderGetsThirtyBgraFramesASecondAndTheFedPicture) {
    ASSERT_NE(std::getenv("XDG_RUNTIME_DIR"), nullptr) << "run inside scripts/media-stack";
    SKIP_UNLESS_ROOT();
    CameraInstall install;
    auto service = install.startService(false);
    ASSERT_TRUE(fs::exists(install.socket())) << install.serviceLog();

    CameraReader reader;
    ASSERT_TRUE(reader.connected());
    ASSERT_TRUE(waitFor([&] { return reader.buffers() > 0; }, 10)) << install.serviceLog();
    EXPECT_EQ(reader.width(), 1024);
    EXPECT_EQ(reader.height(), 768);
    EXPECT_EQ(reader.rate(), 30);

    // Black at 30 per second without a feeder; count over two seconds.
    RunQueueWait waited({service->pid()});
    const int before = reader.buffers();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const int perTwoSeconds = reader.buffers() - before;
    EXPECT_LE(perTwoSeconds, 80);
    EXPECT_GE(perTwoSeconds, 60 - framesTheMachineMayCost(waited.seconds(), 20))
        << "a thread of the camera waited " << waited.seconds() << " s to run";

    const auto fed = install.feed(install.executable, {"--seconds", "1.5", "--color", "FF3366CC"});
    EXPECT_EQ(fed.exitCode, 0) << fed.output << install.serviceLog();

    const auto centres = reader.centres();
    EXPECT_NE(std::count(centres.begin(), centres.end(), 0xFF3366CCu), 0);
    EXPECT_EQ(centres.front(), 0xFF000000u);
    const auto stamps = reader.stamps();
    ASSERT_GE(stamps.size(), 2u);
    for (std::size_t i = 1; i < stamps.size(); ++i)
        ASSERT_GT(stamps[i], stamps[i - 1]) << "at buffer " << i;
    EXPECT_EQ(service->stop(), 0);
}

TEST(PipeWireCameraTest, WidescreenReaderNegotiatesItsSizeAndSeesTheFeedPillarboxed) {
    ASSERT_NE(std::getenv("XDG_RUNTIME_DIR"), nullptr) << "run inside scripts/media-stack";
    SKIP_UNLESS_ROOT();
    CameraInstall install;
    auto service = install.startService(false);
    CameraReader reader(1280, 720);
    ASSERT_TRUE(waitFor([&] { return reader.buffers() > 0; }, 10)) << install.serviceLog();
    EXPECT_EQ(reader.width(), 1280);
    EXPECT_EQ(reader.height(), 720);
    // A 4:3 feed is pillarboxed: picture in the middle.
    const auto fed = install.feed(install.executable, {"--seconds", "1", "--color", "FF3366CC"});
    EXPECT_EQ(fed.exitCode, 0) << fed.output;
    const auto centres = reader.centres();
    EXPECT_TRUE(std::any_of(centres.begin(), centres.end(),
                            [](std::uint32_t c) { return scaledColour(c, 0xFF3366CCu); }));
}

TEST(PipeWireCameraTest, ReaderKeepsItsSizeWhenTheFeederSelectsTheOther) {
    ASSERT_NE(std::getenv("XDG_RUNTIME_DIR"), nullptr) << "run inside scripts/media-stack";
    SKIP_UNLESS_ROOT();
    CameraInstall install;
    auto service = install.startService(false);
    CameraReader reader(1024, 768);
    ASSERT_TRUE(waitFor([&] { return reader.buffers() > 0; }, 10)) << install.serviceLog();
    // The feeder selects 1280 × 720 on both streams while the reader streams 4:3: the reader
    // goes on at its size and sees the feed letterboxed.
    const auto fed =
        install.feed(install.executable, {"--seconds", "1", "--color", "FF3366CC", "--widescreen"});
    EXPECT_EQ(fed.exitCode, 0) << fed.output << install.serviceLog();
    const int before = reader.buffers();
    EXPECT_TRUE(waitFor([&] { return reader.buffers() > before + 5; }, 5))
        << "the reader still receives frames";
    EXPECT_EQ(reader.width(), 1024);
    EXPECT_EQ(reader.height(), 768);
    const auto centres = reader.centres();
    EXPECT_TRUE(std::any_of(centres.begin(), centres.end(),
                            [](std::uint32_t c) { return scaledColour(c, 0xFF3366CCu); }));
    EXPECT_EQ(service->stop(), 0);
}

TEST(PipeWireCameraTest, GStreamerReadersGetYuvFormatsWithoutAConverter) {
    ASSERT_NE(std::getenv("XDG_RUNTIME_DIR"), nullptr) << "run inside scripts/media-stack";
    SKIP_UNLESS_ROOT();
    CameraInstall install;
    auto service = install.startService(false);
    ASSERT_TRUE(fs::exists(install.socket())) << install.serviceLog();
    const Yuv black{16, 128, 128};
    const Yuv fed = bt601(0xFF3366CCu);
    for (const char *format : {"NV12", "I420", "YUY2"}) {
        for (const auto &[width, height] : {std::pair{1024, 768}, std::pair{1280, 720}}) {
            SCOPED_TRACE(std::string(format) + " " + std::to_string(width) + "x" +
                         std::to_string(height));
            GstReader reader(format, width, height, install.root / "gst.err");
            ASSERT_TRUE(reader.started()) << "gst-launch-1.0 is missing";
            ASSERT_TRUE(waitFor([&] { return reader.frames() > 0; }, 10)) << reader.log();
            EXPECT_TRUE(nearYuv(reader.samples().front().centre, black));
            // Unfed, the camera ticks 30 times a second. The frames pass through another
            // process and a pipe, so a busy machine delays some past the window: never more
            // than 30, and no long stall.
            RunQueueWait waited({service->pid(), reader.pid()});
            const auto unfed = std::chrono::steady_clock::now();
            std::this_thread::sleep_for(std::chrono::seconds(2));
            const double unfedRate =
                reader.framesBetween(unfed, std::chrono::steady_clock::now()) / 2.0;
            const double unfedWait = waited.seconds();
            EXPECT_LE(unfedRate, 33.0) << reader.log();
            EXPECT_GE(unfedRate * 2, 60 - framesTheMachineMayCost(unfedWait, 20))
                << "a thread of the camera or the reader waited " << unfedWait << " s to run; "
                << reader.log();

            // The other size is fed, so the picture is scaled between black bars.
            std::vector<std::string> options{"--seconds", "1.5", "--color", "FF3366CC"};
            if (width == 1024)
                options.push_back("--widescreen");
            waited.mark();
            const auto from = std::chrono::steady_clock::now();
            const auto result = install.feed(install.executable, options);
            const auto to = std::chrono::steady_clock::now();
            EXPECT_EQ(result.exitCode, 0) << result.output << install.serviceLog();
            const double seconds = std::chrono::duration<double>(to - from).count();
            // Fed, it follows the feeder's pace, which is a little under 30 per second.
            const double fedWait = waited.seconds();
            EXPECT_GE(reader.framesBetween(from, to),
                      seconds * 30 - framesTheMachineMayCost(fedWait, int(seconds * 10)))
                << "a thread of the camera or the reader waited " << fedWait << " s to run; "
                << reader.frames() << " frames in all; " << reader.log();

            const auto samples = reader.samples();
            EXPECT_TRUE(std::any_of(
                samples.begin(), samples.end(),
                [&](const auto &s) { return nearYuv(s.centre, fed) && nearYuv(s.bar, black); }))
                << "last: centre " << samples.back().centre << ", bar " << samples.back().bar
                << "; expected " << fed;
        }
    }
    EXPECT_EQ(service->stop(), 0);
}

// Whether `count` grows by `more` within `seconds`.
bool growsBy(const std::function<int()> &count, int more, double seconds) {
    const int before = count();
    return waitFor([&] { return count() >= before + more; }, seconds);
}

// What a reader that dies or stalls leaves behind (buffers marked busy for good) must not freeze
// the picture for anyone: the readers that stay and those that come later get pictures again,
// and the log says what happened.
constexpr const char *kRenewed = "gave all readers fresh buffers";

TEST(PipeWireCameraTest, ReadersKilledMidReadDoNotTakeTheCameraFromTheOthers) {
    ASSERT_NE(std::getenv("XDG_RUNTIME_DIR"), nullptr) << "run inside scripts/media-stack";
    SKIP_UNLESS_ROOT();
    CameraInstall install;
    auto service = install.startService(false);
    CameraReader staying;
    ASSERT_TRUE(waitFor([&] { return staying.buffers() > 0; }, 10)) << install.serviceLog();
    {
        std::vector<std::unique_ptr<GstReader>> crashing;
        for (int i = 0; i < 4; ++i)
            crashing.push_back(std::make_unique<GstReader>(
                "BGRA", 1024, 768, install.root / ("gst" + std::to_string(i) + ".err"),
                i == 3 ? GstReader::Queue::Unbounded : GstReader::Queue::None));
        for (auto &reader : crashing) {
            ASSERT_TRUE(reader->started()) << "gst-launch-1.0 is missing";
            ASSERT_TRUE(waitFor([&] { return reader->frames() > 0; }, 10)) << reader->log();
        }
        // One takes every buffer; the service notices and renews them.
        crashing.back()->stall();
        EXPECT_TRUE(
            waitFor([&] { return install.serviceLog().find(kRenewed) != std::string::npos; }, 10))
            << install.serviceLog();
        for (auto &reader : crashing)
            reader->killNow();
    }
    EXPECT_TRUE(growsBy([&] { return staying.buffers(); }, 30, 10)) << install.serviceLog();
    GstReader newcomer("BGRA", 1024, 768, install.root / "gst-new.err");
    EXPECT_TRUE(growsBy([&] { return newcomer.frames(); }, 30, 10)) << newcomer.log();
    EXPECT_TRUE(growsBy([&] { return staying.buffers(); }, 30, 10));
    EXPECT_EQ(service->stop(), 0);
}

TEST(PipeWireCameraTest, AReaderThatKeepsEveryBufferThenLeavesDoesNotTakeTheCamera) {
    ASSERT_NE(std::getenv("XDG_RUNTIME_DIR"), nullptr) << "run inside scripts/media-stack";
    SKIP_UNLESS_ROOT();
    CameraInstall install;
    auto service = install.startService(false);
    CameraReader staying;
    ASSERT_TRUE(waitFor([&] { return staying.buffers() > 0; }, 10)) << install.serviceLog();
    {
        CameraReader keeper(1024, 768, CameraReader::Buffers::Keep);
        ASSERT_TRUE(waitFor([&] { return keeper.buffers() > 0; }, 10)) << install.serviceLog();
        EXPECT_TRUE(
            waitFor([&] { return install.serviceLog().find(kRenewed) != std::string::npos; }, 10))
            << install.serviceLog();
        // While it keeps taking them, the others still get pictures between renewals.
        EXPECT_TRUE(growsBy([&] { return staying.buffers(); }, 5, 10));
    } // it leaves without giving back what it kept
    EXPECT_TRUE(growsBy([&] { return staying.buffers(); }, 30, 10)) << install.serviceLog();
    CameraReader newcomer;
    EXPECT_TRUE(growsBy([&] { return newcomer.buffers(); }, 30, 10)) << install.serviceLog();
    EXPECT_EQ(service->stop(), 0);
}

// A reader that keeps what it gets and comes back again and again (as one that reconnects on
// every stall does) renews the buffers every visit; each renewal may cost the others no more
// than a few frames, so a reader that stays sees nearly all 30 frames in every second.
TEST(PipeWireCameraTest, AReaderThatKeepsBuffersAndComesBackTakesOnlyAFewFrames) {
    ASSERT_NE(std::getenv("XDG_RUNTIME_DIR"), nullptr) << "run inside scripts/media-stack";
    SKIP_UNLESS_ROOT();
    CameraInstall install;
    auto service = install.startService(false);
    CameraReader counted;
    ASSERT_TRUE(waitFor([&] { return counted.buffers() > 0; }, 10)) << install.serviceLog();

    std::atomic<bool> done{false};
    std::atomic<int> visits{0}, kept{0};
    std::thread visitor([&] {
        while (!done) {
            const auto came = std::chrono::steady_clock::now();
            {
                // Stays half a second: long enough to take every buffer the camera has.
                CameraReader keeper(1024, 768, CameraReader::Buffers::Keep);
                std::this_thread::sleep_until(came + std::chrono::milliseconds(500));
                kept += keeper.buffers();
            }
            ++visits;
            std::this_thread::sleep_until(came + std::chrono::milliseconds(1300));
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(1500)); // visits under way
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    const std::int64_t from = std::int64_t(start.tv_sec) * 1'000'000'000 + start.tv_nsec;
    constexpr int kSeconds = 10;
    // How long the camera waited to run in each second.
    RunQueueWait waited({service->pid()});
    std::vector<double> waits;
    const auto began = std::chrono::steady_clock::now();
    for (int second = 1; second <= kSeconds; ++second) {
        std::this_thread::sleep_until(began + std::chrono::seconds(second));
        waits.push_back(waited.seconds());
        waited.mark();
    }
    done = true;
    visitor.join();

    // 30 a second, by the camera's own stamps, so that a frame the reader got late still
    // counts in its second; a visit may cost a few frames (3), and a busy machine a few (3),
    // or as many ticks as the camera waited to run.
    const auto stamps = counted.stamps();
    std::string perSecond;
    int margin = 30; // the fewest frames any second had beyond its least
    for (int second = 0; second < kSeconds; ++second) {
        const std::int64_t begin = from + std::int64_t(second) * 1'000'000'000;
        const int frames = int(std::count_if(stamps.begin(), stamps.end(), [&](auto t) {
            return t >= begin && t < begin + 1'000'000'000;
        }));
        const double wait = waits[std::size_t(second)];
        perSecond +=
            std::to_string(frames) + " (waited " + std::to_string(int(wait * 1000)) + " ms) ";
        margin = std::min(margin, frames - (27 - framesTheMachineMayCost(wait, 3)));
    }
    std::printf("frames in each second: %s\n", perSecond.c_str());
    EXPECT_GE(margin, 0) << "frames in each second: " << perSecond << "\n" << install.serviceLog();
    EXPECT_GE(visits.load(), 6);
    EXPECT_GT(kept.load(), 0) << "the visitor got pictures too";
    EXPECT_NE(install.serviceLog().find(kRenewed), std::string::npos) << install.serviceLog();
    EXPECT_EQ(service->stop(), 0);
}

} // namespace
