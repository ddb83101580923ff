/*
 * Speaks the service's socket protocol from inside a test. connect opens a SOCK_SEQPACKET
 * connection, hello must come first, attachBuffers hands over two memfd slots, and sendFrame
 * paints a free slot and announces it. Replies are read one message per receive, and await passes
 * unrelated messages to onOther, which frees slots on FrameTaken and keeps the taken, read and
 * scheduled counters. The two busy_ flags are the only flow control: a slot stays busy from
 * sendFrame until a FrameTaken naming it is seen, so a caller must drain or await between frames.
 */
#pragma once

// A minimal feeder of the camera service's socket, as the application speaks it.

#include "FeedProtocol.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace hostvrn::camera::testing {

// Nanoseconds on the monotonic clock, e.g. tv_sec 2 and tv_nsec 5 give 2'000'000'005; used as each
// frame's presentation time.
inline std::int64_t monotonicNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

class FeedClient {
public:
    // Releases everything the client made: the socket (also one given through adopt), both slot
    // mappings and every memfd collected by attachBuffers.
    ~FeedClient() {
        if (fd_ >= 0)
            ::close(fd_);
        for (auto &s : slots_)
            if (s.data)
                ::munmap(s.data, s.size);
        for (int m : memfds_)
            ::close(m);
    }

    bool connect(const std::string &path) {
        fd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        // strncpy stops one byte short of sun_path, so the zeroed sockaddr keeps its last byte as
        // the terminator; a longer path is cut short.
        std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
        return ::connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    }

