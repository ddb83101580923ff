#pragma once

#include "Platform/Camera/CameraSystem.h"

// Cameras as PipeWire Video/Source nodes: id node.name, sizes and rates from the node's
// EnumFormat, pictures through a pw_stream on a thread loop of its own (the capture
// thread) with each buffer's header time on the monotonic clock.
class PipeWireCameraSystem final : public CameraSystem {
public:
    std::vector<CameraDeviceInfo> cameras() override;
    std::unique_ptr<CameraStream> open(const QString &id, const CameraFormat &format, double rate,
                                       CameraPictureHandler picture,
                                       CameraFailureHandler failed) override;
};
