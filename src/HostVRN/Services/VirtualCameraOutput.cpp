/*
 * Feeds composed frames to a virtual camera service through a CameraFeed, and enables that
 * service's systemd user unit. Activation starts in activateBundledCameraOnLaunch or install. It
 * goes through enableAndStart, whose callback ends in requestFinished or requestFailed, and a
 * completed request records its version in the user defaults. start opens a feed, on a pool thread
 * when the feed waits, and a generation counter lets stop or a later start supersede it. send
 * draws each frame straight into a free shared slot and stamps it in nanoseconds. The message,
 * requesting and approval setters emit their change signals only on real changes.
 */
#include "Services/VirtualCameraOutput.h"

#include "AppInfo.h"
#include "Platform/Camera/CameraFeed.h"
#include "Platform/Camera/CameraServiceManager.h"
#include "Platform/Clock/HostClock.h"
#include "Platform/Settings/UserDefaults.h"
#include "Services/CameraError.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QPainter>
#include <QPointer>
#include <QPromise>
#include <QThreadPool>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <qcoro/qcorofuture.h>

#ifndef HOSTVRN_INSTALL_PREFIX
// Used when the build defines no prefix.
#define HOSTVRN_INSTALL_PREFIX "/usr/local"
#endif

namespace {

// About 72 dots per inch, so a point size is the same number of frame pixels.
constexpr int dotsPerMetreAt72Dpi = 2835;

const QString &countdownFamily() {
    // Registered once; falls back to the family name when the bundled face yields none.
    static const QString family = [] {
        const int id = QFontDatabase::addApplicationFont(
            QStringLiteral(":/HostVRN/fonts/LiberationSans-Bold.ttf"));
        const QStringList families = QFontDatabase::applicationFontFamilies(id);
        return families.isEmpty() ? QStringLiteral("Liberation Sans") : families.first();
    }();
    return family;
}

// Runs a call that may wait for the camera service on a pool thread, or in place for a feed
// that answers at once. The feed it uses is held by the caller too, never by the result.
template <typename Call>
QFuture<std::invoke_result_t<Call &>> callFeed(const CameraFeed &feed, Call call) {
    using Result = std::invoke_result_t<Call &>;
    // Shared so the job keeps the promise alive wherever it runs. Run in place, the returned
    // future is already finished.
    auto promise = std::make_shared<QPromise<Result>>();
    QFuture<Result> future = promise->future();
    promise->start();
    auto run = [promise, call = std::move(call)]() mutable {
        promise->addResult(call());
        promise->finish();
    };
    // Only a feed that waits for the service is moved off the calling thread.
    if (feed.waits())
        QThreadPool::globalInstance()->start(std::move(run));
    else
        run();
    return future;
}

// Connects and sets the feed up for one size; the sentence for the host when it fails.
// Blocks while the service answers.
std::optional<QString> openFeed(CameraFeed &feed, QSize size) {
    // Every failure returns a sentence from this lambda, so all of them reach the single
    // disconnect below.
    const std::optional<QString> failure = [&]() -> std::optional<QString> {
        const std::optional<CameraFeed::DeviceInfo> info = feed.connect();
        // A reason given by the feed is preferred to a generic sentence.
        if (!info && !feed.refusal().isEmpty())
            return feed.refusal();
        if (!info || info->deviceIdentifier != VirtualCameraOutput::deviceIdentifier)
            return QStringLiteral("Varnow Camera (Virtual) is not installed or enabled. Stop, "
                                  "install the camera in setup, then restart.");
        if (info->sinkIdentifier != VirtualCameraOutput::sinkIdentifier)
            return QStringLiteral("Varnow Camera (Virtual)'s video input stream is "
                                  "unavailable.");
        // The format index is the size's position in the device's list: with [1024 × 768, 1280 ×
        // 720], 1280 × 720 selects index 1.
        const auto format = std::find(info->formats.begin(), info->formats.end(), size);
        if (format == info->formats.end())
            return QStringLiteral("This format requires the updated Varnow Camera (Virtual) "
                                  "extension.");
        const int32_t index = int32_t(format - info->formats.begin());
        // Sink and source streams both take the same format; the first nonzero status stops the
        // setup.
        for (uint32_t stream : {CameraFeed::sinkStream, CameraFeed::sourceStream}) {
            if (feed.setStreamProperties(stream, index) != 0)
                return QStringLiteral("Could not select the camera format. Close any recorder "
                                      "using the camera and retry.");
        }
        if (feed.attachBuffers(VirtualCameraOutput::slotBytes) != 0) {
            const QString why = feed.refusal();
            return why.isEmpty() ? QStringLiteral("Could not open the virtual camera queue.") : why;
        }
        // -1: only the installed, signed application may feed (or another feeder holds it).
        if (feed.startStream() != 0) {
            const QString why = feed.refusal();
            return why.isEmpty() ? QStringLiteral("Could not start Varnow Camera (Virtual).") : why;
        }
        return std::nullopt;
    }();
    // A failed, half-opened feed is disconnected; a successful one is left connected for the
    // caller.
    if (failure)
        feed.disconnect();
    return failure;
}

} // namespace