    bool sendRaw(const void *m, std::size_t size, const std::vector<int> &fds = {}) {
        iovec iov{const_cast<void *>(m), size};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 16)] = {};
        // The control buffer has room for 16 descriptors, so more are refused before anything is
        // sent.
        if (fds.size() > 16)
            return false;
        if (!fds.empty()) {
            msg.msg_control = control;
            // The length covers only the descriptors actually sent, e.g. two memfds take
            // CMSG_SPACE(8), not the whole buffer.
            msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
            cmsghdr *h = CMSG_FIRSTHDR(&msg);
            h->cmsg_level = SOL_SOCKET;
            h->cmsg_type = SCM_RIGHTS;
            h->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
            std::memcpy(CMSG_DATA(h), fds.data(), sizeof(int) * fds.size());
        }
        // Success only when the whole message went out; MSG_NOSIGNAL turns a closed peer into an
        // error return instead of SIGPIPE.
        return ::sendmsg(fd_, &msg, MSG_NOSIGNAL) == ssize_t(size);
    }

    // Takes the message by value, resets its header to the protocol defaults and sets only the
    // type, so the caller's copy is untouched and the version is the default one.
    template <typename T> bool send(T m, feed::Type type) {
        m.header = feed::Header{};
        m.header.type = std::uint16_t(type);
        return sendRaw(&m, sizeof m);
    }

    // Next message of any type; empty on timeout or when the service closed the socket.
    std::optional<std::vector<std::uint8_t>> receive(int timeoutMs = 3000) {
        // Polling first means a silent service yields nullopt after timeoutMs instead of blocking.
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0)
            return std::nullopt;
        std::vector<std::uint8_t> bytes(feed::kMaxMessageBytes);
        // On a SOCK_SEQPACKET socket one recv returns one message; 0 means the service closed the
        // connection.
        const ssize_t n = ::recv(fd_, bytes.data(), bytes.size(), 0);
        if (n <= 0)
            return std::nullopt;
        bytes.resize(std::size_t(n));
        return bytes;
    }

    static feed::Type typeOf(const std::vector<std::uint8_t> &bytes) {
        feed::Header h;
        std::memcpy(&h, bytes.data(), sizeof h);
        return feed::Type(h.type);
    }

    template <typename T> static T as(const std::vector<std::uint8_t> &bytes) {
        T m{};
        // Copies at most the message's own size; a shorter reply leaves the missing fields zero
        // from the value-initialised T.
        std::memcpy(&m, bytes.data(), std::min(bytes.size(), sizeof m));
        return m;
    }

    // Waits for a message of `type`, handing others to `other`.
    template <typename F>
    std::optional<std::vector<std::uint8_t>> await(feed::Type type, F &&other,
                                                   int timeoutMs = 3000) {
        // Each receive gets the full timeoutMs again, so a steady flow of other messages can keep
        // this waiting longer; the first failed receive ends the loop.
        for (;;) {
            auto m = receive(timeoutMs);
            if (!m || typeOf(*m) == type)
                return m;
            other(*m);
        }
    }

    std::optional<std::int32_t> request(const void *m, std::size_t size, feed::Type type) {
        feed::Header h;
        std::memcpy(&h, m, sizeof h);
        (void)type;
        if (!sendRaw(m, size))
            return std::nullopt;
        // FrameTaken and OutputScheduled arriving before the Status are still counted and free
        // their slots through onOther.
        auto reply = await(feed::Type::Status, [this](const auto &o) { onOther(o); });
        if (!reply)
            return std::nullopt;
        return as<feed::StatusMessage>(*reply).status;
    }

    // `description`: descriptors the feeder describes itself with, sent along.
    bool hello(const std::vector<int> &description = {}) {
        feed::Header h;
        h.type = std::uint16_t(feed::Type::Hello);
        if (!sendRaw(&h, sizeof h, description))
            return false;
        // The first reply must be DeviceInfo; anything else, such as an Error, makes hello fail.
        auto reply = receive();
        return reply && typeOf(*reply) == feed::Type::DeviceInfo;
    }

    // Two sealed memfd slots big enough for the larger format, as the application makes them.
    std::optional<std::int32_t> attachBuffers(bool seal = true) {
        // 1280 × 720 × 4 = 3'686'400 bytes per slot.
        const std::size_t size = 1280 * 720 * 4;
        for (int i = 0; i < 2; ++i) {
            const int m = ::memfd_create("hostvrn-feed", MFD_CLOEXEC | MFD_ALLOW_SEALING);
            if (m < 0 || ::ftruncate(m, off_t(size)) != 0)
                return std::nullopt;
            // Mapped before the seals go on, since after F_SEAL_FUTURE_WRITE no new writable
            // shared mapping of the memfd can be made.
            void *p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, m, 0);
            if (p == MAP_FAILED)
                return std::nullopt;
            // Writable only through the mapping made above.
            if (seal &&
                ::fcntl(m, F_ADD_SEALS,
                        F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_FUTURE_WRITE | F_SEAL_SEAL) != 0)
                return std::nullopt;
            slots_[i] = {static_cast<std::uint8_t *>(p), size};
            // memfds_ keeps every memfd made so far, and all of them travel with the AttachBuffers
            // message below.
            memfds_.push_back(m);
        }
        feed::AttachBuffersMessage a{};
        a.header.type = std::uint16_t(feed::Type::AttachBuffers);
        a.slotCount = 2;
        a.slotBytes[0] = a.slotBytes[1] = size;
        if (!sendRaw(&a, sizeof a, memfds_))
            return std::nullopt;
        auto reply = await(feed::Type::Status, [this](const auto &o) { onOther(o); });
        if (!reply)
            return std::nullopt;
        return as<feed::StatusMessage>(*reply).status;
    }

    std::optional<std::int32_t> streamRequest(feed::Type type, std::uint32_t stream) {
        feed::StreamRequest r{};
        r.header.type = std::uint16_t(type);
        r.stream = stream;
        return request(&r, sizeof r, type);
    }

    std::optional<std::int32_t> setFormat(std::uint32_t stream, int index) {
        feed::SetStreamPropertiesMessage m{};
        m.header.type = std::uint16_t(feed::Type::SetStreamProperties);
        m.stream = stream;
        m.flags = feed::SetFormatIndex | feed::SetFrameDuration;
        m.activeFormatIndex = index;
        m.frameDurationValue = 1;
        m.frameDurationTimescale = 30;
        return request(&m, sizeof m, feed::Type::SetStreamProperties);
    }

    // Paints a free slot and sends it stamped now; false when no slot is free.
    bool sendFrame(int width, int height, std::uint32_t argb) {
        // The first free slot wins, so with both free slot 0 is used; with both busy nothing is
        // sent.
        int slot = -1;
        for (int i = 0; i < 2; ++i)
            if (!busy_[i]) {
                slot = i;
                break;
            }
        if (slot < 0)
            return false;
        auto *p = reinterpret_cast<std::uint32_t *>(slots_[slot].data);
        // Fills width × height pixels from the slot's start, e.g. 1024 × 768 writes 3'145'728 of
        // its 3'686'400 bytes; the stride below matches, 1024 × 4 = 4096.
        std::fill(p, p + std::size_t(width) * std::size_t(height), argb);
        feed::FrameMessage f{};
        f.header.type = std::uint16_t(feed::Type::Frame);
        f.slot = std::uint32_t(slot);
        f.width = std::uint32_t(width);
        f.height = std::uint32_t(height);
        f.stride = std::uint32_t(width) * 4;
        f.pixelFormat = 0x41524742; // 'BGRA'
        f.presentationTimeNs = monotonicNs();
        // Pre-increment makes the first frame's sequence 1.
        f.sequence = ++sequence_;
        // Marked busy before sending; only a FrameTaken naming this slot clears it.
        busy_[slot] = true;
        return sendRaw(&f, sizeof f);
    }

    // Reads whatever arrived; frees slots whose frames were taken.
    void drain(int timeoutMs) {
        // Loops until a receive times out or the connection ends, so it returns no sooner than
        // timeoutMs after the last message.
        while (auto m = receive(timeoutMs))
            onOther(*m);
    }

    void onOther(const std::vector<std::uint8_t> &m) {
        if (typeOf(m) == feed::Type::FrameTaken) {
            auto t = as<feed::FrameTakenMessage>(m);
            // A slot number of 2 or more is counted but frees nothing.
            if (t.slot < 2)
                busy_[t.slot] = false;
            ++taken;
            // taken counts every FrameTaken, read only those with status TakenRead.
            if (t.status == feed::TakenRead)
                ++read;
        } else if (typeOf(m) == feed::Type::OutputScheduled) {
            ++scheduled;
        }
    }

    int fd() const { return fd_; }
    // A connection made by another program, handed to this one.
    void adopt(int fd) { fd_ = fd; }
    int taken = 0;
    int read = 0;
    int scheduled = 0;

private:
    struct Slot {
        std::uint8_t *data = nullptr;
        std::size_t size = 0;
    };
    int fd_ = -1;
    Slot slots_[2];
    std::vector<int> memfds_;
    bool busy_[2] = {false, false};
    std::uint64_t sequence_ = 0;
};

} // namespace hostvrn::camera::testing
