#include "CodeIntegrity/MappedCode.h"
#include "CodeIntegrity/ProcFiles.h"
#include "CodeIntegrity/RootOwner.h"
#include "CodeIntegrity/RunningProgram.h"
#include "ConfigFolder.h"
#include "ExecutableSignature.h"
#include "PeerVerifier.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace hostvrn::camera;
using namespace hostvrn::integrity;

namespace {

TEST(RootOwnerTest, FindsWhereRootLandsInTheUidMap) {
    EXPECT_EQ(mappedRootUid("         0          0 4294967295\n"), uid_t(0));
    EXPECT_EQ(mappedRootUid("0 1000 1\n"), std::nullopt) << "a sandboxed user unit";
    EXPECT_EQ(mappedRootUid("1000 1000 1\n0 0 1\n"), uid_t(0));
    EXPECT_EQ(mappedRootUid("5 0 1\n"), uid_t(5));
    EXPECT_EQ(mappedRootUid(""), std::nullopt);
}

class SignatureTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_GE(sodium_init(), 0);
        crypto_sign_keypair(pk.data(), sk.data());
        digest.fill(0xAB);
        text = ExecutableSignature::sign("com.varnow.host", "ABCDE12345", digest, sk);
    }
    std::array<std::uint8_t, 32> pk{}, digest{};
    std::array<std::uint8_t, 64> sk{};
    std::string text;
};

TEST_F(SignatureTest, RoundTripsAndBindsEveryField) {
    auto parsed = ExecutableSignature::parse(text);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->identifier, "com.varnow.host");
    EXPECT_EQ(parsed->team, "ABCDE12345");
    EXPECT_EQ(parsed->digest, digest);
    EXPECT_TRUE(parsed->verify(pk));

    // Changing any signed line breaks the signature.
    for (auto [from, to] : {std::pair{"com.varnow.host", "com.varnow.hosT"},
                            std::pair{"ABCDE12345", "ABCDE12346"}, std::pair{"abab", "abac"}}) {
        std::string changed = text;
        changed.replace(changed.find(from), std::strlen(from), to);
        auto other = ExecutableSignature::parse(changed);
        ASSERT_TRUE(other) << from;
        EXPECT_FALSE(other->verify(pk)) << from;
    }
    std::array<std::uint8_t, 32> otherKey{};
    std::array<std::uint8_t, 64> otherSecret{};
    crypto_sign_keypair(otherKey.data(), otherSecret.data());
    EXPECT_FALSE(parsed->verify(otherKey));
}

TEST_F(SignatureTest, RefusesMalformedFiles) {
    const std::string cases[] = {
        "",
        text + "extra\n",
        text.substr(0, text.size() - 1),  // no final newline
        text.substr(text.find('\n') + 1), // no first line
        "hostvrn-signature 2\n" + text.substr(text.find('\n') + 1),
        std::string(text).replace(text.find("sha256 ") + 7, 2, "zz"),
        std::string(text).replace(text.find("ed25519 ") + 8, 2, ""),
        std::string(text).replace(text.find("team "), 5, "group "),
        std::string(5000, 'x'),
    };
    for (const auto &c : cases)
        EXPECT_FALSE(ExecutableSignature::parse(c)) << c.substr(0, 60);
}

TEST(ProducerDescriptionTest, NeedsAnAbsoluteExecutableAndAnIdentifier) {
    EXPECT_TRUE(ProducerDescription::parse("executable=/usr/bin/hostvrn\nidentifier=a.b\n"));
    EXPECT_TRUE(ProducerDescription::parse("# installed\n\nexecutable=/x\r\nidentifier=a\n"));
    for (const char *bad :
         {"executable=usr/bin/hostvrn\nidentifier=a\n", "executable=/x\n", "identifier=a\n",
          "executable=/x\nidentifier=\n", "executable=/x\nexecutable=/y\nidentifier=a\n",
          "executable /x\nidentifier=a\n"})
        EXPECT_FALSE(ProducerDescription::parse(bad)) << bad;
}

} // namespace