ApplicationInstall ApplicationInstall::current() {
    return {QCoreApplication::applicationFilePath(), QStringLiteral(HOSTVRN_INSTALL_PREFIX)};
}

// Canonical paths resolve symlinks. An installed binary that does not exist gives an empty path
// and so false.
bool ApplicationInstall::runningInstalled() const {
    const QString installed =
        QFileInfo(prefix + QStringLiteral("/bin/hostvrn")).canonicalFilePath();
    return !installed.isEmpty() && QFileInfo(executablePath).canonicalFilePath() == installed;
}

QString ApplicationInstall::cameraServicePath() const {
    return prefix + QStringLiteral("/bin/hostvrn-camera");
}

// The service fed here sits beside the running executable, unlike cameraServicePath, which is
// under the prefix.
QString ApplicationInstall::fedServicePath() const {
    return QFileInfo(executablePath).absolutePath() + QStringLiteral("/hostvrn-camera");
}

QString ApplicationInstall::cameraUnitPath() const {
    return prefix + QStringLiteral("/lib/systemd/user/hostvrn-camera.service");
}

VirtualCameraOutput::Environment VirtualCameraOutput::Environment::system() {
    const ApplicationInstall install = ApplicationInstall::current();
    // Each makeFeed call builds a fresh socket feed to that service.
    return {[service = install.fedServicePath()] { return CameraFeed::socket(service); },
            CameraServiceManager::systemd(), install};
}

VirtualCameraOutput::VirtualCameraOutput(UserDefaults &defaults, Environment environment,
                                         QObject *parent)
    : QObject(parent), m_defaults(defaults), m_environment(std::move(environment)) {}

// Disconnects any feed and makes a start still in progress throw Superseded.
VirtualCameraOutput::~VirtualCameraOutput() {
    stop();
}

// --- activation

void VirtualCameraOutput::activateBundledCameraOnLaunch() {
    // Acts only when the flag is set, this is the installed binary, the service ships with it and
    // a version is known.
    if (!AppInfo::flag(QStringLiteral("HostVRNActivateCameraOnLaunch")))
        return;
    if (!m_environment.install.runningInstalled())
        return;
    const QString version = AppInfo::text(QStringLiteral("CFBundleVersion"));
    if (!extensionIncluded() || version.isEmpty())
        return;
    activateWhenNeeded(version);
}

QCoro::Task<void> VirtualCameraOutput::activateWhenNeeded(QString version) {
    // A version never completed, or a different one, installs at once. Otherwise it asks the
    // service, and installs only if the device is not enabled.
    const std::optional<QString> completed = m_defaults.string(completedVersionKey);
    if (!completed || *completed != version) {
        install();
        co_return;
    }
    // Guards against the object being destroyed while the check is awaited.
    QPointer<VirtualCameraOutput> self(this);
    QCoro::Task<bool> checking = isEnabled();
    const bool enabled = co_await checking;
    if (self && !enabled)
        install();
}

void VirtualCameraOutput::install() {
    // One activation request at a time.
    if (m_requesting)
        return;
    if (!extensionIncluded()) {
        setMessage(QStringLiteral(
            "Virtual camera is not included in this build. Camera preview is available; install "
            "a camera-enabled HostVRN build to send video to other apps."));
        return;
    }
    const QString version = AppInfo::text(QStringLiteral("CFBundleVersion"));
    // An empty version is kept as none, so requestFinished records nothing.
    m_requestedVersion = version.isEmpty() ? std::nullopt : std::optional(version);
    setRequesting(true);
    QPointer<VirtualCameraOutput> self(this);
    m_environment.services->enableAndStart(
        m_environment.install.cameraUnitPath(), [self](std::optional<QString> failure) {
            // The callback may come after this object is gone.
            if (!self)
                return;
            if (failure)
                self->requestFailed(*failure);
            else
                self->requestFinished(ActivationResult::completed);
        });
    setMessage(QStringLiteral("Requesting camera extension activation…"));
}

