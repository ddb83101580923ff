/*
 * Supplies a permission service that grants every device without asking, and a test fake that
 * keeps a status, a preset answer and a request count for each device.
 */
#include "Platform/Permissions/PermissionService.h"

namespace {

class GrantedPermissionService final : public PermissionService {
public:
    Status status(Device) const override { return Status::granted; }
    QCoro::Task<bool> request(Device) override { co_return true; }
};

} // namespace

std::shared_ptr<PermissionService> PermissionService::system() {
    return std::make_shared<GrantedPermissionService>();
}

FakePermissionService::FakePermissionService(Status microphone, Status camera) {
    m_microphone.status = microphone;
    m_camera.status = camera;
}

PermissionService::Status FakePermissionService::status(Device device) const {
    return entry(device).status;
}

QCoro::Task<bool> FakePermissionService::request(Device device) {
    Entry &e = entry(device);
    ++e.requests;
    // Only an undecided status takes the preset answer. A granted or denied status stays as set,
    // so a repeated request keeps the first outcome but is still counted.
    if (e.status == Status::notDetermined)
        e.status = e.answer ? Status::granted : Status::denied;
    co_return e.status == Status::granted;
}

void FakePermissionService::setStatus(Device device, Status status) {
    entry(device).status = status;
}

void FakePermissionService::setAnswer(Device device, bool grant) {
    entry(device).answer = grant;
}

int FakePermissionService::requestCount(Device device) const {
    return entry(device).requests;
}