// A mapped file counts as the one its path names only by that file's own device and inode,
// and only with none of its pages written in memory; code no file holds, or code that may be
// rewritten, is nobody's to vouch for.
TEST(MappedCodeTest, TheMapMustNameTheFileItsPathNames) {
    // A system file, named as a memory map names it (no link on the way).
    char resolved[PATH_MAX];
    ASSERT_NE(::realpath("/bin/sh", resolved), nullptr);
    const std::string path = resolved;
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    const unsigned major = ::major(st.st_dev);
    const unsigned minor = ::minor(st.st_dev);
    // A mapping as smaps shows it, its counts of private pages (kB) as given.
    const auto line = [&](const char *perms, unsigned long long inode, const char *counts,
                          bool otherDevice = false) {
        char text[512];
        std::snprintf(text, sizeof text,
                      "7f0000000000-7f0000001000 %s 00000000 %02x:%02x %llu %s\n%s", perms,
                      major + (otherDevice ? 1 : 0), minor, inode, path.c_str(), counts);
        return std::string(text);
    };
    const char *untouched = "Size:                  4 kB\nRss:                   4 kB\n"
                            "Anonymous:             0 kB\nSwap:                  0 kB\n"
                            "SwapPss:               0 kB\nVmFlags: rd ex mr mw me\n";
    const char *written = "Anonymous:             4 kB\nSwap:                  0 kB\n";
    const char *writtenSwapped = "Anonymous:             0 kB\nSwap:                  4 kB\n";
    struct Case {
        const char *what;
        std::string maps;
        bool accepted, rewritten = false;
    } cases[] = {
        {"the file itself", line("r-xp", st.st_ino, untouched), true},
        {"another inode", line("r-xp", st.st_ino + 1, untouched), false},
        {"another device", line("r-xp", st.st_ino, untouched, true), false},
        {"the file, writable as well", line("rwxp", st.st_ino, untouched), false},
        // Copied on write, through /proc/<pid>/mem, ptrace or mprotect.
        {"the file, a page written in memory", line("r-xp", st.st_ino, written), false, true},
        {"the file, a written page swapped out", line("r-xp", st.st_ino, writtenSwapped), false,
         true},
        {"the file, its pages not counted", line("r-xp", st.st_ino, ""), false},
        // Relocated data (RELRO included) is written, but is not code.
        {"the file's data, written", line("r--p", st.st_ino, written), true},
        {"not code", "7f0000000000-7f0000001000 rw-p 00000000 00:99 12 /tmp/x\n", true},
        {"anonymous code", "7f0000000000-7f0000001000 r-xp 00000000 00:00 0 \n", false},
        {"anonymous code, named", "7f0000000000-7f0000001000 r-xp 00000000 00:00 0 [heap]\n",
         false},
        // One page: the OpenGL dispatch stubs; more is not theirs.
        {"a page of anonymous writable code",
         "7f0000000000-7f0000001000 rwxp 00000000 00:00 0\nAnonymous:             4 kB\n", true},
        {"two pages of anonymous writable code",
         "7f0000000000-7f0000002000 rwxp 00000000 00:00 0\n", false},
        {"two single pages of anonymous writable code",
         "7e0000000000-7e0000001000 rwxp 00000000 00:00 0\n"
         "7f0000000000-7f0000001000 rwxp 00000000 00:00 0\n",
         false},
        {"the kernel's vDSO", "7ffd00000000-7ffd00002000 r-xp 00000000 00:00 0 [vdso]\n", true},
        {"the kernel's vsyscall page",
         "ffffffffff600000-ffffffffff601000 --xp 00000000 00:00 0 [vsyscall]\n", true},
        {"a memfd", "7f0000000000-7f0000001000 r-xp 00000000 00:01 77 /memfd:x (deleted)\n", false},
        {"a line that is none", "7f0000000000 r-xp\n", false},
        {"a page count before any mapping",
         "Anonymous:             0 kB\n" + line("r-xp", st.st_ino, untouched), false},
    };
    for (const auto &c : cases) {
        const CodeCheck check = checkMappedCode(c.maps);
        EXPECT_EQ(check.passed(), c.accepted) << c.what << ": " << check.describe();
        EXPECT_EQ(check.rewritten, c.rewritten) << c.what;
        if (c.rewritten) {
            EXPECT_EQ(check.describe(), "memory at 7f0000000000-7f0000001000 over " + path)
                << c.what;
        }
    }
}

// Code written in memory over a file's pages, as another program of the user would through
// /proc/<pid>/mem, is seen where it runs: here in this test's own program, by a child, from
// its smaps and from its plain map with its page map alike.
TEST(MappedCodeTest, APageOfTheProgramRewrittenInMemoryIsSeen) {
    char self[PATH_MAX];
    ASSERT_NE(::realpath("/proc/self/exe", self), nullptr);
    const CodeCheck before = checkProcessCode(0);
    ASSERT_EQ(before.error, 0);
    EXPECT_FALSE(before.rewritten) << before.describe();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const auto seen = [&](const CodeCheck &check) {
            return check.error == 0 && check.rewritten && check.found->path == self;
        };
        const auto fromSmaps = [] {
            int error = 0;
            const auto smaps = readProcFile("/proc/self/smaps", kSmapsLimit, error);
            return smaps ? checkMappedCode(*smaps) : CodeCheck{error, {}, false};
        };
        if (!keepOwnPageMap() || checkProcessCode(0).rewritten)
            ::_exit(3);
        const auto *code = reinterpret_cast<const unsigned char *>(&checkMappedCode);
        const unsigned char byte = *code; // the same byte: the page is copied all the same
        const int memory = ::open("/proc/self/mem", O_RDWR | O_CLOEXEC);
        if (memory < 0 ||
            ::pwrite(memory, &byte, 1, off_t(reinterpret_cast<std::uintptr_t>(code))) != 1)
            ::_exit(2);
        ::_exit((seen(fromSmaps()) ? 0 : 1) | (seen(checkProcessCode(0)) ? 0 : 4));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << "1: not seen in smaps, 4: not seen in the page map, 2: not written, 3: page map";
}

// The program a process runs is the mapping that holds its entry point: this test's own.
TEST(MappedCodeTest, TheRunningProgramIsFoundByItsEntryPoint) {
    int error = 0;
    const auto maps = readProcFile("/proc/self/maps", 64 << 20, error);
    const auto auxv = readProcFile("/proc/self/auxv", 1 << 16, error);
    ASSERT_TRUE(maps && auxv) << error;
    char self[PATH_MAX];
    ASSERT_NE(::realpath("/proc/self/exe", self), nullptr);
    const std::optional<Mapping> program = runningProgram(*maps, *auxv);
    ASSERT_TRUE(program);
    EXPECT_TRUE(isFile(*program, self)) << program->path;
    EXPECT_FALSE(isFile(*program, "/bin/sh"));
    EXPECT_FALSE(runningProgram(*maps, "")) << "no auxiliary vector, no program";
    // An entry point in memory that is not code names no program.
    const unsigned long heapEntry[] = {9 /* AT_ENTRY */, 0x1000, 0, 0};
    const std::string fake(reinterpret_cast<const char *>(heapEntry), sizeof heapEntry);
    EXPECT_FALSE(runningProgram("0000-2000 rw-p 00000000 00:00 0\n", fake));
}
