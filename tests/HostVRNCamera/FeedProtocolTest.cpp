// The real service, headless: recording publisher, test configuration, installed and signed
// feeder.

#include "CameraTestSupport.h"
#include "FeedClient.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <gtest/gtest.h>
#include <sys/ptrace.h>

using namespace hostvrn::camera;
using namespace hostvrn::camera::testing;

namespace {

// Builds the exact fragment the service logs for a refusal, e.g. ("Producer identity lookup
// failed", 102, 4321) gives "Producer identity lookup failed: status=102 pid=4321".
std::string lineFor(const char *what, int status, pid_t pid) {
    return std::string(what) + ": status=" + std::to_string(status) + " pid=" + std::to_string(pid);
}

// Each test gets its own CameraInstall and a service started from it; members are destroyed in
// reverse order, so service goes before the install it runs from.
class FeedProtocolTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Without root the test is skipped before any service starts.
        SKIP_UNLESS_ROOT();
        service = install.startService(true);
        // The socket must exist once startService returns; the log is shown when it does not.
        ASSERT_TRUE(fs::exists(install.socket())) << install.serviceLog();
    }
    CameraInstall install;
    std::unique_ptr<Child> service;
};

TEST_F(FeedProtocolTest, InstalledSignedFeederIsAcceptedAndRepublished) {
    // Twelve frames however long a busy machine takes to hand the slots back.
    const auto result = install.feed(install.executable,
                                     {"--seconds", "1", "--frames", "12", "--color", "FF00FF00"});
    ASSERT_EQ(result.exitCode, 0) << result.output << install.serviceLog();
    int read = 0, scheduled = 0;
    // The feeder's output starts with "fed <read> <scheduled>", and both numbers must parse.
    ASSERT_EQ(std::sscanf(result.output.c_str(), "fed %d %d", &read, &scheduled), 2);
    // At least 10 of the 12 frames must have been read.
    EXPECT_GE(read, 10);
    EXPECT_EQ(scheduled, read) << "every well-formed frame is acknowledged as scheduled";

    // The recording service writes one entry per published frame with its size, centre colour and
    // pts.
    const auto frames = recorded(install.root / "record.txt");
    int fed = 0;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        // Every published frame has this size when the feeder selects no other format.
        EXPECT_EQ(frames[i].size, "1024x768");
        // The bool adds 1 for each frame whose centre is the colour given with --color.
        fed += frames[i].centre == "FF00FF00";
        if (i > 0) {
            // Timestamps must rise strictly from one published frame to the next.
            EXPECT_GT(frames[i].pts, frames[i - 1].pts);
        }
    }
    EXPECT_GE(fed, 10);
    // An empty log means the service wrote no refusal or other line during the run.
    EXPECT_EQ(install.serviceLog(), "");
    EXPECT_EQ(service->stop(), 0);
}

TEST_F(FeedProtocolTest, FeederSelectsWidescreenOnTheSource) {
    // The feeder selects 1280×720 on both streams, as the application does for widescreen.
    const auto result =
        install.feed(install.executable, {"--seconds", "0.5", "--frames", "3", "--widescreen"});
    ASSERT_EQ(result.exitCode, 0) << result.output;
    bool sawWide = false;
    // No --color is given here yet FF00FF00 is expected, so that is the feeder's default colour;
    // one matching 1280x720 frame is enough.
    for (const auto &f : recorded(install.root / "record.txt"))
        sawWide |= f.size == "1280x720" && f.centre == "FF00FF00";
    EXPECT_TRUE(sawWide);
}

