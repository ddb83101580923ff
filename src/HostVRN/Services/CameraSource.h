#pragma once

#include <QString>

// A camera the host may choose: id is the identity persisted as the selected camera.
struct CameraSource {
    QString id;
    QString name;
    bool operator==(const CameraSource &) const = default;
};

// A capture size in pixels.
struct CameraCaptureSize {
    int width = 0;
    int height = 0;
    bool operator==(const CameraCaptureSize &) const = default;
    auto operator<=>(const CameraCaptureSize &) const = default;
};
