// The product as `scripts/run` installs it, tried from outside (as root, inside
// scripts/media-stack and an X server): the install step puts it into a temporary root-owned
// prefix and signs it with the machine key it makes there; the camera service runs as its
// installed unit says; the installed application is started against the stand-in's servers
// and a host signs in, hosts the live video show and connects its video; a reader of
// "Varnow Camera (Virtual)" then sees the video page's program picture one delay later.

#include "CameraTestSupport.h"
#include "PipeWireCameraReader.h"
#include "StandInStudio.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QThread>
#include <cmath>
#include <ctime>
#include <gtest/gtest.h>
#include <map>
#include <optional>

using namespace hostvrn::camera::testing;

namespace {

constexpr double programDelay = 5; // a new host's delay

double monotonicSeconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// Waits while the stand-in's servers answer.
bool eventually(const std::function<bool()> &condition, double seconds) {
    const double end = monotonicSeconds() + seconds;
    while (monotonicSeconds() < end) {
        if (condition())
            return true;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(10);
    }
    return condition();
}

std::vector<std::string> words(const std::string &line) {
    std::istringstream in(line);
    std::vector<std::string> out;
    for (std::string word; in >> word;)
        out.push_back(word);
    return out;
}

// A temporary root-owned prefix filled by the install step that scripts/run uses.
class InstalledProduct {
public:
    InstalledProduct() {
        char pattern[] = "/tmp/hostvrn-installed.XXXXXX";
        root = ::mkdtemp(pattern);
        ::chmod(root.c_str(), 0755);
        prefix = root / "prefix";
        Child install(
            {HOSTVRN_SOURCE_DIR "/scripts/install-product", HOSTVRN_BUILD_DIR, prefix.string()},
            root / "install.out", root / "install.err");
        status = install.wait(180);
    }
    ~InstalledProduct() {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }

    std::string log() const {
        return readText(root / "install.out") + readText(root / "install.err");
    }
    // The camera service's command as its installed unit starts it.
    std::vector<std::string> serviceCommand() const {
        std::istringstream unit(readText(prefix / "lib/systemd/user/hostvrn-camera.service"));
        for (std::string line; std::getline(unit, line);)
            if (line.rfind("ExecStart=", 0) == 0)
                return words(line.substr(10));
        return {};
    }

