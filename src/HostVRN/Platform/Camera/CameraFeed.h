#pragma once

#include <QSize>
#include <QString>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

// The application's side of the camera service's feed socket
// (src/HostVRNCamera/PROTOCOL.md): one connection, two shared-memory slots, frames out
// and "taken" answers back. Backends: SocketCameraFeed (the socket) and FakeCameraFeed
// (tests).
//
// Threads: connect, the requests and a disconnect after a failed one may wait for the
// service's answers (up to a time-out each), so they run on a worker thread, one call at a
// time; freeSlot, slotData, sendFrame and a later disconnect never wait and run on the main
// thread.
class CameraFeed {
public:
    static constexpr uint32_t sourceStream = 0;
    static constexpr uint32_t sinkStream = 1;
    static constexpr int slotCount = 2;
    // What a request's status reads when the service did not answer.
    static constexpr int32_t noAnswer = INT32_MIN;

    struct DeviceInfo {
        QString deviceIdentifier;
        QString sinkIdentifier;
        std::vector<QSize> formats; // by format index
    };

    virtual ~CameraFeed() = default;

    // Whether connect and the requests may wait for the service (false: they answer at
    // once and may run where they are called).
    virtual bool waits() const { return true; }

    // Connects and says Hello; none when there is no socket or no answer, or when what
    // answers is not the installed service (refusal() then says so).
    virtual std::optional<DeviceInfo> connect() = 0;
    // The Status of SetStreamProperties with a format index and 1/30 s.
    virtual int32_t setStreamProperties(uint32_t stream, int32_t formatIndex) = 0;
    // Makes two shared-memory slots of the size, maps them, seals them against any other
    // writer and attaches them (refusal() says why when they cannot be sealed).
    virtual int32_t attachBuffers(std::size_t slotBytes) = 0;
    virtual int32_t startStream() = 0;
    // Why the last connect, attach, start or frame was refused, for the host, when this side
    // knows; empty otherwise.
    virtual QString refusal() const { return {}; }
    // Main thread, once started: reads the service's replies as they arrive from now on.
    virtual void watchReplies() {}
    // A slot whose last frame came back (replies that arrived are read first); none while
    // both are out.
    virtual std::optional<int> freeSlot() = 0;
    virtual uint8_t *slotData(int slot) = 0;
    // Sends a Frame of that slot, BGRA; false when it could not be sent, and the slot is
    // free again at once (no answer will come for it). Also false, with refusal() saying
    // why, once the application runs code the service would not have accepted.
    virtual bool sendFrame(int slot, int width, int height, int stride,
                           int64_t presentationTimeNs) = 0;
    // StopStream, then closes the connection. Harmless when not connected.
    virtual void disconnect() = 0;

    // The socket of the camera service in $XDG_RUNTIME_DIR, fed only when the installed
    // service at `servicePath` answers there.
    static std::unique_ptr<CameraFeed> socket(const QString &servicePath);
};
