#pragma once

#include "Models/CameraController.h"
#include "Platform/Camera/CameraServiceManager.h"
#include "Platform/Camera/FakeCameraFeed.h"
#include "Services/VirtualCameraOutput.h"

#include <functional>
#include <memory>

// A virtual camera output over the in-memory camera service: each start takes the feed
// state `nextFeed` gives (one shared state when none is given).
inline std::unique_ptr<VirtualCameraOutput>
makeFakeVirtualCamera(UserDefaults &defaults,
                      std::function<std::shared_ptr<FakeCameraFeed::State>()> nextFeed) {
    return std::make_unique<VirtualCameraOutput>(
        defaults,
        VirtualCameraOutput::Environment{[nextFeed = std::move(nextFeed)] {
                                             return std::make_unique<FakeCameraFeed>(nextFeed());
                                         },
                                         std::make_shared<FakeCameraServiceManager>(),
                                         ApplicationInstall{"/nowhere/bin/hostvrn", "/nowhere"}});
}

// A camera controller's environment over in-memory cameras and camera service; every start
// of the output feeds the one feed state. By default the install holds no camera service.
inline CameraController::Environment fakeCameraEnvironment(
    std::shared_ptr<CameraSystem> cameras, std::shared_ptr<PermissionService> permissions,
    std::shared_ptr<FakeCameraFeed::State> feed,
    std::shared_ptr<CameraServiceManager> services = std::make_shared<FakeCameraServiceManager>(),
    ApplicationInstall install = {"/nowhere/bin/hostvrn", "/nowhere"}) {
    return {std::move(cameras),
            std::move(permissions),
            {[feed = std::move(feed)] { return std::make_unique<FakeCameraFeed>(feed); },
             std::move(services), std::move(install)}};
}
