#pragma once

#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

// Installs the camera service for the user: enables and starts its systemd user unit.
// Backends: the systemd user manager (systemctl --user) and a fake for tests. Main thread.
class CameraServiceManager {
public:
    // Called on the main thread with the failure's sentence, or none on success.
    using Completion = std::function<void(std::optional<QString> failure)>;

    virtual ~CameraServiceManager() = default;
    // Enables the unit file at the path and starts it; the completion runs later, never
    // inside this call.
    virtual void enableAndStart(const QString &unitPath, Completion done) = 0;

    static std::shared_ptr<CameraServiceManager> systemd();
};

// Tests: records the requests and completes them when the test says.
class FakeCameraServiceManager final : public CameraServiceManager {
public:
    void enableAndStart(const QString &unitPath, Completion done) override {
        requests.push_back(unitPath);
        m_pending = std::move(done);
    }
    bool pending() const { return static_cast<bool>(m_pending); }
    void complete(std::optional<QString> failure = std::nullopt) {
        if (auto done = std::exchange(m_pending, nullptr))
            done(std::move(failure));
    }

    std::vector<QString> requests;

private:
    Completion m_pending;
};