TEST_F(FeedProtocolTest, RefusedFeedersAreLoggedWithStatusAndPid) {
    struct Case {
        const char *name;
        std::function<fs::path()> setUp;
        const char *line; // nullptr: refused without a log line
        int status;
    };
    // A folder with mode 0777 inside the install root, used by the first case.
    const fs::path writable = install.root / "writable";
    // Each case breaks one part of the installation and returns the path to run; line is the
    // fragment expected with status, or nullptr when the refusal must add nothing to the log.
    const Case cases[] = {
        {"copy in a folder anyone can write",
         [&] {
             fs::create_directory(writable);
             ::chmod(writable.c_str(), 0777);
             fs::copy_file(install.executable, writable / "hostvrn",
                           fs::copy_options::overwrite_existing);
             return writable / "hostvrn";
         },
         "Producer identity lookup failed", 102},
        {"installed folder writable by others",
         [&] {
             ::chmod(install.bin.c_str(), 0777);
             return install.executable;
         },
         "Producer identity lookup failed", 103},
        {"unsigned",
         [&] {
             fs::remove(install.executable.string() + ".sig");
             return install.executable;
         },
         "Producer signature validation failed", 200},
        {"signed for another team",
         [&] {
             // Signs with the team key but for another team identifier, so the signature does not
             // fit this installation's team.
             install.sign(install.root / "team.key", "ZZZZZ99999");
             return install.executable;
         },
         "Producer signature validation failed", 202},
        {"changed after signing",
         [&] {
             // Appending after signing leaves the old signature beside changed bytes.
             std::ofstream(install.executable, std::ios::app) << "tampered";
             return install.executable;
         },
         "Producer signature validation failed", 203},
        {"signed with another key",
         [&] {
             install.sign(install.root / "other.key");
             return install.executable;
         },
         "Producer signature validation failed", 204},
        {"described outside the install prefix",
         [&] {
             const fs::path outside = install.root / "outside";
             fs::create_directory(outside);
             ::chmod(outside.c_str(), 0755);
             fs::copy_file(install.executable, outside / "hostvrn",
                           fs::copy_options::overwrite_existing);
             // The description now names the copy outside the prefix; the copy sits in a 0755
             // folder, so only its place differs.
             writeText(install.config / "ProducerInfo.conf",
                       "executable=" + (outside / "hostvrn").string() +
                           "\nidentifier=" + CameraInstall::kIdentifier + "\n");
             return outside / "hostvrn";
         },
         "Producer identity lookup failed", 104},
        {"configuration writable by others",
         [&] {
             ::chmod(install.config.c_str(), 0777);
             return install.executable;
         },
         nullptr, 0},
        {"malformed team identifier",
         [&] {
             // A lower-case identifier; the expected empty log shows this configuration is refused
             // without a line.
             writeText(install.config / "camera.conf", "DFCameraTeamIdentifier=abcde12345\n");
             return install.executable;
         },
         nullptr, 0},
        {"team key missing",
         [&] {
             fs::remove(install.config / "team-ABCDE12345.pub");
             return install.executable;
         },
         nullptr, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The log only grows, so the text past this snapshot is what this case alone added.
        const std::string before = install.serviceLog();
        const fs::path feeder = c.setUp();
        // Exit code 3 is the feeder's answer to a refusal; 0 means it fed.
        const auto result = install.feed(feeder, {"--seconds", "0.2"});
        EXPECT_EQ(result.exitCode, 3) << result.output;
        const std::string added = install.serviceLog().substr(before.size());
        if (c.line) {
            // The fragment must carry this case's status and the pid of this feeder run.
            EXPECT_NE(added.find(lineFor(c.line, c.status, result.pid)), std::string::npos)
                << added;
            // The same new text must also name the producer the service checked.
            EXPECT_NE(added.find("com.varnow.host.camera producer"), std::string::npos);
        } else {
            // These cases are refused without any new log text.
            EXPECT_EQ(added, "");
        }
        // Restore a good installation for the next case.
        ::chmod(install.bin.c_str(), 0755);
        ::chmod(install.config.c_str(), 0755);
        // Both configuration files are rewritten after every case, whichever one it changed, so
        // each case starts from the same good installation.
        writeText(install.config / "camera.conf", "DFCameraTeamIdentifier=ABCDE12345\n");
        writeText(install.config / "ProducerInfo.conf",
                  "executable=" + install.executable.string() +
                      "\nidentifier=" + CameraInstall::kIdentifier + "\n");
        // Copied back only when the team-key case removed it; copy_file without overwrite options
        // fails on an existing file.
        if (!fs::exists(install.config / "team-ABCDE12345.pub"))
            fs::copy_file(install.root / "team.pub", install.config / "team-ABCDE12345.pub");
        // Reinstalling and re-signing undoes appended bytes, a foreign signature and a deleted
        // .sig alike.
        install.installFeeder();
        install.sign(install.root / "team.key");
    }
    // After the last restoration the application must feed again, proving the restore steps leave
    // a working install.
    EXPECT_EQ(install.feed(install.executable, {"--seconds", "0.2"}).exitCode, 0)
        << install.serviceLog();
}

// The peer is judged as it connects: a connection kept by a child or passed on while the
// process that made it runs the application, or one whose process has since run the
// application, never feeds; the service says so in its log.
TEST_F(FeedProtocolTest, AConnectionHandedOnOrOutlivingItsProgramNeverFeeds) {
    // Marker path for the hand-on cases; removed before each case so one left by an earlier case
    // does not carry over.
    const fs::path done = install.root / "done";
    struct Case {
        const char *what;
        std::vector<std::string> arguments;
        int status;
    } cases[] = {
        {"kept by a child", {"--hand-on", install.executable.string(), done.string()}, 108},
        {"passed over SCM_RIGHTS",
         {"--hand-on", install.executable.string(), done.string(), "--pass"},
         108},
        {"the connected process runs the application",
         {"--exec-into", install.executable.string(), "--seconds", "0.3", "--color", "FFCC3300"},
         105},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ignored;
        fs::remove(done, ignored);
        const std::string before = install.serviceLog();
        // These cases run the test feeder rather than the installed application, passing the
        // application's path as an argument.
        const auto result = install.feed(HOSTVRN_CAMERA_TEST_FEEDER, c.arguments);
        // The feeder must report the refusal in its output as "refused -1".
        EXPECT_NE(result.output.find("refused -1"), std::string::npos) << result.output;
        const std::string added = install.serviceLog().substr(before.size());
        EXPECT_NE(added.find(lineFor("Producer identity lookup failed", c.status, result.pid)),
                  std::string::npos)
            << added;
        // FFCC3300 is the colour only the exec-into case asks for; none in the record means no
        // frame from that connection was published.
        EXPECT_EQ(readText(install.root / "record.txt").find("FFCC3300"), std::string::npos);
    }
    // The application itself still feeds.
    EXPECT_EQ(install.feed(install.executable, {"--seconds", "0.2"}).exitCode, 0)
        << install.serviceLog();
}

// Code mapped into the application from a file others than root may replace (here a
// preloaded library), or code no file holds (also a root's file's page written in memory),
// makes it no longer the application; root's own code does not.
TEST_F(FeedProtocolTest, CodeOthersMayReplaceInsideTheApplicationIsRefused) {
    // Both folders get the same three libraries: open is 0777 inside the root, protectedLib is
    // 0755 under the prefix, so each case varies only the folder or the kind of library.
    const fs::path open = install.root / "open", protectedLib = install.prefix / "lib";
    fs::create_directories(open);
    fs::create_directories(protectedLib);
    ::chmod(open.c_str(), 0777);
    ::chmod(protectedLib.c_str(), 0755);
    for (const fs::path &folder : {open, protectedLib}) {
        fs::copy_file(HOSTVRN_CAMERA_TEST_PRELOAD, folder / "libpreloaded.so");
        fs::copy_file(HOSTVRN_CAMERA_TEST_HIDDEN_PRELOAD, folder / "libhidden.so");
        fs::copy_file(HOSTVRN_CAMERA_TEST_REWRITTEN_CODE, folder / "librewritten.so");
    }
    struct Case {
        const char *what;
        fs::path library;
        bool fed;
    } cases[] = {
        {"from a folder others may write", open / "libpreloaded.so", false},
        {"root's, in a protected folder", protectedLib / "libpreloaded.so", true},
        {"its code moved into anonymous memory", open / "libhidden.so", false},
        {"root's, its code moved into anonymous memory", protectedLib / "libhidden.so", false},
        {"root's, a page of its code rewritten in memory", protectedLib / "librewritten.so", false},
    };
    // fed is true for one case only, root's library in the protected folder.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string before = install.serviceLog();
        ::setenv("LD_PRELOAD", c.library.c_str(), 1);
        // LD_PRELOAD is set in this process just for this run so the feeder inherits it, then
        // unset at once so no later case or test does.
        const auto result = install.feed(install.executable, {"--seconds", "0.2"});
        ::unsetenv("LD_PRELOAD");
        // Refused runs exit 3, and each refusal here is logged with status 106 and the feeder's
        // pid.
        EXPECT_EQ(result.exitCode, c.fed ? 0 : 3) << result.output;
        const std::string added = install.serviceLog().substr(before.size());
        if (c.fed)
            EXPECT_EQ(added, "");
        else
            EXPECT_NE(added.find(lineFor("Producer identity lookup failed", 106, result.pid)),
                      std::string::npos)
                << added;
    }
}

