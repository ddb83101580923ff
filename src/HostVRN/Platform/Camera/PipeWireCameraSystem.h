#pragma once

#include "Platform/Camera/CameraSystem.h"

#include <memory>
#include <mutex>

// Cameras as PipeWire Video/Source nodes: id node.name, sizes and rates from the node's
// EnumFormat, pictures through a pw_stream on a thread loop of its own (the capture
// thread) with each buffer's header time on the monotonic clock. The cameras are listed
// through one connection, in one PipeWire context, for the object's life; one list at a time.
class PipeWireCameraSystem final : public CameraSystem {
public:
    PipeWireCameraSystem();
    ~PipeWireCameraSystem() override;
    std::vector<CameraDeviceInfo> cameras() override;
    std::unique_ptr<CameraStream> open(const QString &id, const CameraFormat &format, double rate,
                                       CameraPictureHandler picture,
                                       CameraFailureHandler failed) override;

private:
    struct ListConnection;
    std::mutex m_listing;
    std::unique_ptr<ListConnection> m_list;
};
