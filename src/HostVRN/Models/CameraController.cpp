/*
 * Runs the camera capture and its delayed feed to the virtual camera. start asks for camera
 * permission, stops any earlier capture and starts a new one. Its frames arrive in receive, which
 * shows them in the preview and, while sending, buffers their JPEG data. startOutput opens the
 * virtual camera output and starts playbackTick, a self-rescheduling timer that calls
 * publishBufferedFrame. That sends each buffered frame once the program delay has passed, or a
 * countdown before the first one. A generation counter, raised by every start and stop, lets stale
 * callbacks and resumed coroutines see they are outdated, and QPointer guards detect destruction.
 */
#include "Models/CameraController.h"

#include "Models/ProgramMediaEngine.h"
#include "Platform/Camera/CameraSystem.h"
#include "Platform/Clock/HostClock.h"
#include "Platform/Permissions/PermissionService.h"
#include "Platform/Settings/UserDefaults.h"
#include "ProgramDelay.h"
#include "Services/CameraCapture.h"
#include "Services/CameraError.h"
#include "Services/JpegCodec.h"
#include "Services/NativeProgramAudio.h"
#include "Services/ProgramVideoRenderer.h"

#include <QMetaObject>
#include <QPointer>
#include <QRegularExpression>

namespace {

// A UserFacingError carries a message meant for the user; any other exception falls back to
// what().
QString describe(const std::exception &error) {
    if (const auto *user = dynamic_cast<const UserFacingError *>(&error))
        return user->message();
    return QString::fromUtf8(error.what());
}

// A dictionary of texts, else nothing.
QVariantMap textDictionary(const std::optional<QVariantMap> &stored) {
    if (!stored)
        return {};
    // One value of another type rejects the whole map, so a stored dictionary holding a single
    // number loads as empty.
    for (const QVariant &value : *stored)
        if (value.typeId() != QMetaType::QString)
            return {};
    return *stored;
}

} // namespace

CameraController::Environment CameraController::Environment::system() {
    return {CameraSystem::pipeWire(), PermissionService::system(),
            VirtualCameraOutput::Environment::system()};
}

CameraController::CameraController(ProgramMediaEngine &program, UserDefaults &defaults,
                                   Environment environment, MainThreadTimers &timers,
                                   QObject *parent)
    : QObject(parent), m_program(program), m_defaults(defaults),
      m_environment(std::move(environment)), m_timers(timers),
      m_selectedID(defaults.string(cameraIDKey).value_or(QString())),
      m_savedCaptureSizes(textDictionary(defaults.dictionary(captureSizesKey))),
      m_sendingRequested(defaults.boolean(sendingRequestedKey).value_or(false)),
      m_videoBuffer(ProgramDelay::videoCapacityFrames),
      m_output(std::make_unique<VirtualCameraOutput>(defaults, m_environment.output)) {}

// Released with its studio model; a running capture is not stopped here (the owner stops
// it first), only kept from calling back.
CameraController::~CameraController() = default;

void CameraController::setSelectedID(const QString &id) {
    const bool changed = m_selectedID != id;
    m_selectedID = id;
    m_defaults.setString(cameraIDKey, id);
    if (changed) {
        // The cached size list belonged to the old camera; captureSizeChanged fires because saved
        // sizes are looked up per camera.
        m_sizesOfSelected.reset();
        emit selectedIDChanged();
        emit captureSizeChanged();
    }
}

// --- capture sizes

QString CameraController::sizeText(const CameraCaptureSize &size) {
    // For example, 1280 and 720 give "1280 × 720"; the same text is stored per camera and compared
    // in captureSize.
    return QStringLiteral("%1 \u00d7 %2").arg(size.width).arg(size.height);
}

const std::vector<CameraCaptureSize> &CameraController::availableCaptureSizes() {
    // Cached until a new selection, refresh or presentSelection resets it.
    if (!m_sizesOfSelected)
        m_sizesOfSelected = CameraCapture::captureSizes(*m_environment.cameras, m_selectedID);
    return *m_sizesOfSelected;
}

std::optional<CameraCaptureSize> CameraController::captureSize() {
    // A saved size counts only while the camera still offers it: with "1920 × 1080" saved and
    // sizes up to 1280 × 720 only, the result is none.
    const QVariant saved = m_savedCaptureSizes.value(m_selectedID);
    if (!saved.isValid())
        return std::nullopt;
    const QString text = saved.toString();
    for (const CameraCaptureSize &size : availableCaptureSizes())
        if (sizeText(size) == text)
            return size;
    return std::nullopt;
}