// An application that is not dumpable, so that no program of the user can read its /proc,
// describes itself with Hello and is judged by that description: its code as it is now,
// rewritten pages included; a description of another process (here a clean, idle copy of the
// application, which the user may read) describes nobody. Service and feeder run as a plain
// user of the test's own: root reads every process's /proc.
TEST_F(FeedProtocolTest, AnApplicationThatIsNotDumpableIsJudgedByItsOwnDescription) {
    // setpriv runs the command as uid and gid 61234 with no supplementary groups; the same prefix
    // starts the service, the idle copy and every feeder.
    const std::vector<std::string> asUser{"/usr/bin/setpriv", "--reuid=61234", "--regid=61234",
                                          "--clear-groups"};
    // The root service stops first so the plain-user service can take the same socket, which a
    // second service on it cannot.
    EXPECT_EQ(service->stop(), 0);
    // The plain user must own the runtime folder to create the socket there.
    ASSERT_EQ(::chown(install.run.c_str(), 61234, 61234), 0);
    const auto plainService = install.startServiceAs(asUser);
    ASSERT_TRUE(waitFor([&] { return CameraInstall::listening(install.socket()); }, 10))
        << readText(install.root / "plain.err");
    const fs::path lib = install.prefix / "lib", rewritten = lib / "librewritten.so";
    fs::create_directory(lib);
    ::chmod(lib.c_str(), 0755);
    fs::copy_file(HOSTVRN_CAMERA_TEST_REWRITTEN_CODE, rewritten);
    const fs::path idleDone = install.root / "idle.done";
    std::vector<std::string> idleCommand = asUser;
    for (const std::string &word : {install.executable.string(), install.socket().string(),
                                    std::string("--idle-until"), idleDone.string()})
        idleCommand.push_back(word);
    // The idle copy runs until idleDone exists, giving a process of the same user whose pid a
    // description can name.
    Child idle(idleCommand, install.root / "idle.out", install.root / "idle.err");
    const std::string idlePid = std::to_string(idle.pid());
    // Child's pid is setpriv's until setpriv runs the application; only once /proc/<pid>/exe names
    // the installed executable is the pid the application's.
    ASSERT_TRUE(waitFor(
        [&] {
            std::error_code error;
            return fs::read_symlink("/proc/" + idlePid + "/exe", error) ==
                   fs::canonical(install.executable);
        },
        10));
    // describedAs "self" describes the feeder itself; the idle pid makes it describe the idle
    // copy, which must end with status -EACCES.
    struct Case {
        const char *what;
        std::string preload, describedAs;
        int exitCode, status;
    } cases[] = {
        {"as installed", "", "self", 0, 0},
        {"a page of root's code rewritten in memory", rewritten.string(), "self", 3, 106},
        {"rewritten, with another process's description", rewritten.string(), idlePid, 3, -EACCES},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string before = readText(install.root / "plain.err");
        std::vector<std::string> feederCommand = asUser;
        for (const std::string &word :
             {install.executable.string(), install.socket().string(), std::string("--undumpable"),
              std::string("--described-as"), c.describedAs, std::string("--seconds"),
              std::string("0.2")})
            feederCommand.push_back(word);
        // Only the rewritten cases preload the library; the environment is cleared again right
        // after the feeder starts.
        if (!c.preload.empty())
            ::setenv("LD_PRELOAD", c.preload.c_str(), 1);
        Child feeder(feederCommand, install.root / "feeder.out", install.root / "feeder.err");
        ::unsetenv("LD_PRELOAD");
        // The pid is taken before wait, and is the one the log must name.
        const pid_t pid = feeder.pid();
        EXPECT_EQ(feeder.wait(30), c.exitCode)
            << readText(install.root / "feeder.out") << readText(install.root / "plain.err");
        // plain.err is the plain service's log, compared against its snapshot as serviceLog is
        // above.
        const std::string added = readText(install.root / "plain.err").substr(before.size());
        if (c.exitCode == 0)
            EXPECT_EQ(added, "");
        else
            EXPECT_NE(added.find(lineFor("Producer identity lookup failed", c.status, pid)),
                      std::string::npos)
                << added;
    }
    // Creating idleDone ends the idle copy, which must then exit 0.
    std::ofstream{idleDone};
    EXPECT_EQ(idle.wait(30), 0);
}

