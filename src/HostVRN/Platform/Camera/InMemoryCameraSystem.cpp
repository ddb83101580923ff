/*
 * A camera system for tests, with all its state behind one mutex. open records the request, runs
 * the test's one-shot action outside the lock, and then either throws the configured failure or
 * stores the handlers and returns a Stream. deliver and fail copy the current handler under the
 * lock and call it after releasing it, so a handler may call back into the system. Stream::stop
 * clears the stored handlers, first waiting while stops are held, and a stream's destructor stops
 * it and lowers the live count.
 */
#include "Platform/Camera/InMemoryCameraSystem.h"

#include "Services/CameraError.h"

// Refers to the system without owning it, which is why liveStreams must reach zero before the
// system goes.
class InMemoryCameraSystem::Stream final : public CameraStream {
public:
    // Made under the system's lock.
    explicit Stream(InMemoryCameraSystem &system) : m_system(system) { ++m_system.m_liveStreams; }
    ~Stream() override {
        // Called before this destructor takes the lock, because stop takes the same mutex itself.
        stop();
        std::lock_guard lock(m_system.m_mutex);
        --m_system.m_liveStreams;
    }
    void stop() override {
        std::unique_lock lock(m_system.m_mutex);
        // A second stop does nothing more, so stops() counts each stream once.
        if (m_stopped)
            return;
        // The wait releases the mutex, so holdStops(false) from another thread can get in and wake
        // it.
        m_system.m_stopsReleased.wait(lock, [this] { return !m_system.m_holdStops; });
        m_stopped = true;
        m_system.m_streaming = false;
        m_system.m_picture = nullptr;
        m_system.m_failed = nullptr;
        ++m_system.m_stops;
    }

private:
    InMemoryCameraSystem &m_system;
    bool m_stopped = false;
};

std::vector<CameraDeviceInfo> InMemoryCameraSystem::cameras() {
    std::lock_guard lock(m_mutex);
    return m_cameras;
}

std::unique_ptr<CameraStream> InMemoryCameraSystem::open(const QString &id,
                                                         const CameraFormat &format, double rate,
                                                         CameraPictureHandler picture,
                                                         CameraFailureHandler failed) {
    std::function<void()> during;
    {
        std::lock_guard lock(m_mutex);
        m_opened.push_back({id, format, rate});
        // Exchanged so the action runs only in this open; it runs unlocked because it may call
        // back into the system.
        during = std::exchange(m_duringOpen, nullptr);
    }
    if (during)
        during();
    std::lock_guard lock(m_mutex);
    // The open is already recorded in m_opened, and the failure stays set for every later open
    // until cleared.
    if (m_openFailure)
        throw CameraError(*m_openFailure);
    m_picture = std::move(picture);
    m_failed = std::move(failed);
    m_streaming = true;
    // m_mutex is still held here, as the Stream constructor expects when it raises the live count.
    return std::make_unique<Stream>(*this);
}

void InMemoryCameraSystem::setCameras(std::vector<CameraDeviceInfo> cameras) {
    std::lock_guard lock(m_mutex);
    m_cameras = std::move(cameras);
}

void InMemoryCameraSystem::setOpenFailure(std::optional<QString> sentence) {
    std::lock_guard lock(m_mutex);
    m_openFailure = std::move(sentence);
}

void InMemoryCameraSystem::setDuringOpen(std::function<void()> action) {
    std::lock_guard lock(m_mutex);
    m_duringOpen = std::move(action);
}

bool InMemoryCameraSystem::deliver(const RawCameraPicture &picture) {
    CameraPictureHandler handler;
    {
        std::lock_guard lock(m_mutex);
        handler = m_picture;
    }
    // After a stop has cleared the handler, a picture is refused rather than lost unnoticed.
    if (!handler)
        return false;
    handler(picture);
    return true;
}

bool InMemoryCameraSystem::fail() {
    CameraFailureHandler handler;
    {
        std::lock_guard lock(m_mutex);
        handler = m_failed;
    }
    if (!handler)
        return false;
    // An empty reason says the stream only stopped.
    handler(QString());
    return true;
}

bool InMemoryCameraSystem::streaming() const {
    std::lock_guard lock(m_mutex);
    return m_streaming;
}

std::vector<InMemoryCameraSystem::Opened> InMemoryCameraSystem::opened() const {
    std::lock_guard lock(m_mutex);
    return m_opened;
}

int InMemoryCameraSystem::liveStreams() const {
    std::lock_guard lock(m_mutex);
    return m_liveStreams;
}

void InMemoryCameraSystem::holdStops(bool hold) {
    {
        std::lock_guard lock(m_mutex);
        m_holdStops = hold;
    }
    // Notified after the lock is released, so a woken stop can take the mutex at once.
    m_stopsReleased.notify_all();
}

int InMemoryCameraSystem::stops() const {
    std::lock_guard lock(m_mutex);
    return m_stops;
}