void CameraController::setCaptureSize(std::optional<CameraCaptureSize> size) {
    if (size)
        m_savedCaptureSizes.insert(m_selectedID, sizeText(*size));
    else
        m_savedCaptureSizes.remove(m_selectedID);
    // The whole per-camera dictionary is rewritten, with the selected camera's entry added or
    // removed.
    m_defaults.setDictionary(captureSizesKey, m_savedCaptureSizes);
    emit captureSizeChanged();
}

void CameraController::refresh() {
    const std::vector<CameraSource> found = CameraCapture::sources(*m_environment.cameras);
    m_sources = QList<CameraSource>(found.begin(), found.end());
    m_sizesOfSelected.reset();
    emit sourcesChanged();
    emit captureSizeChanged();
    // The selection stays when its camera is still present; otherwise the first camera found is
    // chosen, or none when the list is empty.
    for (const CameraSource &source : m_sources)
        if (source.id == m_selectedID)
            return;
    setSelectedID(m_sources.isEmpty() ? QString() : m_sources.first().id);
}

CameraController::PresentSelection CameraController::presentSelection() {
    // Asks the system afresh instead of reading m_sources, so a camera unplugged since the last
    // refresh gives the empty result.
    for (const CameraSource &source : CameraCapture::sources(*m_environment.cameras)) {
        if (source.id != m_selectedID)
            continue;
        // The sizes are read again too: the camera may have been replaced since.
        m_sizesOfSelected.reset();
        return {source.name, captureSize()};
    }
    return {};
}

// --- start and stop

QCoro::Task<void> CameraController::start(bool publishOutput) {
    // A call while a start or feed change is in progress is dropped, not queued.
    if (m_busy)
        co_return;
    const QString id = m_selectedID;
    const std::optional<CameraCaptureSize> size = captureSize();
    // When publishing and already sending, the virtual camera output stays open across the
    // capture's restart.
    const bool feedStays = publishOutput && m_sending;
    setBusy(true);
    setError(std::nullopt);
    // Any later start or stop raises the generation, so each check after a co_await tells whether
    // this start is still the current one.
    const quint64 generation = ++m_generation;
    QPointer<CameraController> self(this);

    std::shared_ptr<PermissionService> permissions = m_environment.permissions;
    const bool granted = co_await permissions->request(PermissionService::Device::camera);
    if (!self)
        co_return;
    if (!granted) {
        // A capture still running would show a frozen picture as running: stop it.
        if (m_capture || m_running)
            co_await stop();
        setError(QStringLiteral("Allow camera access for HostVRN in your desktop's privacy "
                                "settings (Camera)."));
        setBusy(false);
        co_return;
    }
    // A stop or another start ran during the permission request; this start gives up.
    if (m_generation != generation) {
        setBusy(false);
        co_return;
    }
    // A copy, so the old capture is the one awaited even if m_capture changes during the wait.
    if (std::shared_ptr<CameraCapture> old = m_capture) {
        co_await old->stop();
        if (!self)
            co_return;
    }
    if (!feedStays)
        endFeed();
    setRunning(false);
    setPreview(QImage(), std::nullopt);
    clearDelayState();

    auto capture = std::make_shared<CameraCapture>(
        m_environment.cameras,
        [self, generation](const CapturedVideoFrame &frame) {
            if (self)
                self->receive(frame, generation);
        },
        [self, generation](const QString &text) {
            // Failures are queued onto the controller's thread, and they reach captureFailed only
            // if the controller still exists by then.
            QMetaObject::invokeMethod(
                self.data(),
                [self, generation, text] {
                    if (self)
                        self->captureFailed(generation, text);
                },
                Qt::QueuedConnection);
        });
    m_capture = capture;
    std::optional<QString> failure;
    try {
        // A named task: GCC 12 destroys the temporaries of a throwing co_await twice.
        QCoro::Task<void> starting = capture->start(id, size);
        co_await starting;
    } catch (const std::exception &error) {
        failure = describe(error);
    }
    if (!self)
        co_return;
    // Success while still current makes the capture running; success after a stop stops the new
    // capture; failure stops it and reports only if no newer start or stop ran.
    if (!failure && m_generation == generation) {
        setRunning(true);
        setActiveID(id);
        setActiveCaptureSize(size);
        // m_sending is checked because feedStays may have kept the output open.
        if (publishOutput && m_sendingRequested && !m_sending)
            co_await startOutput();
    } else if (!failure) {
        co_await capture->stop(); // a stop ran meanwhile
    } else {
        co_await capture->stop();
        if (self && m_generation == generation) {
            m_capture.reset();
            endFeed();
            setError(failure);
        }
    }
    if (self)
        setBusy(false);
}

