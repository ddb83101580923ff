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
#include <QUrlQuery>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <gtest/gtest.h>
#include <limits>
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

// Whether a process catches SIGTERM yet, as the kernel says: the application ends on it as
// Quit does once it has set its handler, a moment after it started.
bool catchesTerm(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("SigCgt:", 0) == 0)
            return (std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1)) & 1;
    return false;
}

std::vector<std::string> words(const std::string &line) {
    std::istringstream in(line);
    std::vector<std::string> out;
    for (std::string word; in >> word;)
        out.push_back(word);
    return out;
}

// The processes running this program (also after it was removed: "... (deleted)").
std::vector<pid_t> runningFrom(const fs::path &program) {
    std::vector<pid_t> pids;
    std::error_code ignored;
    for (const fs::directory_entry &entry : fs::directory_iterator("/proc", ignored)) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        char target[4096];
        const ssize_t n = ::readlink((entry.path() / "exe").c_str(), target, sizeof target - 1);
        if (n <= 0)
            continue;
        const std::string exe(target, std::size_t(n));
        if (exe == program.string() || exe == program.string() + " (deleted)")
            pids.push_back(pid_t(std::stol(name)));
    }
    return pids;
}

// As scripts/run --stand-in does through sudo: the description handed on standard input.
int installStandIn(const fs::path &prefix, const fs::path &description, const fs::path &log) {
    Child install({"/bin/sh", "-c", "exec \"$0\" --stand-in \"$1\" < \"$2\"",
                   HOSTVRN_SOURCE_DIR "/scripts/install-product", prefix.string(),
                   description.string()},
                  log.string() + ".out", log.string() + ".err");
    return install.wait(30);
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
// camera service's unit: a relative prefix, or one the unit or a shell would split, unquote or
// expand, is refused before anything is touched (whoever runs it), for installing and removing.
TEST(InstalledVideoCameraTest, AnUnusablePrefixIsRefusedBeforeAnythingIsTouched) {
    char pattern[] = "/tmp/hostvrn-prefix.XXXXXX";
    const fs::path folder = ::mkdtemp(pattern);
    const fs::path decoy = folder / "relative/etc/hostvrn";
    fs::create_directories(decoy);
    struct Case {
        std::string prefix;
        bool refused;
    };
    const std::string script = HOSTVRN_SOURCE_DIR "/scripts/install-product";
    const Case cases[] = {
        {"relative", true},
        {(folder / "with blank").string(), true},
        {(folder / "100%h").string(), true},
        {(folder / "a\"b").string(), true},
        {(folder / "a'b").string(), true},
        {(folder / "a\\b").string(), true},
        {(folder / "a$HOME").string(), true},
        {(folder / "a${HOME}b").string(), true},
        {(folder / "a/../elsewhere").string(), true},
        {(folder / "plain-1.0_x+y").string(), false},
    };
    const fs::path previous = fs::current_path();
    fs::current_path(folder);
    for (const Case &c : cases) {
        for (const std::vector<std::string> &arguments :
             {std::vector<std::string>{script, HOSTVRN_BUILD_DIR, c.prefix},
              std::vector<std::string>{script, "--remove", c.prefix}}) {
            Child run(arguments, folder / "out", folder / "err");
            const int status = run.wait(c.refused ? 30 : 180);
            if (c.refused) {
                EXPECT_EQ(status, 2)
                    << arguments[1] << " " << c.prefix << ": " << readText(folder / "err");
                if (c.prefix.front() == '/') {
                    EXPECT_FALSE(fs::exists(c.prefix)) << c.prefix;
                }
            } else {
                // Taken: installed and removed as root, refused only for not being root.
                EXPECT_EQ(status, ::geteuid() == 0 ? 0 : 1)
                    << arguments[1] << " " << c.prefix << ": " << readText(folder / "err");
            }
            EXPECT_TRUE(fs::exists(decoy)) << c.prefix;
        }
    }
    fs::current_path(previous);
    fs::remove_all(folder);
}

// The stand-in's video page with a picture the test colours: the page asks for its colour
// ten times a second, saying its own clock's time. `servedAt` keeps when each colour was
// first handed out: the page cannot show it before then. The least of host time less page
// time is the page's clock against the host's, to within the quickest fetch.
void serveColourVideoPage(ServiceStandIn &server, const QString *colour,
                          std::map<QString, double> *servedAt, double *pageClockOffset) {
    server.setPageMaker("/hostcenter/video/colour", [colour, servedAt, pageClockOffset](
                                                        const ServiceStandIn::Request &request) {
        const double now = monotonicSeconds();
        servedAt->try_emplace(*colour, now);
        bool ok = false;
        const double pageTime = QUrlQuery(request.query).queryItemValue("t").toDouble(&ok);
        if (ok)
            *pageClockOffset = std::min(*pageClockOffset, now - pageTime / 1000);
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
            "fetch('/hostcenter/video/colour?t=' + performance.now())).text(); }, 100);"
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
    double pageClockOffset = std::numeric_limits<double>::infinity();
    serveColourVideoPage(studio.production, &colour, &servedAt, &pageClockOffset);
    const fs::path description = product.root / "stand-in-service.json";
    writeText(description, QJsonDocument(studio.description().toJson()).toJson().toStdString(),
              0600);
    const fs::path installed = product.prefix / "etc/hostvrn/stand-in-service.json";
    ASSERT_EQ(installStandIn(product.prefix, description, product.root / "stand-in"), 0)
        << readText(product.root / "stand-in.err");
    struct stat installedInfo {};
    ASSERT_EQ(::stat(installed.c_str(), &installedInfo), 0);
    EXPECT_EQ(installedInfo.st_uid, 0u);
    EXPECT_EQ(installedInfo.st_mode & 0777, 0644u);

    // The driver goes in as root's code: the camera service takes pictures only from an
    // application whose code only root may replace.
    const fs::path driverPlugins = product.root / "driver-plugins";
    fs::create_directories(driverPlugins / "generic");
    for (const fs::path &folder : {driverPlugins, driverPlugins / "generic"})
        ::chmod(folder.c_str(), 0755);
    for (const fs::directory_entry &plugin :
         fs::directory_iterator(fs::path(HOSTVRN_DRIVER_PLUGINS) / "generic")) {
        const fs::path to = driverPlugins / "generic" / plugin.path().filename();
        fs::copy_file(plugin.path(), to);
        ::chmod(to.c_str(), 0644);
    }
    // The driver's variables go with this test, as its folder goes with the product: the
    // application refuses a plugin path others than root could fill.
    struct DriverVariables {
        ~DriverVariables() {
            for (const char *name :
                 {"QT_PLUGIN_PATH", "QT_QPA_GENERIC_PLUGINS", "HOSTVRN_DRIVER_LOGIN",
                  "HOSTVRN_DRIVER_PASSWORD", "HOSTVRN_DRIVER_SHOW", "HOSTVRN_DRIVER_BUTTON",
                  "HOSTVRN_DRIVER_SCREENSHOTS"})
                ::unsetenv(name);
        }
    } driverVariables;
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    ::setenv("QT_PLUGIN_PATH", driverPlugins.c_str(), 1);
    ::setenv("QT_QPA_GENERIC_PLUGINS", "hostvrn-test-driver", 1);
    ::setenv("HOSTVRN_DRIVER_LOGIN", StandInStudio::hostLogin, 1);
    ::setenv("HOSTVRN_DRIVER_PASSWORD", StandInStudio::password, 1);
    ::setenv("HOSTVRN_DRIVER_SHOW", StandInStudio::videoShowTitle, 1);
    ::setenv("HOSTVRN_DRIVER_BUTTON", "Connect Video (4:3)", 1);
    ::setenv("HOSTVRN_DRIVER_SCREENSHOTS", HOSTVRN_SCREENSHOT_DIR, 1);
    // Where the page's clock settled, in the diagnostics of a picture placed late.
    ::setenv("QT_LOGGING_RULES",
             "com.varnow.host.VideoConnection.info=true;qt.webenginecontext.info=false", 1);
    Child app({(product.prefix / "bin/hostvrn").string(), "--stand-in"}, product.root / "app.out",
              product.root / "app.err");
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
    // Judged by the picture's own stamp, not by when a busy machine delivered it: never
    // sooner than the delay after the page could first have the colour, and on air when its
    // stamp says. How soon after that the page's capture took it is the page's own affair (a
    // busy page stops drawing for seconds), so where the stamp puts the capture is judged by
    // the application's measure of the page's clock, against the page's own fetches.
    ASSERT_TRUE(servedAt.contains(colour));
    const double stamped = double(reader.stamps().at(*shown)) / 1e9 - servedAt.at(colour);
    const double arrived = double(reader.arrivals().at(*shown)) / 1e9 - servedAt.at(colour);
    std::printf("picture stamped %.3f s after the page could have it, arrived %.3f s after\n",
                stamped, arrived);
    EXPECT_GE(stamped, programDelay - 0.05);
    EXPECT_GE(arrived, programDelay - 0.05);
    EXPECT_GE(arrived, stamped - 0.05);
    ASSERT_TRUE(eventually(
        [&] {
            return readText(product.root / "app.err").find("clock offset settled at") !=
                   std::string::npos;
        },
        10))
        << diagnostics();
    const std::string log = readText(product.root / "app.err");
    const std::string settledAt = "clock offset settled at ";
    const double offset =
        std::strtod(log.c_str() + log.find(settledAt) + settledAt.size(), nullptr);
    std::printf("page clock offset: the application's %.3f s, the page's fetches' %.3f s\n", offset,
                pageClockOffset);
    EXPECT_NEAR(offset, pageClockOffset, 0.25) << diagnostics();
    // Let the windows' pictures be taken.
    eventually(
        [&] {
            return readText(product.root / "app.err").find("driver: windows pictured") !=
                   std::string::npos;
        },
        10);
    // SIGTERM ends the application as Quit does: the live call closes with its window and
    // the application exits by itself.
    ::kill(app.pid(), SIGTERM);
    EXPECT_EQ(app.wait(30), 0) << diagnostics();
    EXPECT_EQ(camera.stop(), 0) << readText(product.root / "service.err");
    // Nothing in the terminal to alarm the host: no description of the engine's graphics
    // context, and the stand-in's certificate is no failure to the pages' engine.
    const std::string terminal = readText(product.root / "app.err");
    for (const char *alarming : {"GL Type", "CertVerifyProcBuiltin", "handshake failed"})
        EXPECT_EQ(terminal.find(alarming), std::string::npos) << alarming << "\n" << terminal;
    Child end(
        {HOSTVRN_SOURCE_DIR "/scripts/install-product", "--end-stand-in", product.prefix.string()},
        product.root / "end.out", product.root / "end.err");
    EXPECT_EQ(end.wait(30), 0);
    EXPECT_FALSE(fs::exists(installed));
}

// The signed application takes a stand-in only from the root-owned place under its prefix,
// never from a file whoever starts it names: such a start ends at once, before any window.
TEST(InstalledVideoCameraTest, TheInstalledApplicationTakesNoStandInItIsHanded) {
    SKIP_UNLESS_ROOT();
    InstalledProduct product;
    ASSERT_EQ(product.status, 0) << product.log();
    StandInStudio studio;
    const fs::path description = product.root / "stand-in-service.json";
    writeText(description, QJsonDocument(studio.description().toJson()).toJson().toStdString(),
              0600);
    const fs::path installed = product.prefix / "etc/hostvrn/stand-in-service.json";
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    struct Case {
        const char *what;
        std::vector<std::string> arguments;
        uid_t installedOwner; // of the installed description; -1: none installed
    } cases[] = {
        {"a named description", {"--stand-in-service", description.string()}, uid_t(-1)},
        {"a named description beside an installed one",
         {"--stand-in-service", description.string()},
         0},
        {"--stand-in without one installed", {"--stand-in"}, uid_t(-1)},
        {"--stand-in with one a user owns", {"--stand-in"}, 65534},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ignored;
        fs::remove(installed, ignored);
        if (c.installedOwner != uid_t(-1)) {
            ASSERT_EQ(installStandIn(product.prefix, description, product.root / "stand-in"), 0);
            ASSERT_EQ(::chown(installed.c_str(), c.installedOwner, 0), 0);
        }
        std::vector<std::string> command{(product.prefix / "bin/hostvrn").string()};
        command.insert(command.end(), c.arguments.begin(), c.arguments.end());
        Child app(command, product.root / "app.out", product.root / "app.err");
        EXPECT_EQ(app.wait(60), 2) << readText(product.root / "app.err");
        EXPECT_NE(readText(product.root / "app.err").find("hostvrn: "), std::string::npos);
        // The stand-in's servers saw nothing of it.
        EXPECT_TRUE(studio.production.requests().empty());
    }
}

// Without a systemd user manager the camera service runs beside the application for the
// session (scripts/run), and stops when the application does: when the host quits it, when
// the trial against the stand-in ends with Ctrl+C, which also takes the stand-in's
// description away again, and when the host quits after the launcher itself was killed.
TEST(InstalledVideoCameraTest, TheServiceBesideTheApplicationStopsWithIt) {
    ASSERT_NE(std::getenv("XDG_RUNTIME_DIR"), nullptr) << "run inside scripts/media-stack";
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run inside xvfb-run";
    SKIP_UNLESS_ROOT();
    InstalledProduct product;
    ASSERT_EQ(product.status, 0) << product.log();
    const fs::path service = product.prefix / "bin/hostvrn-camera";
    const fs::path program = product.prefix / "bin/hostvrn";
    const fs::path installed = product.prefix / "etc/hostvrn/stand-in-service.json";
    fs::create_directories(fs::path(std::getenv("XDG_RUNTIME_DIR")) / "hostvrn-camera");
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    ::unsetenv("QT_QPA_GENERIC_PLUGINS");
    enum class End { hostQuits, ctrlC, launcherKilledThenHostQuits };
    for (const End end : {End::hostQuits, End::ctrlC, End::launcherKilledThenHostQuits}) {
        const bool standIn = end == End::ctrlC;
        SCOPED_TRACE(end == End::hostQuits ? "the host quits"
                     : standIn             ? "stand-in, Ctrl+C"
                                           : "the launcher killed, then the host quits");
        // In a session of its own, as a terminal's foreground group.
        std::vector<std::string> command{"/usr/bin/setsid",
                                         HOSTVRN_SOURCE_DIR "/scripts/run-installed"};
        if (standIn)
            command.push_back("--stand-in");
        command.push_back(product.prefix.string());
        // A socket left by a service before this one would be taken for a running service.
        std::error_code ignored;
        fs::remove(fs::path(std::getenv("XDG_RUNTIME_DIR")) / "hostvrn-camera/camera.sock",
                   ignored);
        Child run(command, product.root / "run.out", product.root / "run.err");
        ASSERT_TRUE(eventually(
            [&] {
                return !runningFrom(service).empty() && !runningFrom(program).empty() &&
                       (!standIn || fs::exists(installed));
            },
            90))
            << "services " << runningFrom(service).size() << ", applications "
            << runningFrom(program).size() << "\n"
            << readText(product.root / "run.out") << readText(product.root / "run.err");
        EXPECT_EQ(runningFrom(service).size(), 1u);
        if (end == End::ctrlC) {
            struct stat info {};
            ASSERT_EQ(::stat(installed.c_str(), &info), 0);
            EXPECT_EQ(info.st_uid, 0u);
            ::kill(-run.pid(), SIGINT);
            EXPECT_EQ(run.wait(60), 130) << readText(product.root / "run.err");
        } else {
            if (end == End::launcherKilledThenHostQuits) {
                ::kill(run.pid(), SIGKILL);
                run.wait(30);
                // Nothing of the session ended with the launcher.
                EXPECT_EQ(runningFrom(service).size(), 1u);
                EXPECT_EQ(runningFrom(program).size(), 1u);
            }
            for (const pid_t pid : runningFrom(program))
                ::kill(pid, SIGTERM);
            if (end == End::hostQuits) {
                EXPECT_EQ(run.wait(60), 128 + SIGTERM) << readText(product.root / "run.err");
            }
        }
        EXPECT_TRUE(eventually([&] { return runningFrom(service).empty(); }, 30));
        EXPECT_TRUE(eventually([&] { return runningFrom(program).empty(); }, 30));
        EXPECT_FALSE(fs::exists(installed));
    }
}

// A second start of a trial against the stand-in while one runs brings the running window
// forward and touches nothing of the first: no stand-in of its own, and the first's
// description stays in place until the first trial ends. Also while the first trial's
// application still starts, as on a busy computer, when a HostVRN of the second could
// otherwise become the running one and the first's, finding it, end the first trial.
TEST(InstalledVideoCameraTest, ASecondTrialTouchesNothingOfTheFirst) {
    ASSERT_NE(std::getenv("XDG_RUNTIME_DIR"), nullptr) << "run inside scripts/media-stack";
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run inside xvfb-run";
    SKIP_UNLESS_ROOT();
    InstalledProduct product;
    ASSERT_EQ(product.status, 0) << product.log();
    const fs::path program = product.prefix / "bin/hostvrn";
    const fs::path installed = product.prefix / "etc/hostvrn/stand-in-service.json";
    const fs::path launcher = HOSTVRN_BUILD_DIR "/tests/App/hostvrn-stand-in";
    const fs::path applicationLock =
        fs::path(std::getenv("XDG_RUNTIME_DIR")) / "com.varnow.host.stand-in.lock";
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    ::unsetenv("QT_QPA_GENERIC_PLUGINS");
    const std::vector<std::string> command{"/usr/bin/setsid",
                                           HOSTVRN_SOURCE_DIR "/scripts/run-installed",
                                           "--stand-in", product.prefix.string()};
    // The running application holds its lock, which names it.
    const auto firstHoldsItsLock = [&] {
        const std::vector<pid_t> running = runningFrom(program);
        return running.size() == 1 &&
               readText(applicationLock).rfind(std::to_string(running.front()) + "\n", 0) == 0;
    };
    for (const bool firstStarted : {true, false}) {
        SCOPED_TRACE(firstStarted ? "the first trial's application runs"
                                  : "the first trial's application still starts");
        Child first(command, product.root / "first.out", product.root / "first.err");
        ASSERT_TRUE(eventually(
            [&] { return fs::exists(installed) && (!firstStarted || firstHoldsItsLock()); }, 90))
            << readText(product.root / "first.err");
        const std::string description = readText(installed);
        struct stat before {};
        ASSERT_EQ(::stat(installed.c_str(), &before), 0);

        Child second(command, product.root / "second.out", product.root / "second.err");
        EXPECT_EQ(second.wait(60), 0)
            << readText(product.root / "second.err")
            << "the first trial said: " << readText(product.root / "first.err");
        const std::string said = readText(product.root / "second.err");
        EXPECT_NE(said.find("already runs against the stand-in"), std::string::npos) << said;
        EXPECT_EQ(said.find("stands in at"), std::string::npos) << said;
        // The first trial's application comes up and stays the one running.
        EXPECT_TRUE(eventually(firstHoldsItsLock, 90)) << readText(product.root / "first.err");
        struct stat after {};
        ASSERT_EQ(::stat(installed.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(readText(installed), description);
        EXPECT_EQ(runningFrom(launcher).size(), 1u);
        EXPECT_EQ(runningFrom(program).size(), 1u);

        ::kill(-first.pid(), SIGINT);
        EXPECT_EQ(first.wait(60), 130) << readText(product.root / "first.err");
        EXPECT_TRUE(eventually([&] { return runningFrom(program).empty(); }, 30));
        EXPECT_FALSE(fs::exists(installed));
    }
}

// Removing takes away the folders the installs made once they are empty, and only those: a
// folder that was there before (as /usr/local/bin is) stays, even empty, and so does one
// that holds anything else.
TEST(InstalledVideoCameraTest, RemovingTakesAwayOnlyTheFoldersTheInstallMade) {
    SKIP_UNLESS_ROOT();
    char pattern[] = "/tmp/hostvrn-folders.XXXXXX";
    const fs::path root = ::mkdtemp(pattern);
    ::chmod(root.c_str(), 0755);
    const fs::path prefix = root / "prefix";
    fs::create_directories(prefix / "bin");
    fs::create_directories(prefix / "share/applications");
    Child install(
        {HOSTVRN_SOURCE_DIR "/scripts/install-product", HOSTVRN_BUILD_DIR, prefix.string()},
        root / "install.out", root / "install.err");
    ASSERT_EQ(install.wait(180), 0) << readText(root / "install.err");
    const fs::path icons = prefix / "share/icons/hicolor/16x16/apps";
    writeText(icons / "other.png", "");
    Child remove({HOSTVRN_SOURCE_DIR "/scripts/install-product", "--remove", prefix.string()},
                 root / "remove.out", root / "remove.err");
    ASSERT_EQ(remove.wait(60), 0) << readText(root / "remove.err");
    EXPECT_TRUE(fs::is_directory(prefix / "bin"));
    EXPECT_TRUE(fs::is_empty(prefix / "bin"));
    EXPECT_TRUE(fs::is_directory(prefix / "share/applications"));
    EXPECT_TRUE(fs::exists(icons / "other.png"));
    EXPECT_FALSE(fs::exists(prefix / "share/icons/hicolor/32x32"));
    EXPECT_FALSE(fs::exists(prefix / "share/hostvrn-camera"));
    EXPECT_FALSE(fs::exists(prefix / "lib"));
    EXPECT_FALSE(fs::exists(prefix / "etc"));
    std::error_code ignored;
    fs::remove_all(root, ignored);
}

// Uninstalling (scripts/uninstall) stops every camera service of the install, also one left
// running from a binary that is already gone, so nothing keeps publishing the virtual
// camera; it takes away the audio device's configuration and the service's enablement the
// application made for the user, and the prefix's folders the install made, each with the
// folders made for it. While the application runs from the prefix it removes nothing.
TEST(InstalledVideoCameraTest, UninstallingLeavesNoServiceRunning) {
    ASSERT_NE(std::getenv("XDG_RUNTIME_DIR"), nullptr) << "run inside scripts/media-stack";
    SKIP_UNLESS_ROOT();
    for (const bool removedBefore : {false, true}) {
        SCOPED_TRACE(removedBefore ? "binary already removed" : "binary in place");
        InstalledProduct product;
        ASSERT_EQ(product.status, 0) << product.log();
        const fs::path service = product.prefix / "bin/hostvrn-camera";
        fs::create_directories(fs::path(std::getenv("XDG_RUNTIME_DIR")) / "hostvrn-camera");
        Child camera(product.serviceCommand(), product.root / "service.out",
                     product.root / "service.err");
        ASSERT_TRUE(eventually([&] { return runningFrom(service).size() == 1; }, 10));
        if (removedBefore)
            fs::remove(service);
        const fs::path config = product.root / "config";
        const fs::path fragment = config / "pipewire/pipewire.conf.d/Varnow Audio Mix.conf";
        fs::create_directories(fragment.parent_path());
        writeText(fragment, "context.modules = []\n");
        // As `systemctl --user enable` links the unit, also without a user manager.
        const fs::path units = config / "systemd/user";
        const fs::path unit = product.prefix / "lib/systemd/user/hostvrn-camera.service";
        fs::create_directories(units / "default.target.wants");
        fs::create_symlink(unit, units / "hostvrn-camera.service");
        fs::create_symlink(unit, units / "default.target.wants/hostvrn-camera.service");
        const std::string previousConfig =
            std::getenv("XDG_CONFIG_HOME") ? std::getenv("XDG_CONFIG_HOME") : "";
        ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
        ::setenv("HOSTVRN_PREFIX", product.prefix.c_str(), 1);
        if (!removedBefore) {
            ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
            Child app({(product.prefix / "bin/hostvrn").string()}, product.root / "app.out",
                      product.root / "app.err");
            ASSERT_TRUE(eventually(
                [&] { return runningFrom(product.prefix / "bin/hostvrn").size() == 1; }, 30));
            Child refused({HOSTVRN_SOURCE_DIR "/scripts/uninstall"}, product.root / "refused.out",
                          product.root / "refused.err");
            EXPECT_NE(refused.wait(120), 0);
            EXPECT_NE(readText(product.root / "refused.err").find("HostVRN is still running"),
                      std::string::npos)
                << readText(product.root / "refused.err");
            EXPECT_TRUE(fs::exists(product.prefix / "bin/hostvrn"));
            EXPECT_TRUE(fs::is_symlink(units / "hostvrn-camera.service"));
            ASSERT_TRUE(eventually([&] { return catchesTerm(app.pid()); }, 60))
                << readText(product.root / "app.err");
            ::kill(app.pid(), SIGTERM);
            EXPECT_EQ(app.wait(30), 0) << readText(product.root / "app.err");
        }
        Child remove({HOSTVRN_SOURCE_DIR "/scripts/uninstall"}, product.root / "remove.out",
                     product.root / "remove.err");
        const int removed = remove.wait(120);
        ::setenv("XDG_CONFIG_HOME", previousConfig.c_str(), 1);
        ::unsetenv("HOSTVRN_PREFIX");
        EXPECT_EQ(removed, 0) << readText(product.root / "remove.err");
        EXPECT_FALSE(fs::exists(fragment));
        EXPECT_FALSE(fs::exists(config / "pipewire"));
        EXPECT_NE(readText(product.root / "remove.out").find("Varnow Audio Mix"),
                  std::string::npos);
        // Stopped by the time the uninstall ends; the service ends cleanly on TERM.
        EXPECT_EQ(camera.wait(5), 0) << readText(product.root / "service.err");
        EXPECT_TRUE(runningFrom(service).empty());
        EXPECT_FALSE(fs::exists(service));
        EXPECT_FALSE(fs::exists(config / "systemd")) << readText(product.root / "remove.out");
        // The install made the prefix and everything in it.
        EXPECT_FALSE(fs::exists(product.prefix));
    }
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
