#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>

namespace hostvrn::camera {

// The detached signature that lies beside an installed executable as "<executable>.sig":
//
//   hostvrn-signature 1
//   identifier <application identifier>
//   team <team identifier>
//   sha256 <64 hex digits: SHA-256 of the executable file>
//   ed25519 <128 hex digits: signature of all the lines above, newlines included>
struct ExecutableSignature {
    static constexpr std::size_t kMaxFileBytes = 4096;
    static constexpr const char *kSuffix = ".sig";

    std::string identifier;
    std::string team;
    std::array<std::uint8_t, 32> digest{};
    std::array<std::uint8_t, 64> signature{};
    std::string signedText; // the bytes the signature covers

    static std::optional<ExecutableSignature> parse(std::string_view text);
    static std::string signedTextFor(const std::string &identifier, const std::string &team,
                                     const std::array<std::uint8_t, 32> &digest);
    // A complete signature file; the secret key is libsodium's 64-byte Ed25519 form.
    static std::string sign(const std::string &identifier, const std::string &team,
                            const std::array<std::uint8_t, 32> &digest,
                            const std::array<std::uint8_t, 64> &secretKey);
    bool verify(const std::array<std::uint8_t, 32> &publicKey) const;
};

// What root measured of an installed executable that only root may read, beside it as
// "<executable>.measured": the camera service runs as a user and cannot read its bytes.
//
//   hostvrn-measure 1
//   sha256 <64 hex digits: SHA-256 of the executable file>
//   file <inode> <size> <change time: seconds.nanoseconds>
//
// Every change of the file's bytes (and of its mode or owner) moves its change time, which
// only the kernel sets; a file put in its place is another inode.
struct ExecutableMeasure {
    static constexpr std::size_t kMaxFileBytes = 1024;
    static constexpr const char *kSuffix = ".measured";

    std::array<std::uint8_t, 32> digest{};
    unsigned long long inode = 0, size = 0;
    long long changeSeconds = 0;
    long changeNanoseconds = 0;

    static std::optional<ExecutableMeasure> parse(std::string_view text);
    static std::string textFor(const std::array<std::uint8_t, 32> &digest, const struct stat &st);
    // Whether it was measured of the file `st` describes, as that file is now.
    bool describes(const struct stat &st) const;
};

// SHA-256 of everything readable from `fd`, from offset 0.
std::optional<std::array<std::uint8_t, 32>> sha256OfFile(int fd);

std::string toHex(const std::uint8_t *data, std::size_t size);
// Exactly `size` bytes of hex (either case), nothing else.
bool fromHex(std::string_view hex, std::uint8_t *out, std::size_t size);

} // namespace hostvrn::camera
