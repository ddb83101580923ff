#pragma once

#include "Platform/Camera/CameraFeed.h"

#include <QString>
#include <array>

class QSocketNotifier;

// The feed over the camera service's SOCK_SEQPACKET socket. Once frames flow, replies are
// read as they arrive (the service drops a client that stops reading), by a notifier made
// on the thread that sends the frames.
class SocketCameraFeed final : public CameraFeed {
public:
    // The socket at $XDG_RUNTIME_DIR/hostvrn-camera/camera.sock.
    static QString defaultPath();

    // A busy machine's service can take seconds to set a stream up: the host would rather the
    // camera start late than be refused (the calls run on a pool thread, never the window's).
    static constexpr int defaultAnswerTimeoutMs = 10000;

    // `servicePath`: the installed camera service, the only program this feeds.
    SocketCameraFeed(QString path, QString servicePath,
                     int answerTimeoutMs = defaultAnswerTimeoutMs);
    ~SocketCameraFeed() override;
    SocketCameraFeed(const SocketCameraFeed &) = delete;
    SocketCameraFeed &operator=(const SocketCameraFeed &) = delete;

    std::optional<DeviceInfo> connect() override;
    int32_t setStreamProperties(uint32_t stream, int32_t formatIndex) override;
    int32_t attachBuffers(std::size_t slotBytes) override;
    int32_t startStream() override;
    QString refusal() const override { return m_refusal; }
    void watchReplies() override;
    std::optional<int> freeSlot() override;
    uint8_t *slotData(int slot) override;
    bool sendFrame(int slot, int width, int height, int stride,
                   int64_t presentationTimeNs) override;
    void disconnect() override;

private:
    struct Slot {
        int memfd = -1;
        uint8_t *data = nullptr;
        std::size_t size = 0;
        bool out = false;
    };

    bool sendMessage(const void *message, std::size_t size, const int *fds = nullptr,
                     int fdCount = 0);
    // Reads one message, waiting up to timeoutMs (0: only what is there); empty when none.
    // The descriptors it carried go to `fds` when given, and with them the pid of the process
    // that sent it to `sender`, when given.
    std::vector<uint8_t> receive(int timeoutMs, std::vector<int> *fds = nullptr,
                                 pid_t *sender = nullptr);
    void handle(const std::vector<uint8_t> &message);
    void drain();
    int32_t request(const void *message, std::size_t size, uint16_t type, const int *fds = nullptr,
                    int fdCount = 0);
    enum class SlotResult { made, failed, unsealed };
    // Makes, maps and seals one slot (errno set when it could not).
    static SlotResult makeSlot(Slot &slot, std::size_t slotBytes);
    void releaseSlots();

    QString m_path;
    QString m_servicePath;
    int m_answerTimeoutMs;
    int m_fd = -1;
    std::array<Slot, slotCount> m_slots;
    uint64_t m_sequence = 0;
    QSocketNotifier *m_notifier = nullptr;
    // The Status answers read while waiting for another message, by request type.
    std::vector<std::pair<uint16_t, int32_t>> m_statuses;
    QString m_refusal;
    bool m_undumpable = false; // this feed made the process non-dumpable while it feeds
};