QCoro::Task<bool> VirtualCameraOutput::isEnabled() const {
    std::shared_ptr<CameraFeed> feed = m_environment.makeFeed();
    // The lambda holds the feed so it outlives a pool-thread run; it connects only to read the
    // device identity.
    QFuture<bool> asking = callFeed(*feed, [feed] {
        const std::optional<CameraFeed::DeviceInfo> info = feed->connect();
        feed->disconnect();
        return info && info->deviceIdentifier == deviceIdentifier;
    });
    co_return co_await asking;
}

bool VirtualCameraOutput::extensionIncluded() const {
    // Both the service executable and the unit file must exist under the prefix.
    const QFileInfo service(m_environment.install.cameraServicePath());
    return service.isFile() && service.isExecutable() &&
           QFileInfo(m_environment.install.cameraUnitPath()).isFile();
}

void VirtualCameraOutput::openApprovalSettings() {}

void VirtualCameraOutput::requestNeedsUserApproval() {
    setNeedsUserApproval(true);
    setMessage(QStringLiteral("Enable Varnow Camera (Virtual) for your user with \"systemctl "
                              "--user enable --now hostvrn-camera.service\", then click Done."));
}

void VirtualCameraOutput::requestFinished(ActivationResult result) {
    setRequesting(false);
    setNeedsUserApproval(false);
    // The recorded version makes later launches only check the device, not reinstall.
    if (m_requestedVersion)
        m_defaults.setString(completedVersionKey, *m_requestedVersion);
    setMessage(result == ActivationResult::completed
                   ? QStringLiteral("Camera installed. Restart your broadcaster to discover "
                                    "Varnow Camera (Virtual).")
                   : QStringLiteral("Restart this computer to finish installing Varnow Camera "
                                    "(Virtual)."));
}

void VirtualCameraOutput::requestFailed(const QString &description) {
    setRequesting(false);
    setNeedsUserApproval(false);
    setMessage(QStringLiteral("Camera setup failed: ") + description);
}

// --- output

QCoro::Task<void> VirtualCameraOutput::start(bool widescreen) {
    // stop bumps the generation first, so any earlier start still opening becomes stale; this call
    // reads the new value.
    stop();
    const uint64_t generation = m_generation;
    const QSize size = widescreen ? QSize(1280, 720) : QSize(1024, 768);
    std::shared_ptr<CameraFeed> feed = m_environment.makeFeed();
    QPointer<VirtualCameraOutput> self(this);
    QFuture<std::optional<QString>> opening =
        callFeed(*feed, [feed, size] { return openFeed(*feed, size); });
    const std::optional<QString> failure = co_await opening;
    // The object is gone, or stop or another start ran meanwhile: a feed that opened is closed,
    // and the caller gets Superseded.
    if (!self || m_generation != generation) {
        if (!failure)
            feed->disconnect();
        throw Superseded();
    }
    // On failure openFeed has already disconnected the feed.
    if (failure)
        throw CameraError(*failure);
    m_feed = std::move(feed);
    m_feed->watchReplies();
    m_width = size.width();
    m_height = size.height();
    setMessage(
        QStringLiteral("Camera ready · select Varnow Camera (Virtual) in your broadcaster."));
}