// The application installed readable by root only, as the install step installs it, and run
// by a plain user as the user's own shell starts it: the kernel starts it sealed, so it cannot
// open its own auxv and describes itself by its two maps, which name the installed program
// because no process of the user can map that file but by running it. The service, which
// cannot read the file either, knows its bytes by root's measure of it, taken only while it
// fits the file as it is. A feeder open to the other programs of its user (dumpable) is
// refused as it asks for the sink; one made so while it feeds is found by the look at it
// once a second and fed no more.
TEST_F(FeedProtocolTest, AnApplicationSealedByTheKernelIsFedOnlyWhileItStaysSealed) {
    // asPlainUser builds the command prefix for this uid, used for the service and for every
    // feeder.
    constexpr uid_t kUser = 61236;
    const std::vector<std::string> asUser = CameraInstall::asPlainUser(kUser);
    EXPECT_EQ(service->stop(), 0);
    ASSERT_EQ(::chown(install.run.c_str(), kUser, kUser), 0);
    ASSERT_TRUE(install.sealExecutables());
    const auto plainService = install.startServiceAs(asUser);
    ASSERT_TRUE(waitFor([&] { return CameraInstall::listening(install.socket()); }, 10))
        << readText(install.root / "plain.err");
    struct Case {
        const char *what;
        std::vector<std::string> arguments;
        bool changedSinceMeasured;
        int exitCode;
        const char *line;
        int status;
    } cases[] = {
        {"as installed", {"--seconds", "0.3"}, false, 0, nullptr, 0},
        {"changed since root measured it",
         {"--seconds", "0.3"},
         true,
         3,
         "Producer signature validation failed",
         205},
        {"dumpable as it asks for the sink",
         {"--dumpable-after", "0"},
         false,
         3,
         "Producer identity lookup failed",
         109},
        {"made dumpable while it feeds",
         {"--dumpable-after", "10", "--frames", "120"},
         false,
         0,
         "Producer identity lookup failed",
         109},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A change of mode alone moves the file's change time.
        ASSERT_EQ(::chmod(install.executable.c_str(), 0711), 0);
        // Measuring again after the chmod makes root's measure fit the new change time; the
        // changed case skips it, so its measure no longer fits and status 205 is expected.
        if (!c.changedSinceMeasured) {
            ASSERT_TRUE(install.sealExecutables());
        }
        const std::string before = readText(install.root / "plain.err");
        std::vector<std::string> feederCommand = asUser;
        for (const std::string &word :
             {install.executable.string(), install.socket().string(), std::string("--undumpable")})
            feederCommand.push_back(word);
        // The case's own switches follow --undumpable on the same base command.
        feederCommand.insert(feederCommand.end(), c.arguments.begin(), c.arguments.end());
        Child feeder(feederCommand, install.root / "feeder.out", install.root / "feeder.err");
        const pid_t pid = feeder.pid();
        // The wait and its check run before feeder.out is read, so the output is complete even
        // when the exit code is wrong.
        const std::string output = [&] {
            EXPECT_EQ(feeder.wait(60), c.exitCode) << readText(install.root / "plain.err");
            return readText(install.root / "feeder.out");
        }();
        const std::string added = readText(install.root / "plain.err").substr(before.size());
        if (!c.line) {
            EXPECT_EQ(added, "");
            // rfind at position 0 checks that the output starts with "fed ".
            EXPECT_EQ(output.rfind("fed ", 0), 0u) << output;
            continue;
        }
        EXPECT_NE(added.find(lineFor(c.line, c.status, pid)), std::string::npos) << added;
        // Only the case made dumpable while feeding exits 0 and still has a log line: it fed first
        // and was cut off later.
        if (c.exitCode == 0) {
            // Fed until the look found it: of 120 frames, about the first second's.
            int read = -1, scheduled = -1;
            // Of 120 frames, between 10 and 75 must have been read, so feeding stopped well before
            // the end.
            ASSERT_EQ(std::sscanf(output.c_str(), "fed %d %d", &read, &scheduled), 2) << output;
            EXPECT_GE(read, 10) << output;
            EXPECT_LE(read, 75) << output;
        }
    }
}

