/*
 * Parses, writes and checks two line-based formats kept beside an executable. One is a signature
 * file whose first lines an Ed25519 signature covers; the other is a measure file that ties a
 * SHA-256 digest to the file's inode, size and change time. Both parsers demand the fields in a
 * fixed order and reject anything after the last line. Hex helpers and libsodium's SHA-256 and
 * Ed25519 calls do the encoding and cryptography.
 */
#include "ExecutableSignature.h"

#include <cerrno>
#include <cstdio>
#include <sodium.h>
#include <unistd.h>
#include <vector>

namespace hostvrn::camera {

namespace {
constexpr std::string_view kFirstLine = "hostvrn-signature 1\n";

// Reads "<key> <value>\n" at `pos`; the value may not be empty.
std::optional<std::string_view> field(std::string_view text, std::size_t &pos,
                                      std::string_view key) {
    // The key and one space must stand exactly at pos. substr clamps at the end, so text that is
    // too short simply fails to match.
    if (text.substr(pos, key.size() + 1) != std::string(key) + " ")
        return std::nullopt;
    const std::size_t start = pos + key.size() + 1;
    const std::size_t end = text.find('\n', start);
    // A line with no newline, or an empty value, fails. Otherwise pos moves past this line for the
    // next field.
    if (end == std::string_view::npos || end == start)
        return std::nullopt;
    pos = end + 1;
    return text.substr(start, end - start);
}
} // namespace

std::string toHex(const std::uint8_t *data, std::size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        // High nibble first, in lowercase: the byte 0x3c becomes "3c".
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 15]);
    }
    return out;
}