void VirtualCameraOutput::send(const std::optional<QImage> &picture,
                               std::optional<double> presentationTime, std::optional<int> countdown,
                               bool resuming) {
    if (!m_feed)
        return;
    const double now = HostClock::now();
    const std::optional<int> slot = m_feed->freeSlot();
    // freeSlot gives none while both slots are held by the service.
    if (!slot) {
        // Both slots are out: the service's queue is full.
        if (!m_fullQueueSince)
            m_fullQueueSince = now;
        if (now - *m_fullQueueSince > queueFullToleranceSeconds)
            throw CameraError(QStringLiteral("Virtual camera stopped consuming frames. Output "
                                             "stopped; restart video output."));
        return;
    }
    // Any free slot ends the full period.
    m_fullQueueSince.reset();
    // Four bytes per pixel: 1280 wide gives a 5120-byte row.
    const int stride = m_width * 4;
    // The image wraps the slot's memory, so drawing writes the frame straight into the slot.
    QImage target(m_feed->slotData(*slot), m_width, m_height, stride,
                  QImage::Format_ARGB32_Premultiplied);
    drawFrame(target, picture, countdown, resuming);
    // A frame without a time is never republished: stamp it now.
    const double time = presentationTime.value_or(now);
    // Seconds to whole nanoseconds: 12.345 s becomes 12345000000.
    const int64_t ns = std::llround(time * 1e9);
    if (!m_feed->sendFrame(*slot, m_width, m_height, stride, ns)) {
        // The feed may say why: the application's own code changed while it fed.
        const QString why = m_feed->refusal();
        throw CameraError(why.isEmpty() ? QStringLiteral("Could not deliver virtual camera sample.")
                                        : why);
    }
}

void VirtualCameraOutput::stop() {
    // Makes any start still awaiting its feed throw Superseded.
    ++m_generation;
    if (m_feed)
        m_feed->disconnect();
    m_feed.reset();
    m_width = m_height = 0;
    m_fullQueueSince.reset();
}

QString VirtualCameraOutput::countdownText(int seconds, bool resuming) {
    // For 3 seconds, not resuming, this gives "Starting in 3…".
    return (resuming ? QStringLiteral("Resuming in ") : QStringLiteral("Starting in ")) +
           QString::number(seconds) + QChar(0x2026);
}

void VirtualCameraOutput::drawFrame(QImage &target, const std::optional<QImage> &picture,
                                    std::optional<int> countdown, bool resuming) {
    const int w = target.width(), h = target.height();
    // Black first, so blank frames and letterbox bars are black.
    target.fill(Qt::black);
    if (!countdown && (!picture || picture->isNull()))
        return;
    // Same size and format: rows are copied one by one, since the picture's row length may differ
    // from the slot's stride.
    if (!countdown && picture->size() == target.size() &&
        picture->format() == QImage::Format_ARGB32_Premultiplied) {
        // The common case: the picture already has the output's size.
        for (int y = 0; y < h; ++y)
            std::memcpy(target.scanLine(y), picture->constScanLine(y), std::size_t(w) * 4);
        return;
    }
    target.setDotsPerMeterX(dotsPerMetreAt72Dpi);
    target.setDotsPerMeterY(dotsPerMetreAt72Dpi);
    QPainter painter(&target);
    if (!countdown) {
        // Fits the whole picture, keeping its aspect: 640 × 480 into 1280 × 720 scales by 1.5 to
        // 960 × 720, placed at x 160.
        const double scale = std::min(double(w) / picture->width(), double(h) / picture->height());
        const QRectF rect((w - scale * picture->width()) / 2, (h - scale * picture->height()) / 2,
                          scale * picture->width(), scale * picture->height());
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawImage(rect, *picture);
        return;
    }
    // A countdown replaces the picture entirely.
    QFont font(countdownFamily());
    font.setBold(true);
    // At 72 dpi this point size is a share of the frame width in pixels.
    font.setPointSizeF(countdownFontShare * w);
    const QString text = countdownText(*countdown, resuming);
    const QRectF bounds = QFontMetricsF(font, &target).tightBoundingRect(text);
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.setFont(font);
    painter.setPen(Qt::white);
    // drawText takes a baseline origin, so subtracting the tight bounds' centre puts the text's
    // visible centre at the frame centre.
    painter.drawText(QPointF(w / 2.0 - bounds.center().x(), h / 2.0 - bounds.center().y()), text);
}

// Each setter emits its signal only when the value actually changes.
void VirtualCameraOutput::setMessage(const QString &message) {
    if (m_message == message)
        return;
    m_message = message;
    emit messageChanged();
}

void VirtualCameraOutput::setRequesting(bool requesting) {
    if (m_requesting == requesting)
        return;
    m_requesting = requesting;
    emit requestingChanged();
}

void VirtualCameraOutput::setNeedsUserApproval(bool needs) {
    if (m_needsUserApproval == needs)
        return;
    m_needsUserApproval = needs;
    emit needsUserApprovalChanged();
}
