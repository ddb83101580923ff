#include "ConfigFolder.h"
#include "ExecutableSignature.h"
#include "PeerVerifier.h"
#include "RootOwner.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

using namespace hostvrn::camera;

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

// A mapped file counts as the one its path names only by that file's own device and inode.
TEST(MappedCodeTest, TheMapMustNameTheFileItsPathNames) {
    // A system file, named as a memory map names it (no link on the way).
    char resolved[PATH_MAX];
    ASSERT_NE(::realpath("/bin/sh", resolved), nullptr);
    const std::string path = resolved;
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    const auto line = [&](unsigned major, unsigned minor, unsigned long long inode) {
        char text[512];
        std::snprintf(text, sizeof text,
                      "7f0000000000-7f0000001000 r-xp 00000000 %02x:%02x %llu %s\n", major, minor,
                      inode, path.c_str());
        return std::string(text);
    };
    const unsigned major = ::major(st.st_dev);
    const unsigned minor = ::minor(st.st_dev);
    struct Case {
        const char *what;
        std::string maps;
        bool accepted;
    } cases[] = {
        {"the file itself", line(major, minor, st.st_ino), true},
        {"another inode", line(major, minor, st.st_ino + 1), false},
        {"another device", line(major + 1, minor, st.st_ino), false},
        {"not code", "7f0000000000-7f0000001000 rw-p 00000000 00:99 12 /tmp/x\n", true},
    };
    for (const auto &c : cases) {
        const int status = hostvrn::camera::PeerVerifier::checkMappedCode(c.maps);
        EXPECT_EQ(status == 0, c.accepted) << c.what << ": " << status;
    }
}