// The application run under a tracer, which could change its code at will, is refused.
TEST_F(FeedProtocolTest, TracedApplicationIsRefused) {
    const std::string out = (install.root / "traced.out").string();
    const std::string program = install.executable.string(), socket = install.socket().string();
    // exec keeps the child's pid, so the log must name this very pid.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // This test process traces the child from its exec on.
        const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // Exit 120 marks a failed setup before exec and 121 a failed exec, both distinct from the
        // refused exit 3.
        if (fd < 0 || ::dup2(fd, 1) < 0 || ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0)
            ::_exit(120);
        ::execl(program.c_str(), program.c_str(), socket.c_str(), "--seconds", "0.2", nullptr);
        ::_exit(121);
    }
    int status = 0;
    // Each stop of the traced child is resumed until it exits or is killed; waitpid must report
    // this child every time.
    for (;;) {
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        if (!WIFSTOPPED(status))
            break;
        // Signals pass on as they came; the stop at exec is the tracer's own.
        const int signal = WSTOPSIG(status) == SIGTRAP ? 0 : WSTOPSIG(status);
        ::ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void *>(std::intptr_t(signal)));
    }
    // A normal exit is required, so a child killed by a signal fails here.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3) << readText(out);
    EXPECT_NE(install.serviceLog().find(lineFor("Producer identity lookup failed", 107, pid)),
              std::string::npos)
        << install.serviceLog();
    // Untraced, it feeds.
    EXPECT_EQ(install.feed(install.executable, {"--seconds", "0.2"}).exitCode, 0)
        << install.serviceLog();
}

TEST_F(FeedProtocolTest, ApplicationNamedThroughASymlinkIsAccepted) {
    // bin/hostvrn is a symlink into a protected lib folder; the signature lies beside the
    // path the description names, where the install step writes it.
    const fs::path lib = install.prefix / "lib";
    // The lib folder is 0755 under the prefix, a protected place for the real file.
    fs::create_directory(lib);
    ::chmod(lib.c_str(), 0755);
    fs::rename(install.executable, lib / "hostvrn");
    fs::remove(install.executable.string() + ".sig");
    // The relative target resolves from bin to prefix/lib/hostvrn; the old .sig is gone, so sign
    // writes a fresh one beside bin/hostvrn.
    fs::create_symlink("../lib/hostvrn", install.executable);
    ASSERT_TRUE(install.sign(install.root / "team.key"));
    ASSERT_TRUE(fs::exists(install.executable.string() + ".sig"));

    // The feeder is run by its real path in lib, not through the symlink.
    const auto result = install.feed(lib / "hostvrn", {"--seconds", "0.3"});
    EXPECT_EQ(result.exitCode, 0) << result.output << install.serviceLog();
}

TEST_F(FeedProtocolTest, OneFeederAtATime) {
    // This client stays connected through the whole test, but since its StartStream is refused it
    // never holds the sink.
    FeedClient first;
    ASSERT_TRUE(first.connect(install.socket()) && first.hello());
    // The test program is no installed application: it may read properties but not feed.
    ASSERT_EQ(first.attachBuffers(), feed::StatusOk);
    EXPECT_EQ(first.streamRequest(feed::Type::StartStream, feed::StreamSink),
              feed::StatusNotAuthorized);
    // The test program itself is logged with status 102 and its own pid.
    EXPECT_NE(
        install.serviceLog().find(lineFor("Producer identity lookup failed", 102, ::getpid())),
        std::string::npos);

    // holder feeds for two seconds; the wait below ends once its default colour reaches the
    // record, meaning it holds the sink.
    Child holder({install.executable.string(), install.socket().string(), "--seconds", "2"},
                 install.root / "holder.out", install.root / "holder.err");
    ASSERT_TRUE(waitFor(
        [&] {
            return !readText(install.root / "record.txt").empty() &&
                   readText(install.root / "record.txt").find("FF00FF00") != std::string::npos;
        },
        5));
    const auto second = install.feed(install.executable, {"--seconds", "0.2"});
    EXPECT_EQ(second.exitCode, 3) << "the sink stays with its feeder";
    EXPECT_EQ(holder.wait(10), 0);
    EXPECT_EQ(install.feed(install.executable, {"--seconds", "0.2"}).exitCode, 0)
        << "after the first stopped, the next one may take the sink";

    // A feeder that dies while it holds the sink frees it by disconnecting.
    Child crashing({install.executable.string(), install.socket().string(), "--seconds", "30",
                    "--color", "FFAA0000"},
                   install.root / "crash.out", install.root / "crash.err");
    ASSERT_TRUE(waitFor(
        [&] { return readText(install.root / "record.txt").find("FFAA0000") != std::string::npos; },
        5));
    // While the crashing feeder holds the sink, another feed is refused with 3.
    EXPECT_EQ(install.feed(install.executable, {"--seconds", "0.1"}).exitCode, 3);
    ::kill(crashing.pid(), SIGKILL);
    // Reaps the killed feeder before the next feed tries for the sink.
    crashing.wait(5);
    EXPECT_EQ(install.feed(install.executable, {"--seconds", "0.2"}).exitCode, 0);
}