    fs::path root, prefix;
    int status = -1;
};

// The install step runs as root, removes folders below the prefix and names the prefix in the
// camera service's unit: a relative prefix, or one the unit would split or expand, is refused
// before anything is touched (whoever runs it).
TEST(InstalledVideoCameraTest, AnUnusablePrefixIsRefusedBeforeAnythingIsTouched) {
    char pattern[] = "/tmp/hostvrn-prefix.XXXXXX";
    const fs::path folder = ::mkdtemp(pattern);
    const fs::path decoy = folder / "relative/etc/hostvrn";
    fs::create_directories(decoy);
    struct Case {
        std::vector<std::string> arguments;
    };
    const std::string script = HOSTVRN_SOURCE_DIR "/scripts/install-product";
    const Case cases[] = {
        {{script, "--remove", "relative"}},
        {{script, HOSTVRN_BUILD_DIR, "relative"}},
        {{script, HOSTVRN_BUILD_DIR, (folder / "with blank").string()}},
        {{script, "--remove", (folder / "100%h").string()}},
    };
    const fs::path previous = fs::current_path();
    fs::current_path(folder);
    for (const Case &c : cases) {
        Child run(c.arguments, folder / "out", folder / "err");
        EXPECT_EQ(run.wait(30), 2) << c.arguments.back() << ": " << readText(folder / "err");
        EXPECT_TRUE(fs::exists(decoy)) << c.arguments.back();
    }
    EXPECT_FALSE(fs::exists(folder / "with blank"));
    fs::current_path(previous);
    fs::remove_all(folder);
}

// The stand-in's video page with a picture the test colours: the page asks for its colour
// ten times a second. `servedAt` keeps when each colour was first handed out: the page
// cannot show it before then.
void serveColourVideoPage(ServiceStandIn &server, const QString *colour,
                          std::map<QString, double> *servedAt) {
    server.setPageMaker("/hostcenter/video/colour",
                        [colour, servedAt](const ServiceStandIn::Request &) {
                            servedAt->try_emplace(*colour, monotonicSeconds());
                            return ServiceStandIn::Page{200, colour->toUtf8(), "text/plain", {}};
                        });
    server.setPageMaker("/hostcenter/video/", [](const ServiceStandIn::Request &) {
        return ServiceStandIn::Page{
            200,
            "<!doctype html><html><body style='margin:0;background:#000'>"
            "<canvas id='program-output' width='1024' height='768' "
            "style='width:100%;height:90vh'></canvas>"
            "<button id='button-call' onclick='window.opened = true'>Join</button>"
            "<button id='button-console'>Call Console</button><script>"
            "window.call = { status: () => window.opened ? 'open' : 'new' };"
            "let colour = '#000';"
            "setInterval(async () => { colour = await (await "
            "fetch('/hostcenter/video/colour')).text(); }, 100);"
            "const c = document.getElementById('program-output').getContext('2d');"
            "const draw = () => { c.fillStyle = colour; c.fillRect(0, 0, 1024, 768); "
            "requestAnimationFrame(draw); }; draw();</script></body></html>",
            "text/html; charset=utf-8",
            {}};
    });
}

TEST(InstalledVideoCameraTest, ProgramPictureReachesTheVirtualCameraOneDelayLater) {
    ASSERT_NE(std::getenv("XDG_RUNTIME_DIR"), nullptr) << "run inside scripts/media-stack";
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run inside xvfb-run";
    SKIP_UNLESS_ROOT();
    InstalledProduct product;
    ASSERT_EQ(product.status, 0) << product.log();
    // Signed with a key of its own, readable by root only, outside the public files.
    const fs::path keys = product.prefix / "etc/hostvrn/signing";
    struct stat keyFolder {};
    ASSERT_EQ(::stat(keys.c_str(), &keyFolder), 0);
    EXPECT_EQ(keyFolder.st_mode & 0777, 0700u);
    EXPECT_TRUE(fs::exists(product.prefix / "bin/hostvrn.sig"));

    const std::vector<std::string> service = product.serviceCommand();
    ASSERT_FALSE(service.empty());
    fs::create_directories(fs::path(std::getenv("XDG_RUNTIME_DIR")) / "hostvrn-camera");
    Child camera(service, product.root / "service.out", product.root / "service.err");
    ASSERT_TRUE(eventually(
        [] {
            return fs::exists(fs::path(std::getenv("XDG_RUNTIME_DIR")) /
                              "hostvrn-camera/camera.sock");
        },
        10))
        << readText(product.root / "service.err");
    CameraReader reader(1024, 768);
    ASSERT_TRUE(reader.connected());

    StandInStudio studio;
    QString colour = QStringLiteral("#303030");
    std::map<QString, double> servedAt;
    serveColourVideoPage(studio.production, &colour, &servedAt);
    const fs::path description = product.root / "stand-in-service.json";
    writeText(description, QJsonDocument(studio.description().toJson()).toJson().toStdString(),
              0600);

    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    ::setenv("QT_PLUGIN_PATH", HOSTVRN_DRIVER_PLUGINS, 1);
    ::setenv("QT_QPA_GENERIC_PLUGINS", "hostvrn-test-driver", 1);
    ::setenv("HOSTVRN_DRIVER_LOGIN", StandInStudio::hostLogin, 1);
    ::setenv("HOSTVRN_DRIVER_PASSWORD", StandInStudio::password, 1);
    ::setenv("HOSTVRN_DRIVER_SHOW", StandInStudio::videoShowTitle, 1);
    ::setenv("HOSTVRN_DRIVER_BUTTON", "Connect Video (4:3)", 1);
    ::setenv("HOSTVRN_DRIVER_SCREENSHOTS", HOSTVRN_SCREENSHOT_DIR, 1);
    Child app(
        {(product.prefix / "bin/hostvrn").string(), "--stand-in-service", description.string()},
        product.root / "app.out", product.root / "app.err");
    const auto diagnostics = [&] {
        // What the camera showed last (centre colours, 0xRRGGBB) and how many buffers came.
        const auto centres = reader.centres();
        std::string shown;
        for (std::size_t i = centres.size() > 8 ? centres.size() - 8 : 0; i < centres.size(); ++i)
            shown += QString::number(centres[i], 16).toStdString() + " ";
        return "camera: " + std::to_string(reader.buffers()) + " buffers, last centres " + shown +
               "\napplication: " + readText(product.root / "app.err") +
               "\nservice: " + readText(product.root / "service.err");
    };

    // Signed in, hosting, video connected; the picture comes once the delay has filled.
    ASSERT_TRUE(eventually([&] { return reader.firstShowing(0x30, 0, 12).has_value(); }, 150))
        << diagnostics();
    const std::size_t from = reader.centres().size();
    colour = QStringLiteral("#c0c0c0");
    std::optional<std::size_t> shown;
    ASSERT_TRUE(eventually(
        [&] {
            shown = reader.firstShowing(0xc0, from, 12);
            return shown.has_value();
        },
        programDelay + 45))
        << diagnostics();
    // Judged by the picture's own stamp against the moment the page could first have the
    // colour, not by when a busy machine delivered it: never sooner than the delay, and
    // short of a second one (the page's own capture adds a little).
    ASSERT_TRUE(servedAt.contains(colour));
    const double stamped = double(reader.stamps().at(*shown)) / 1e9 - servedAt.at(colour);
    const double arrived = double(reader.arrivals().at(*shown)) / 1e9 - servedAt.at(colour);
    std::printf("picture stamped %.3f s after the page could have it, arrived %.3f s after\n",
                stamped, arrived);
    EXPECT_GE(stamped, programDelay - 0.05);
    EXPECT_LT(stamped, 2 * programDelay - 0.5);
    EXPECT_GE(arrived, programDelay - 0.05);
    // Let the windows' pictures be taken.
    eventually(
        [&] {
            return readText(product.root / "app.err").find("driver: windows pictured") !=
                   std::string::npos;
        },
        10);
    EXPECT_EQ(app.stop(), 128 + SIGTERM) << diagnostics();
    EXPECT_EQ(camera.stop(), 0) << readText(product.root / "service.err");
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
