// hostvrn-camera-sign: signs an installed application for the camera service, or makes a
// team key pair.
//
//   hostvrn-camera-sign --generate-key PREFIX
//       writes PREFIX.key (secret, mode 0600) and PREFIX.pub, hex encoded
//   hostvrn-camera-sign --key FILE --identifier ID --team TEAM EXECUTABLE
//       writes EXECUTABLE.sig beside EXECUTABLE
//   hostvrn-camera-sign --measure EXECUTABLE
//       writes EXECUTABLE.measured beside EXECUTABLE: its digest and which state of the file it
//       was taken of, for a service that may not read it (run as root, after the file's last
//       change of mode or owner)

#include "ExecutableSignature.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sodium.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using namespace hostvrn::camera;

namespace {

// Returns 1 so that callers can write `return fail(...)` as their exit status.
int fail(const std::string &sentence) {
    std::fprintf(stderr, "hostvrn-camera-sign: %s\n", sentence.c_str());
    return 1;
}

// Writes to path.tmp and renames it over path, so path holds either its old content or the
// complete new text. fsync runs before the rename.
bool writeFile(const std::string &path, const std::string &text, mode_t mode) {
    const std::string temp = path + ".tmp";
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0)
        return false;
    // A short write counts as failure. fchmod applies the mode even when the .tmp file already
    // existed or the umask narrowed the mode given to open.
    const bool ok = ::write(fd, text.data(), text.size()) == ssize_t(text.size()) &&
                    ::fchmod(fd, mode) == 0 && ::fsync(fd) == 0;
    ::close(fd);
    return ok && ::rename(temp.c_str(), path.c_str()) == 0;
}

int generate(const std::string &prefix) {
    unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
    // The secret key is written 0600 and the public key 0644, each as hex followed by a newline.
    crypto_sign_keypair(pk, sk);
    const bool ok = writeFile(prefix + ".key", toHex(sk, sizeof sk) + "\n", 0600) &&
                    writeFile(prefix + ".pub", toHex(pk, sizeof pk) + "\n", 0644);
    // The secret is wiped whether or not the writes succeeded.
    sodium_memzero(sk, sizeof sk);
    // errno comes from whichever call inside writeFile failed.
    return ok ? 0 : fail("Cannot write the key pair " + prefix + ": " + std::strerror(errno) + ".");
}

int sign(const std::string &keyFile, const std::string &identifier, const std::string &team,
         const std::string &executable) {
    std::ifstream in(keyFile);
    std::string hex;
    // Only the first whitespace-delimited token of the key file is read.
    if (!(in >> hex))
        return fail("Cannot read the key " + keyFile + ".");
    std::array<std::uint8_t, 64> secret{};
    if (!fromHex(hex, secret.data(), secret.size()))
        return fail(keyFile + " does not hold a 64-byte Ed25519 secret key in hex.");
    // The identifier must be non-empty and one line, and the team exactly ten bytes.
    if (identifier.empty() || identifier.find('\n') != std::string::npos || team.size() != 10)
        return fail("The identifier must be one line and the team ten characters.");
    const int fd = ::open(executable.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return fail("Cannot open " + executable + ": " + std::strerror(errno) + ".");
    // The digest is taken through the open descriptor. An empty result means the read failed.
    auto digest = sha256OfFile(fd);
    ::close(fd);
    if (!digest)
        return fail("Cannot read " + executable + ".");
    const std::string text = ExecutableSignature::sign(identifier, team, *digest, secret);
    // The key material, including its hex copy, is wiped as soon as the signature text exists.
    sodium_memzero(secret.data(), secret.size());
    sodium_memzero(hex.data(), hex.size());
    if (!writeFile(executable + ExecutableSignature::kSuffix, text, 0644))
        return fail("Cannot write " + executable + ExecutableSignature::kSuffix + ": " +
                    std::strerror(errno) + ".");
    return 0;
}

int measure(const std::string &executable) {
    const int fd = ::open(executable.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return fail("Cannot open " + executable + ": " + std::strerror(errno) + ".");
    struct stat before {
    }, after{};
    // The file is statted before and after hashing. A write, chmod or chown during the read
    // changes the size or ctime, so the measurement is refused rather than recorded for a state it
    // did not read.
    const bool statted = ::fstat(fd, &before) == 0;
    const auto digest = sha256OfFile(fd);
    // A file changed while it was read is measured again by the next install.
    const bool still = statted && ::fstat(fd, &after) == 0 && after.st_size == before.st_size &&
                       after.st_ctim.tv_sec == before.st_ctim.tv_sec &&
                       after.st_ctim.tv_nsec == before.st_ctim.tv_nsec;
    ::close(fd);
    if (!digest || !still)
        return fail("Cannot read " + executable + " as it stands.");
    const std::string path = executable + ExecutableMeasure::kSuffix;
    // textFor gets the stat taken before hashing, so the record names exactly the file state the
    // digest was taken of.
    if (!writeFile(path, ExecutableMeasure::textFor(*digest, before), 0644))
        return fail("Cannot write " + path + ": " + std::strerror(errno) + ".");
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    if (sodium_init() < 0)
        return fail("Cannot initialise libsodium.");
    std::string key, identifier, team, generatePrefix, executable;
    bool measuring = false;
    // The value lambda consumes the next argument by advancing i. For example, "--key" given last
    // yields the usage error.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&](std::string &out) {
            if (i + 1 >= argc)
                return false;
            out = argv[++i];
            return true;
        };
        bool ok = true;
        // Only the first argument not starting with '-' becomes the executable. A second one, or
        // an unknown option, yields the usage error.
        if (arg == "--key")
            ok = value(key);
        else if (arg == "--identifier")
            ok = value(identifier);
        else if (arg == "--team")
            ok = value(team);
        else if (arg == "--generate-key")
            ok = value(generatePrefix);
        else if (arg == "--measure")
            measuring = true;
        else if (!arg.empty() && arg[0] != '-' && executable.empty())
            executable = arg;
        else
            ok = false;
        if (!ok)
            return fail("Usage: hostvrn-camera-sign --generate-key PREFIX | --key FILE "
                        "--identifier ID --team TEAM EXECUTABLE | --measure EXECUTABLE");
    }
    // --generate-key takes precedence: with --measure or --key also given, only the key pair is
    // generated.
    if (!generatePrefix.empty())
        return generate(generatePrefix);
    // --measure ignores --key, --identifier and --team.
    if (measuring)
        return executable.empty() ? fail("Usage: hostvrn-camera-sign --measure EXECUTABLE")
                                  : measure(executable);
    // The identifier and team are checked in sign, not here.
    if (key.empty() || executable.empty())
        return fail("Usage: hostvrn-camera-sign --generate-key PREFIX | --key FILE "
                    "--identifier ID --team TEAM EXECUTABLE | --measure EXECUTABLE");
    return sign(key, identifier, team, executable);
}