TEST_F(FeedProtocolTest, BadInputGetsClearAnswersAndTheServiceCarriesOn) {
    {
        // Asks for properties before Hello; the block's end closes this connection.
        FeedClient early;
        ASSERT_TRUE(early.connect(install.socket()));
        feed::StreamRequest r{};
        r.stream = feed::StreamSink;
        ASSERT_TRUE(early.send(r, feed::Type::GetStreamProperties));
        auto reply = early.receive();
        ASSERT_TRUE(reply);
        EXPECT_EQ(FeedClient::typeOf(*reply), feed::Type::Error) << "Hello comes first";
    }
    {
        FeedClient old;
        ASSERT_TRUE(old.connect(install.socket()));
        feed::Header h;
        // A version the service does not know; type stays Hello so only the version is wrong.
        h.version = 7;
        h.type = std::uint16_t(feed::Type::Hello);
        ASSERT_TRUE(old.sendRaw(&h, sizeof h));
        auto reply = old.receive();
        ASSERT_TRUE(reply);
        EXPECT_EQ(FeedClient::typeOf(*reply), feed::Type::Error);
        EXPECT_FALSE(old.receive(1000)) << "an unknown version is disconnected";
    }

    FeedClient c;
    ASSERT_TRUE(c.connect(install.socket()) && c.hello());
    // Three bytes, shorter than a header, must be answered with Error while the connection stays
    // usable.
    std::uint8_t junk[3] = {1, 2, 3};
    ASSERT_TRUE(c.sendRaw(junk, sizeof junk));
    auto reply = c.receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ(FeedClient::typeOf(*reply), feed::Type::Error);

    feed::StreamRequest sink{};
    sink.stream = feed::StreamSink;
    ASSERT_TRUE(c.send(sink, feed::Type::GetStreamProperties));
    reply = c.receive();
    ASSERT_TRUE(reply);
    const auto props = FeedClient::as<feed::StreamPropertiesMessage>(*reply);
    // Sink defaults: status 0, 1/30 s per frame, a queue of 2 buffers with 1 needed to start.
    EXPECT_EQ(props.status, 0);
    EXPECT_EQ(props.frameDurationValue, 1u);
    EXPECT_EQ(props.frameDurationTimescale, 30u);
    EXPECT_EQ(props.hasSinkProperties, 1u);
    EXPECT_EQ(props.sinkBufferQueueSize, 2u);
    EXPECT_EQ(props.sinkBuffersRequiredForStartup, 1u);

    feed::SetStreamPropertiesMessage set{};
    set.header.type = std::uint16_t(feed::Type::SetStreamProperties);
    set.stream = feed::StreamSink;
    set.flags = feed::SetFormatIndex | feed::SetFrameDuration;
    set.activeFormatIndex = 0;
    set.frameDurationValue = 1;
    // A valid format index with 1/60 s is refused, so only the duration is wrong; the reported
    // duration is 1/30.
    set.frameDurationTimescale = 60;
    EXPECT_EQ(c.request(&set, sizeof set, feed::Type::SetStreamProperties),
              feed::StatusInvalidParameter);
    // Format index 2 and stream 7 are refused too.
    EXPECT_EQ(c.setFormat(feed::StreamSink, 2), feed::StatusInvalidParameter);
    EXPECT_EQ(c.setFormat(7, 0), feed::StatusInvalidParameter);

    // Starting the sink before any buffers are attached gives StatusNoBuffers.
    EXPECT_EQ(c.streamRequest(feed::Type::StartStream, feed::StreamSink), feed::StatusNoBuffers);
    EXPECT_EQ(c.attachBuffers(false), feed::StatusBadRequest) << "unsealed memory is refused";

    FeedClient d;
    ASSERT_TRUE(d.connect(install.socket()) && d.hello());
    ASSERT_EQ(d.attachBuffers(), feed::StatusOk);
    // A frame sent before the stream is started comes back as TakenNotStarted.
    ASSERT_TRUE(d.sendFrame(1024, 768, 0xFFFFFFFF));
    reply = d.receive();
    ASSERT_TRUE(reply);
    ASSERT_EQ(FeedClient::typeOf(*reply), feed::Type::FrameTaken);
    EXPECT_EQ(FeedClient::as<feed::FrameTakenMessage>(*reply).status, feed::TakenNotStarted);

    EXPECT_EQ(install.feed(install.executable, {"--seconds", "0.2"}).exitCode, 0)
        << install.serviceLog();
}

