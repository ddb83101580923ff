#pragma once

#include "Platform/Camera/CameraSystem.h"

#include <condition_variable>
#include <mutex>

// Cameras for tests: the test lists the cameras, decides how an open ends, and pushes
// pictures and failures into the open stream from any thread.
class InMemoryCameraSystem final : public CameraSystem {
public:
    struct Opened {
        QString id;
        CameraFormat format;
        double rate = 0;
    };

    std::vector<CameraDeviceInfo> cameras() override;
    std::unique_ptr<CameraStream> open(const QString &id, const CameraFormat &format, double rate,
                                       CameraPictureHandler picture,
                                       CameraFailureHandler failed) override;

    void setCameras(std::vector<CameraDeviceInfo> cameras);
    // The next opens throw CameraError with this sentence (none: they succeed).
    void setOpenFailure(std::optional<QString> sentence);
    // Runs inside the next open before it returns (a test stops the owner meanwhile).
    void setDuringOpen(std::function<void()> action);
    // While held, a stream's stop waits on its caller's thread (the capture's queue) until
    // released: a test looks at what its owner does while the camera stops.
    void holdStops(bool hold);

    // Delivers a picture to the open stream, as its capture thread would; false when
    // no stream is open.
    bool deliver(const RawCameraPicture &picture);
    bool fail();
    bool streaming() const;
    std::vector<Opened> opened() const;
    int stops() const;
    // Streams not destroyed yet, stopped or not: a stream refers to this system, so none may
    // outlive it.
    int liveStreams() const;

private:
    class Stream;

    mutable std::mutex m_mutex;
    std::vector<CameraDeviceInfo> m_cameras;
    std::optional<QString> m_openFailure;
    std::function<void()> m_duringOpen;
    std::vector<Opened> m_opened;
    CameraPictureHandler m_picture;
    CameraFailureHandler m_failed;
    bool m_streaming = false;
    bool m_holdStops = false;
    std::condition_variable m_stopsReleased;
    int m_stops = 0;
    int m_liveStreams = 0;
};
