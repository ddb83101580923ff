#pragma once

#include "Platform/SerialWorkQueue.h"
#include "Services/CameraSource.h"
#include "Services/CapturedVideoFrame.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <qcoro/qcorotask.h>
#include <vector>

class CameraStream;
class CameraSystem;
struct CameraFormat;
struct RawCameraPicture;

// The capture of one camera: turns its pictures into timed frames (decoded image, JPEG at
// quality 90, host-clock time) on the capture thread and hands them to the owner's thread
// one at a time, at most 32 a second. Started once and stopped once; the owner makes a
// new one for every start and stops it before releasing it.
//
// Threads: create, start and stop on the owner's thread (the main thread); frames are
// handed to the frame handler on that thread; the failure handler is called on the
// capture thread.
class CameraCapture : public QObject {
    Q_OBJECT
public:
    using FrameHandler = std::function<void(const CapturedVideoFrame &)>;
    using FailureHandler = std::function<void(const QString &)>;

    static constexpr double minimumSpacingSeconds = 1.0 / 32;
    // A buffer's own time counts only this far back from its arrival.
    static constexpr double stampToleranceSeconds = 1.0;

    CameraCapture(std::shared_ptr<CameraSystem> system, FrameHandler frame, FailureHandler failed,
                  QObject *parent = nullptr);
    ~CameraCapture() override;

    // Starts the camera at the size (none: 640 × 480 when offered, else the camera's
    // first format). Throws CameraError.
    QCoro::Task<void> start(QString id, std::optional<CameraCaptureSize> size);
    // Never fails; no frame is converted after it returns.
    QCoro::Task<void> stop();

    // The cameras the host may choose: our own virtual camera is left out.
    static std::vector<CameraSource> sources(CameraSystem &system);
    // The distinct sizes of a camera that can be captured, ascending; empty for an
    // unknown camera.
    static std::vector<CameraCaptureSize> captureSizes(CameraSystem &system, const QString &id);

    // The format and rate a start chooses; exposed for tests. Throws CameraError.
    static std::pair<CameraFormat, double> chooseFormat(const std::vector<CameraFormat> &formats,
                                                        std::optional<CameraCaptureSize> size);

    // The conversion the capture thread runs on each accepted picture; none when the
    // picture cannot be converted or encoded.
    static std::optional<CapturedVideoFrame> convert(const RawCameraPicture &picture, double time);

private:
    void onPicture(const RawCameraPicture &picture);
    void finishDelivery();

    std::shared_ptr<CameraSystem> m_system;
    FrameHandler m_frame;
    FailureHandler m_failed;
    SerialWorkQueue m_queue; // starts and stops the stream off the main thread
    std::shared_ptr<CameraStream> m_stream;

    std::mutex m_lock;
    bool m_delivering = false;
    // Touched on the capture thread only.
    double m_lastFrame = -std::numeric_limits<double>::infinity();
    // The time of the last frame handed on: frame times never go back within a capture.
    double m_lastTime = -std::numeric_limits<double>::infinity();
    // Guards the hand-over to this object's thread against its destruction.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};