QCoro::Task<void> CameraController::stop() {
    // Raised first, so frames and starts still in flight count as stale before the capture is
    // awaited.
    ++m_generation;
    // Moved out, so m_capture is already empty while the old capture stops.
    std::shared_ptr<CameraCapture> capture = std::move(m_capture);
    m_program.audio().setCountdown(0, 0);
    endFeed();
    setRunning(false);
    setActiveID(QString());
    setPreview(QImage(), std::nullopt);
    clearDelayState();
    if (capture)
        co_await capture->stop();
}

void CameraController::captureFailed(quint64 generation, QString text) {
    // Failures of a capture already replaced or stopped are dropped.
    if (generation != m_generation)
        return;
    stopThenReport(std::move(text));
}

QCoro::Task<void> CameraController::stopThenReport(QString text) {
    QPointer<CameraController> self(this);
    co_await stop();
    // Set only after the stop, and only when the controller survived it.
    if (self)
        setError(std::move(text));
}

// --- frames

void CameraController::receive(const CapturedVideoFrame &frame, quint64 generation) {
    if (generation != m_generation)
        return;
    const double now = HostClock::now();
    const double t = frame.time;
    setPreview(frame.image, CameraCaptureSize{frame.image.width(), frame.image.height()});
    // While no video call is open, the raw frame also goes to the program preview.
    if (!m_program.videoCallOpen())
        if (ProgramPreviewLink *preview = m_program.preview())
            preview->receive(frame.jpeg, t, {}, {}, {}, m_program, m_sending, now);
    if (!m_sending)
        return;
    // The epoch is the time of the last delay change; a new one discards everything buffered under
    // the old delay.
    if (m_bufferEpoch != m_program.delayChangedAt()) {
        m_bufferEpoch = m_program.delayChangedAt();
        clearDelayState();
    }
    // For example, with a change at 100.0, a frame stamped 99.9 is dropped and one stamped 100.1
    // is kept.
    if (t < m_bufferEpoch)
        return; // captured before the last delay change
    if (!m_firstBufferedFrame) {
        m_firstBufferedFrame = t;
        // The program audio plays the countdown tone until the delayed program reaches t.
        m_program.audio().setCountdown(t, m_program.playbackDelay(now));
    }
    m_videoBuffer.append(frame.jpeg, t);
    m_program.setLastVideoFrameAt(now);
}

// --- the feed

QCoro::Task<void> CameraController::startOutput() {
    // A second call while the output is opening does nothing.
    if (m_outputStarting)
        co_return;
    m_outputStarting = true;
    QPointer<CameraController> self(this);
    std::optional<QString> failure;
    try {
        // A named task: GCC 12 destroys the temporaries of a throwing co_await twice.
        QCoro::Task<void> starting = m_output->start(false);
        co_await starting;
    } catch (const VirtualCameraOutput::Superseded &) {
        // A stop of the feed came first; it left everything as it should be.
        if (self)
            m_outputStarting = false;
        co_return;
    } catch (const std::exception &error) {
        failure = describe(error);
    }
    if (!self)
        co_return;
    m_outputStarting = false;
    if (failure) {
        // Failing to open ends sending, which also cancels playout and the countdown tone.
        setSendingState(false);
        setError(failure);
        co_return;
    }
    // Cleared so that playout starts with frames captured after the output opened.
    clearDelayState();
    setSendingState(true);
    // The first step runs at once, with now as its deadline.
    playbackTick(HostClock::now());
}

// One step now, then the next at deadline + period; a late step restarts the schedule
// from the moment it ran instead of catching up.
void CameraController::playbackTick(double deadline) {
    publishBufferedFrame();
    if (!m_sending)
        return;
    const double next = deadline + playbackPeriodSeconds;
    const double now = HostClock::now();
    // For example, with deadline d and period p, a step run at d + p/4 waits the remaining 3p/4;
    // one run at d + 2p is due at once and becomes the next deadline itself.
    const double due = now >= next ? now : next;
    QPointer<CameraController> self(this);
    // Stored in m_videoPlayback, so resetting it when sending ends cancels the next step.
    m_videoPlayback = m_timers.after(due - now, [self, due] {
        if (self)
            self->playbackTick(due);
    });
}