bool fromHex(std::string_view hex, std::uint8_t *out, std::size_t size) {
    // The length check comes first, so the loop never reads past hex: 32 bytes need exactly 64
    // digits.
    if (hex.size() != size * 2)
        return false;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < size; ++i) {
        const int hi = nibble(hex[2 * i]), lo = nibble(hex[2 * i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        // For example, "A7" gives hi 10 and lo 7, which makes the byte 0xa7.
        out[i] = std::uint8_t(hi << 4 | lo);
    }
    return true;
}

std::optional<ExecutableSignature> ExecutableSignature::parse(std::string_view text) {
    if (text.size() > kMaxFileBytes || text.substr(0, kFirstLine.size()) != kFirstLine)
        return std::nullopt;
    ExecutableSignature s;
    std::size_t pos = kFirstLine.size();
    auto identifier = field(text, pos, "identifier");
    auto team = field(text, pos, "team");
    auto digest = field(text, pos, "sha256");
    if (!identifier || !team || !digest || !fromHex(*digest, s.digest.data(), s.digest.size()))
        return std::nullopt;
    // The covered bytes are the first four lines exactly as the file holds them. A file written
    // with uppercase hex still verifies against its own bytes, not against a rebuilt text.
    s.signedText = std::string(text.substr(0, pos));
    auto signature = field(text, pos, "ed25519");
    // pos must land on the end of the text, so nothing may follow the ed25519 line.
    if (!signature || pos != text.size() ||
        !fromHex(*signature, s.signature.data(), s.signature.size()))
        return std::nullopt;
    s.identifier = std::string(*identifier);
    s.team = std::string(*team);
    return s;
}

std::string ExecutableSignature::signedTextFor(const std::string &identifier,
                                               const std::string &team,
                                               const std::array<std::uint8_t, 32> &digest) {
    // Builds the same four lines that parse keeps as signedText, always with lowercase hex.
    return std::string(kFirstLine) + "identifier " + identifier + "\nteam " + team + "\nsha256 " +
           toHex(digest.data(), digest.size()) + "\n";
}

std::string ExecutableSignature::sign(const std::string &identifier, const std::string &team,
                                      const std::array<std::uint8_t, 32> &digest,
                                      const std::array<std::uint8_t, 64> &secretKey) {
    const std::string text = signedTextFor(identifier, team, digest);
    std::array<std::uint8_t, crypto_sign_BYTES> signature{};
    // The 64-byte detached signature over those lines, appended as 128 hex digits on the ed25519
    // line.
    crypto_sign_detached(signature.data(), nullptr,
                         reinterpret_cast<const unsigned char *>(text.data()), text.size(),
                         secretKey.data());
    return text + "ed25519 " + toHex(signature.data(), signature.size()) + "\n";
}

bool ExecutableSignature::verify(const std::array<std::uint8_t, 32> &publicKey) const {
    // libsodium returns 0 only when the signature matches signedText under this public key.
    return crypto_sign_verify_detached(signature.data(),
                                       reinterpret_cast<const unsigned char *>(signedText.data()),
                                       signedText.size(), publicKey.data()) == 0;
}

namespace {
constexpr std::string_view kMeasureFirstLine = "hostvrn-measure 1\n";
} // namespace

std::optional<ExecutableMeasure> ExecutableMeasure::parse(std::string_view text) {
    if (text.size() > kMaxFileBytes ||
        text.substr(0, kMeasureFirstLine.size()) != kMeasureFirstLine)
        return std::nullopt;
    ExecutableMeasure m;
    std::size_t pos = kMeasureFirstLine.size();
    auto digest = field(text, pos, "sha256");
    auto file = field(text, pos, "file");
    if (!digest || !file || pos != text.size() ||
        !fromHex(*digest, m.digest.data(), m.digest.size()))
        return std::nullopt;
    const std::string values(*file);
    char dot = 0;
    int used = 0;
    // %n is not counted in the return value, so success means 5 conversions, and `used` must cover
    // the whole value, which rejects trailing text. For example, "12 4096 5.000000123" gives inode
    // 12, size 4096, seconds 5, dot '.', and nanoseconds 123.
    if (std::sscanf(values.c_str(), "%llu %llu %lld%c%ld%n", &m.inode, &m.size, &m.changeSeconds,
                    &dot, &m.changeNanoseconds, &used) != 5 ||
        dot != '.' || std::size_t(used) != values.size() || m.changeNanoseconds < 0 ||
        m.changeNanoseconds >= 1000000000L)
        return std::nullopt;
    return m;
}

std::string ExecutableMeasure::textFor(const std::array<std::uint8_t, 32> &digest,
                                       const struct stat &st) {
    char nanoseconds[16];
    // Padded to nine digits so the fraction reads back as written: 123 ns is written ".000000123",
    // not ".123".
    std::snprintf(nanoseconds, sizeof nanoseconds, "%09ld", long(st.st_ctim.tv_nsec));
    return std::string(kMeasureFirstLine) + "sha256 " + toHex(digest.data(), digest.size()) +
           "\nfile " + std::to_string(st.st_ino) + " " + std::to_string(st.st_size) + " " +
           std::to_string(st.st_ctim.tv_sec) + "." + nanoseconds + "\n";
}

bool ExecutableMeasure::describes(const struct stat &st) const {
    return S_ISREG(st.st_mode) && inode == st.st_ino && size == (unsigned long long)st.st_size &&
           changeSeconds == st.st_ctim.tv_sec && changeNanoseconds == st.st_ctim.tv_nsec;
}

std::optional<std::array<std::uint8_t, 32>> sha256OfFile(int fd) {
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    std::vector<unsigned char> buffer(1 << 16);
    off_t offset = 0;
    for (;;) {
        // pread with its own offset starts at 0 whatever the descriptor's position is, and leaves
        // that position unchanged. EINTR retries the same offset.
        const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::nullopt;
        // Stops only at a zero-byte read, so the digest covers whatever the file holds up to its
        // end at reading time.
        if (n == 0)
            break;
        crypto_hash_sha256_update(&state, buffer.data(), std::size_t(n));
        offset += n;
    }
    std::array<std::uint8_t, 32> digest{};
    crypto_hash_sha256_final(&state, digest.data());
    return digest;
}

} // namespace hostvrn::camera
