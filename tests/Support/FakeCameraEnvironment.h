#pragma once

#include "FakeVirtualCamera.h"
#include "Platform/Camera/InMemoryCameraSystem.h"
#include "Platform/Permissions/PermissionService.h"

#include <memory>

// A camera controller's world in memory: cameras, permissions, the camera service's feed and
// its user unit manager. The default install prefix holds no camera service.
struct FakeCameraEnvironment {
    std::shared_ptr<InMemoryCameraSystem> cameras = std::make_shared<InMemoryCameraSystem>();
    std::shared_ptr<FakePermissionService> permissions = std::make_shared<FakePermissionService>();
    std::shared_ptr<FakeCameraFeed::State> feed = std::make_shared<FakeCameraFeed::State>();
    std::shared_ptr<FakeCameraServiceManager> services =
        std::make_shared<FakeCameraServiceManager>();
    ApplicationInstall install{"/nowhere/bin/hostvrn", "/nowhere"};

    CameraController::Environment environment() const {
        return fakeCameraEnvironment(cameras, permissions, feed, services, install);
    }
};