void CameraController::publishBufferedFrame() {
    // Nothing goes out before sending starts, before receive has taken up a new delay change, or
    // before the first buffered frame.
    if (!m_sending || m_bufferEpoch != m_program.delayChangedAt() || !m_firstBufferedFrame)
        return;
    const double now = HostClock::now();
    const double delay = m_program.playbackDelay(now);
    ProgramPreviewLink *preview = m_program.preview();
    try {
        // During a resume countdown the output gets only the seconds, and the preview's published
        // picture is cleared.
        if (const std::optional<int> seconds = m_program.resumeCountdown(now)) {
            m_output->send(std::nullopt, now, *seconds, true);
            if (preview)
                preview->showPublishedOutput(QImage(), std::nullopt);
            return;
        }
        if (auto ready = m_videoBuffer.takeReadyTimed(now, delay);
            ready && !m_program.skipsVideoFrame(ready->time, now)) {
            const QImage image = JpegCodec::decode(ready->frame);
            // A frame that fails to decode, or one the program skips, is dropped and treated as if
            // none were ready.
            if (!image.isNull()) {
                const QImage rendered =
                    ProgramVideoRenderer::render(image, ready->time, {}, {}, {}, m_program);
                m_output->send(rendered.isNull() ? std::nullopt : std::optional(rendered),
                               ready->time + delay, std::nullopt, false);
                if (preview)
                    preview->showPublishedOutput(rendered, ready->time);
                m_hasDelayedFrame = true;
                return;
            }
        }
        // Until the first delayed frame goes out, the output shows a countdown to when the first
        // buffered frame comes due.
        if (!m_hasDelayedFrame)
            m_output->send(std::nullopt, now, m_program.videoCountdown(*m_firstBufferedFrame, now),
                           false);
    } catch (const std::exception &error) {
        // Any send failure ends the feed, which also stops playout, and reports the error.
        endFeed();
        setError(describe(error));
    }
}

QCoro::Task<void> CameraController::setSending(bool on) {
    // Ignored while busy, and then the request is not recorded either.
    if (m_busy)
        co_return;
    // Recorded even when capture must start first, so resumeRequestedOutput can bring the feed
    // back later.
    setSendingRequested(on);
    setError(std::nullopt);
    if (on) {
        if (!m_running)
            co_await start(true);
        else if (!m_sending)
            co_await startOutput();
        co_return;
    }
    // Turning sending off ends the feed but leaves the capture and its preview running.
    endFeed();
    m_program.audio().setCountdown(0, 0);
    clearDelayState();
}

QCoro::Task<void> CameraController::resumeRequestedOutput() {
    if (!m_sendingRequested || m_sending || m_busy)
        co_return;
    if (m_running) {
        co_await startOutput();
        co_return;
    }
    // Refreshed first so that a selected camera that has gone is replaced; with no camera found,
    // nothing starts.
    refresh();
    if (!m_selectedID.isEmpty())
        co_await start(true);
}

void CameraController::clearDelayState() {
    m_videoBuffer.clear();
    m_hasDelayedFrame = false;
    m_firstBufferedFrame.reset();
}

void CameraController::endFeed() {
    // The output is stopped before the state changes, and the state change cancels the playout
    // timer.
    m_output->stop();
    setSendingState(false);
}

// --- state

void CameraController::setSendingState(bool sending) {
    if (!sending) {
        // Runs whenever sending is false, even when it already was, so a stray scheduled step is
        // always cancelled.
        m_videoPlayback.reset(); // cancels the playout
        // The countdown tone set by the first buffered frame ends with the feed, whatever
        // ended it, or it would replace the program for up to the whole delay.
        if (m_sending)
            m_program.audio().setCountdown(0, 0);
    }
    if (m_sending == sending)
        return;
    m_sending = sending;
    emit sendingChanged();
}

void CameraController::setSendingRequested(bool requested) {
    const bool changed = m_sendingRequested != requested;
    m_sendingRequested = requested;
    m_defaults.setBoolean(sendingRequestedKey, requested);
    if (changed)
        emit sendingRequestedChanged();
}

void CameraController::setRunning(bool running) {
    if (m_running == running)
        return;
    m_running = running;
    emit runningChanged();
}

void CameraController::setActiveID(const QString &id) {
    if (m_activeID == id)
        return;
    m_activeID = id;
    emit activeIDChanged();
}

void CameraController::setBusy(bool busy) {
    if (m_busy == busy)
        return;
    m_busy = busy;
    emit busyChanged();
}

void CameraController::setError(std::optional<QString> error) {
    if (m_error == error)
        return;
    m_error = std::move(error);
    emit errorChanged();
}

void CameraController::setPreview(QImage preview, std::optional<CameraCaptureSize> size) {
    if (m_previewSize != size) {
        m_previewSize = size;
        // The size signal fires only when the dimensions change; previewChanged fires for every
        // frame, since each is a new picture.
        emit previewSizeChanged();
    }
    m_preview = std::move(preview);
    emit previewChanged();
}

void CameraController::setActiveCaptureSize(std::optional<CameraCaptureSize> size) {
    if (m_activeCaptureSize == size)
        return;
    m_activeCaptureSize = size;
    emit activeCaptureSizeChanged();
}
