#pragma once

#include "CameraDevice.h"
#include "EventTally.h"
#include "FeedProtocol.h"
#include "ServiceLoop.h"

#include <array>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

struct spa_source;

namespace hostvrn::camera {

// The sink stream's feed: a Unix socket (mode 0600) whose clients send frames that lie in
// two sealed shared-memory slots. Runs on the service loop.
//
// It holds at most kMaxConnections connections (the application needs one or two). When they
// are all taken, the oldest that does not feed and has had kStartSeconds to start is closed
// for a newcomer; while none may be, newcomers wait in the socket's backlog. Running out of
// descriptors pauses accepting for a moment instead of retrying at once.
class FeedServer : public SinkFeed {
public:
    static constexpr std::size_t kMaxConnections = 32;
    static constexpr double kStartSeconds = 2.0;
    static constexpr double kAcceptPauseSeconds = 0.25;

    // Keeps this process's /proc/self/auxv open for its description, which only a dumpable
    // process may open: for the process's first step, before it seals itself. False when it
    // cannot (the kernel started it non-dumpable).
    static bool keepOwnAuxv();

    FeedServer(ServiceLoop &loop, std::string manufacturer);
    ~FeedServer() override;
    FeedServer(const FeedServer &) = delete;
    FeedServer &operator=(const FeedServer &) = delete;

    void attach(CameraDevice &device) { device_ = &device; }
    // Before the device goes away: closing connections then no longer reaches it.
    void detach() { device_ = nullptr; }
    // Called after a client changed the source stream's active format.
    void onSourceFormatSet(std::function<void(int)> callback) {
        sourceFormatSet_ = std::move(callback);
    }

    // Empty on success, else a sentence saying why.
    std::string listen(const std::string &socketPath);

    void requestNextSample(const CameraClient &client,
                           std::function<void(SinkCompletion)> completion) override;
    void scheduledOutputChanged(std::uint64_t sequenceNumber, std::int64_t hostTimeNs) override;

private:
    struct Slot {
        const std::uint8_t *data = nullptr;
        std::size_t size = 0;
    };
    struct Connection {
        FeedServer *server = nullptr;
        int fd = -1;
        spa_source *io = nullptr;
        CameraClient client;
        double openedAt = 0; // service loop seconds
        bool greeted = false;
        bool sinkStarted = false;
        bool closing = false;
        double sealLookedAt = 0; // service loop seconds of the last look at the feeder's seal
        // Bytes that were waiting when the peer was looked at: they may predate its program.
        std::size_t unjudgedBytes = 0;
        std::array<Slot, feed::kSlotCount> slots{};
        std::deque<feed::FrameMessage> queue;
        std::function<void(SinkCompletion)> pending;
    };

    static void onAccept(void *data, int fd, std::uint32_t mask);
    static void onReadable(void *data, int fd, std::uint32_t mask);
    static void onAcceptPauseOver(void *data, std::uint64_t expirations);
    void accept();
    std::size_t openConnections() const;
    bool closeOldestIdle();
    void pauseAccepting();
    void resumeAccepting();
    void receive(std::uint64_t id);
    void handle(Connection &c, const std::uint8_t *bytes, std::size_t size, std::vector<int> &fds,
                pid_t sender);
    void attachBuffers(Connection &c, const feed::AttachBuffersMessage &m, std::vector<int> &fds);
    void queueFrame(Connection &c, const feed::FrameMessage &m);
    void serve(std::uint64_t id);
    void stopSink(Connection &c);
    void flushQueue(Connection &c, std::int32_t status);
    void close(std::uint64_t id);
    void refuseHandedOn(Connection &c);
    // Ends the connection's sink run for good, the check saying why in the log.
    void refuse(Connection &c, int status);
    void unmap(Connection &c);
    bool send(Connection &c, const void *message, std::size_t size,
              const std::vector<int> &fds = {});
    void sendStatus(Connection &c, feed::Type request, std::int32_t status);
    void sendError(Connection &c, std::int32_t code, const char *text);
    void sendTaken(Connection &c, const feed::FrameMessage &m, std::int32_t status);

    ServiceLoop &loop_;
    std::string manufacturer_;
    CameraDevice *device_ = nullptr;
    std::function<void(int)> sourceFormatSet_;
    int listenFd_ = -1;
    spa_source *listenSource_ = nullptr;
    spa_source *acceptPause_ = nullptr;
    bool acceptPaused_ = false;
    EventTally closedForRoom_;
    EventTally acceptFailures_;
    int lastAcceptError_ = 0;
    std::string socketPath_;
    std::uint64_t nextId_ = 1;
    std::map<std::uint64_t, Connection> connections_;
    std::uint64_t lastServed_ = 0;
    std::array<std::unique_ptr<FramePool>, kFormats.size()> pools_;
};

} // namespace hostvrn::camera