TEST_F(FeedProtocolTest, AttachBuffersRefusesMemoryItCannotMapSafely) {
    // 1280 × 720 × 4 = 3'686'400 bytes, the slot size attachBuffers uses.
    constexpr std::uint64_t kSlot = 1280 * 720 * 4;
    // EXPECT rather than ASSERT, since ASSERT cannot be used in a lambda returning int; a failing
    // step still returns the descriptor.
    auto memfd = [](std::uint64_t size, unsigned seals) {
        const int fd = ::memfd_create("bad-slot", MFD_CLOEXEC | MFD_ALLOW_SEALING);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::ftruncate(fd, off_t(size)), 0);
        if (seals) {
            EXPECT_EQ(::fcntl(fd, F_ADD_SEALS, seals), 0);
        }
        return fd;
    };
    // The seals attachBuffers applies; cases drop some of them or use no memfd at all.
    const unsigned sealed = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_FUTURE_WRITE | F_SEAL_SEAL;
    auto pair = [&](std::uint64_t size, unsigned seals) {
        return std::vector<int>{memfd(size, seals), memfd(size, seals)};
    };
    struct Case {
        const char *name;
        std::function<std::vector<int>()> fds;
        std::uint32_t slotCount;
        std::uint64_t slotBytes;
    };
    // Every case must get StatusBadRequest; e.g. the over-64-MiB case uses (64u << 20) + 4096 =
    // 67'112'960 bytes, one page past that size.
    const Case cases[] = {
        {"one memfd for two slots", [&] { return std::vector<int>{memfd(kSlot, sealed)}; }, 2,
         kSlot},
        {"three slots",
         [&] {
             return std::vector<int>{memfd(kSlot, sealed), memfd(kSlot, sealed),
                                     memfd(kSlot, sealed)};
         },
         3, kSlot},
        {"declared larger than the memory", [&] { return pair(kSlot, sealed); }, 2, kSlot + 4096},
        {"empty slots", [&] { return pair(kSlot, sealed); }, 2, 0},
        {"slots over 64 MiB", [&] { return pair((64u << 20) + 4096, sealed); }, 2,
         (64u << 20) + 4096},
        {"sealed against growing only", [&] { return pair(kSlot, F_SEAL_GROW); }, 2, kSlot},
        // Anyone who opens it anew through /proc could paint into it.
        {"open to writers", [&] { return pair(kSlot, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL); },
         2, kSlot},
        {"pipes",
         [&] {
             int p[2];
             EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
             return std::vector<int>{p[0], p[1]};
         },
         2, kSlot},
        {"plain files",
         [&] {
             const int a = ::open(install.root.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
             EXPECT_EQ(::ftruncate(a, off_t(kSlot)), 0);
             // dup gives a second descriptor for the same unnamed file, so both slots name one
             // file.
             return std::vector<int>{a, ::dup(a)};
         },
         2, kSlot},
    };
    FeedClient c;
    ASSERT_TRUE(c.connect(install.socket()) && c.hello());
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        feed::AttachBuffersMessage a{};
        a.header.type = std::uint16_t(feed::Type::AttachBuffers);
        a.slotCount = k.slotCount;
        a.slotBytes[0] = a.slotBytes[1] = k.slotBytes;
        auto fds = k.fds();
        ASSERT_TRUE(c.sendRaw(&a, sizeof a, fds));
        // Closing here leaves the service's copies open, since SCM_RIGHTS gave it descriptors of
        // its own.
        for (int fd : fds)
            ::close(fd);
        // Messages other than Status are dropped; this client has no frames in flight.
        auto reply = c.await(feed::Type::Status, [](const auto &) {});
        ASSERT_TRUE(reply);
        EXPECT_EQ(FeedClient::as<feed::StatusMessage>(*reply).status, feed::StatusBadRequest);
    }

    // More descriptors than any message carries: refused as a whole, none kept open.
    {
        feed::AttachBuffersMessage a{};
        a.header.type = std::uint16_t(feed::Type::AttachBuffers);
        a.slotCount = 2;
        a.slotBytes[0] = a.slotBytes[1] = kSlot;
        std::vector<int> fds;
        // Twelve memfds go in one message; the service answers Error instead of Status.
        for (int i = 0; i < 12; ++i)
            fds.push_back(memfd(4096, sealed));
        ASSERT_TRUE(c.sendRaw(&a, sizeof a, fds));
        for (int fd : fds)
            ::close(fd);
        auto reply = c.receive();
        ASSERT_TRUE(reply);
        EXPECT_EQ(FeedClient::typeOf(*reply), feed::Type::Error);
    }

    // The refused attempts must leave the connection usable and the log empty.
    EXPECT_EQ(c.attachBuffers(), feed::StatusOk) << "the connection is still served";
    EXPECT_EQ(install.serviceLog(), "");
}

TEST_F(FeedProtocolTest, MalformedFramesFromTheFeederAreAnsweredWithoutReadingThem) {
    // The application's --malformed mode must exit 0 and print exactly this line.
    const auto result = install.feed(install.executable, {"--malformed"});
    EXPECT_EQ(result.exitCode, 0) << result.output << install.serviceLog();
    EXPECT_EQ(result.output, "malformed ok\n");
    EXPECT_EQ(install.feed(install.executable, {"--seconds", "0.2"}).exitCode, 0)
        << "the service carries on" << install.serviceLog();
}

TEST_F(FeedProtocolTest, StopsCleanlyWhileAFeederHoldsTheSink) {
    // The feeder asks for 30 seconds, far past the stop, so it still holds the sink when the
    // service stops.
    Child feeder({install.executable.string(), install.socket().string(), "--seconds", "30"},
                 install.root / "holder.out", install.root / "holder.err");
    ASSERT_TRUE(waitFor(
        [&] { return readText(install.root / "record.txt").find("FF00FF00") != std::string::npos; },
        5));
    // stop must return 0 even with a connected feeder.
    EXPECT_EQ(service->stop(), 0) << install.serviceLog();
    ::kill(feeder.pid(), SIGKILL);
    // The feeder is killed and reaped only after the check, so it outlives the service's stop.
    feeder.wait(5);
}

