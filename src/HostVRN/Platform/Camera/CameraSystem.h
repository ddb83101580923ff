#pragma once

#include <QString>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

// The camera layer: the cameras of the system, their formats, and a stream of raw
// pictures from one of them. Backends: PipeWireCameraSystem (PipeWire Video/Source nodes)
// and InMemoryCameraSystem (tests).

enum class CameraPixelFormat {
    yuyv,
    mjpeg,
    bgrx, // bytes B, G, R, X in memory
    rgbx, // bytes R, G, B, X in memory
    i420,
    nv12,
    other, // offered by the camera but not converted here
};

struct CameraFormat {
    CameraPixelFormat pixelFormat = CameraPixelFormat::other;
    int width = 0;
    int height = 0;
    // Frame rates the format offers, frames per second (equal when fixed).
    double minimumRate = 0;
    double maximumRate = 0;
    // The backend's own name of the pixel format (PipeWire: the SPA video format).
    uint32_t nativeCode = 0;

    bool covers(double rate) const { return minimumRate <= rate && maximumRate >= rate; }
    bool operator==(const CameraFormat &) const = default;
};

struct CameraDeviceInfo {
    QString id;                        // PipeWire node.name
    QString name;                      // node.description (node.nick, node.name when absent)
    QString deviceIdentifier;          // varnow.camera.device-id, empty on other cameras
    std::vector<CameraFormat> formats; // in the camera's order
};

// A plane of a picture that the camera delivers in a block of its own.
struct CameraPlane {
    const uint8_t *data = nullptr;
    std::size_t size = 0;
    int stride = 0; // bytes per row
};

// One raw picture, valid only during the callback.
struct RawCameraPicture {
    CameraPixelFormat pixelFormat = CameraPixelFormat::other;
    int width = 0;
    int height = 0;
    int stride = 0; // bytes per row of the first plane
    const uint8_t *data = nullptr;
    std::size_t size = 0;
    // The buffer's own time stamp (host-clock seconds), when it carries one.
    std::optional<double> stamp;
    // Host-clock seconds at which the buffer reached us.
    double arrival = 0;
    // The planes after the first when each comes in a block of its own (NV12: UV; I420:
    // U, then V); none when they follow the first in `data`.
    std::array<CameraPlane, 2> planes{};
    int separatePlanes = 0;
};

// Both run on the stream's capture thread.
using CameraPictureHandler = std::function<void(const RawCameraPicture &)>;
// With a sentence for the host when the stream knows why; empty when it only stopped.
using CameraFailureHandler = std::function<void(const QString &reason)>;

// A running camera stream.
class CameraStream {
public:
    virtual ~CameraStream() = default;
    // Stops the stream; no handler runs after it returns. Blocks; not on the main thread.
    virtual void stop() = 0;
};

class CameraSystem {
public:
    virtual ~CameraSystem() = default;
    // The video sources of the system, in the system's order. Blocks briefly.
    virtual std::vector<CameraDeviceInfo> cameras() = 0;
    // Opens the camera in the format at the rate (0: the format's own) and waits until
    // pictures flow. Throws CameraError with the user's sentence on failure. Blocks: call
    // it off the main thread.
    virtual std::unique_ptr<CameraStream> open(const QString &id, const CameraFormat &format,
                                               double rate, CameraPictureHandler picture,
                                               CameraFailureHandler failed) = 0;

    // The process-wide PipeWire cameras.
    static std::shared_ptr<CameraSystem> pipeWire();
};
