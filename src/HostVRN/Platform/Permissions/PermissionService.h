#pragma once

#include <memory>
#include <qcoro/qcorotask.h>

// The system's media-capture permission: whether this application may use the
// microphone or the camera. A page's own capture request is still checked by origin
// on top of this. Main thread only.
class PermissionService {
public:
    enum class Device { microphone, camera };
    enum class Status { notDetermined, granted, denied };

    virtual ~PermissionService() = default;

    // The answer as it stands now, without asking the user.
    virtual Status status(Device device) const = 0;
    // Asks the user when nothing was decided yet; true when access is granted.
    virtual QCoro::Task<bool> request(Device device) = 0;

    // A page's capture of the microphone, the camera or both as the system stands now: for
    // the page engine, which wants its answer at once. Nothing asked for is no capture.
    bool allowsCapture(bool microphone, bool camera) const {
        return (microphone || camera) &&
               (!microphone || status(Device::microphone) == Status::granted) &&
               (!camera || status(Device::camera) == Status::granted);
    }

    // The backend of this system. Plain Linux desktops have no per-application media
    // permission: both devices count as granted.
    static std::shared_ptr<PermissionService> system();
};

// Tests: answers as configured, and counts the requests.
class FakePermissionService final : public PermissionService {
public:
    explicit FakePermissionService(Status microphone = Status::granted,
                                   Status camera = Status::granted);

    Status status(Device device) const override;
    QCoro::Task<bool> request(Device device) override;

    void setStatus(Device device, Status status);
    // What a request for a device not decided yet turns into (granted by default).
    void setAnswer(Device device, bool grant);
    int requestCount(Device device) const;

private:
    struct Entry {
        Status status = Status::granted;
        bool answer = true;
        int requests = 0;
    };
    Entry &entry(Device device) { return device == Device::camera ? m_camera : m_microphone; }
    const Entry &entry(Device device) const {
        return device == Device::camera ? m_camera : m_microphone;
    }

    Entry m_microphone;
    Entry m_camera;
};