TEST(FeedServiceStartTest, SecondServiceOnTheSameSocketFailsWithASentence) {
    SKIP_UNLESS_ROOT();
    CameraInstall install;
    auto first = install.startService(true);
    // Same configuration and runtime folders as the first service, so both want the same socket;
    // its record goes to its own file.
    Child second({HOSTVRN_CAMERA_SERVICE, "--config-dir", install.config.string(), "--runtime-dir",
                  install.run.string(), "--record", (install.root / "second.txt").string()},
                 install.root / "second.out", install.root / "second.err");
    // The second service must exit 1, with its sentence on stderr.
    EXPECT_EQ(second.wait(10), 1);
    EXPECT_NE(readText(install.root / "second.err").find("Another hostvrn-camera is already"),
              std::string::npos);
}

// The user's systemd manager starts the service with an environment the user may change, in
// the user's home: a loader variable naming a place others than root may change, relative
// and empty entries taken from there, ends its start with a sentence on its error output.
TEST(FeedServiceStartTest, LoaderPathsOthersMayChangeEndTheStart) {
    SKIP_UNLESS_ROOT();
    constexpr uid_t plain = 61236;
    CameraInstall install;
    const fs::path home = install.root / "home";
    fs::create_directory(home);
    ASSERT_EQ(::chown(home.c_str(), plain, plain), 0);
    ASSERT_EQ(::chown(install.run.c_str(), plain, plain), 0);
    // here is the home folder, owned by the plain uid, where relative and empty entries resolve.
    const std::string user = std::to_string(plain), here = home.string();
    const std::string startedIn = " (an empty entry: the folder hostvrn-camera was started in)";
    struct Case {
        std::vector<std::string> environment;
        std::vector<std::string> said; // empty: it starts
    } cases[] = {
        {{"LD_LIBRARY_PATH=lib"}, {"LD_LIBRARY_PATH names " + here + "/lib (its entry \"lib\")"}},
        {{"LD_LIBRARY_PATH=/usr/lib:"}, {"LD_LIBRARY_PATH names " + here + startedIn}},
        {{"LD_PRELOAD=sub/libnothing.so", "LD_LIBRARY_PATH=:/usr/lib"},
         {"LD_PRELOAD names " + here + "/sub/libnothing.so (its entry \"sub/libnothing.so\")",
          "LD_LIBRARY_PATH names " + here + startedIn, "unset-environment LD_PRELOAD",
          "LD_LIBRARY_PATH\", take them out"}},
        // What "V=$V:/usr/lib" leaves where V was not set: told how to write it without.
        {{"LD_LIBRARY_PATH=:/usr/lib"},
         {"LD_LIBRARY_PATH names " + here + startedIn,
          "LD_LIBRARY_PATH may stay set without its empty entry, which a line such as "
          "LD_LIBRARY_PATH=$LD_LIBRARY_PATH:/usr/lib makes where LD_LIBRARY_PATH was not set "
          "before: write that line "
          "LD_LIBRARY_PATH=${LD_LIBRARY_PATH:+$LD_LIBRARY_PATH:}/usr/lib."}},
        {{"LD_LIBRARY_PATH=/usr/lib", "LD_PRELOAD=libm.so.6"}, {}},
        // An empty value is no entry: the loader passes over it.
        {{"LD_LIBRARY_PATH="}, {}},
    };
    for (const Case &c : cases) {
        // env -C starts in the home folder and sets the case's variables, then setpriv drops to
        // the plain uid, so the service starts there with them.
        std::vector<std::string> command{"/usr/bin/env", "-C", here};
        command.insert(command.end(), c.environment.begin(), c.environment.end());
        for (const std::string &word :
             {std::string("/usr/bin/setpriv"), "--reuid=" + user, "--regid=" + user,
              std::string("--clear-groups"), install.service.string(), std::string("--config-dir"),
              install.config.string(), std::string("--runtime-dir"), install.run.string(),
              std::string("--record"), (install.run / "record.txt").string()})
            command.push_back(word);
        // The first variable differs in every case, so it names the case in failures.
        SCOPED_TRACE(c.environment.front());
        Child service(command, install.root / "plain.out", install.root / "plain.err");
        // Accepted environments must reach listening and stop with 0; continue skips the refusal
        // checks.
        if (c.said.empty()) {
            EXPECT_TRUE(waitFor([&] { return CameraInstall::listening(install.socket()); }, 10))
                << readText(install.root / "plain.err");
            EXPECT_EQ(service.stop(), 0);
            continue;
        }
        // A refused start exits 1, and its stderr holds "hostvrn-camera: LD_" and every listed
        // fragment.
        EXPECT_EQ(service.wait(10), 1);
        const std::string said = readText(install.root / "plain.err");
        EXPECT_NE(said.find("hostvrn-camera: LD_"), std::string::npos) << said;
        for (const std::string &words : c.said)
            EXPECT_NE(said.find(words), std::string::npos) << words << "\n" << said;
        // A refused start must leave no listening socket behind.
        EXPECT_FALSE(CameraInstall::listening(install.socket()));
    }
}

} // namespace
