#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

// SHA-256 of everything readable from `fd`, from offset 0.
std::optional<std::array<std::uint8_t, 32>> sha256OfFile(int fd);

std::string toHex(const std::uint8_t *data, std::size_t size);
// Exactly `size` bytes of hex (either case), nothing else.
bool fromHex(std::string_view hex, std::uint8_t *out, std::size_t size);

} // namespace hostvrn::camera
