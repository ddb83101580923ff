#pragma once

#include "Platform/Camera/CameraFeed.h"

#include <QString>
#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

class QSocketNotifier;

// The feed over the camera service's SOCK_SEQPACKET socket. Once frames flow, replies are
// read as they arrive (the service drops a client that stops reading), by a notifier made
// on the thread that sends the frames.
class SocketCameraFeed final : public CameraFeed {
public:
    // The socket at $XDG_RUNTIME_DIR/hostvrn-camera/camera.sock.
    static QString defaultPath();

    // Makes the process non-dumpable for the rest of its life (0, or errno when it could not),
    // keeping first its /proc/self/auxv (the service learns from it which program feeds) and
    // its page map (for the cheaper check of its own code): only a dumpable process may open
    // them. For the process's first step. A process the kernel started non-dumpable (its
    // program readable by root only) is sealed already and keeps neither.
    static int sealProcess();
    enum class Seal { none, atExec, atFirstStep };
    // How this process was sealed: by the kernel as it started, or by sealProcess.
    static Seal seal();
    // How often the application's code is judged again while it feeds.
    static constexpr int ownCodeCheckMs = 1000;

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
    // Judges the process's code again every ownCodeCheckMs while it feeds, off the frames'
    // thread; sendFrame fails once other code appears.
    void startWatch();
    void stopWatch();
    // Why the application may no longer feed, judged now; empty while nothing changed.
    static QString codeChange();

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
    std::thread m_watch;
    std::mutex m_watchMutex;
    std::condition_variable m_watchWake;
    bool m_watchStopping = false; // under m_watchMutex
    QString m_watchRefusal;       // under m_watchMutex
    std::atomic<bool> m_watchRefused{false};
    // The dynamic loader's loads and unloads when the code was last judged on this thread.
    std::pair<unsigned long long, unsigned long long> m_loaderChanges{};
};
