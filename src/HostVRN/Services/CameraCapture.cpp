#include "Services/CameraCapture.h"

#include "Platform/Camera/CameraSystem.h"
#include "Services/CameraError.h"
#include "Services/JpegCodec.h"

#include <QCoroFuture>
#include <QMetaObject>
#include <QSet>
#include <algorithm>
#include <cmath>
#include <libyuv.h>

namespace {

const QString ownCameraNode = QStringLiteral("com.varnow.host.camera");
const QString ownCameraDeviceIdentifier = QStringLiteral("4B7C4058-A637-45B1-B931-B69085379A11");
const QString ownCameraNames[] = {QStringLiteral("Varnow Camera"),
                                  QStringLiteral("Varnow Camera (Virtual)")};

constexpr double targetRate = 30;
constexpr int jpegQuality = 90;
constexpr CameraCaptureSize defaultSize{640, 480};

bool convertible(const CameraFormat &format) {
    return format.pixelFormat != CameraPixelFormat::other && format.width > 0 && format.height > 0;
}

std::optional<CameraDeviceInfo> findCamera(CameraSystem &system, const QString &id) {
    for (CameraDeviceInfo &camera : system.cameras())
        if (camera.id == id)
            return std::move(camera);
    return std::nullopt;
}

// The colour planes of an NV12 picture (UV, and nothing) or an I420 one (U, then V).
struct Chroma {
    CameraPlane first;
    CameraPlane second;
};

// Whether `size` bytes hold `rows` rows `stride` apart whose last row is read `lastRowBytes`
// far, every row holding `rowBytes`. In 64 bits: no stride or size can wrap it.
bool fits(std::size_t size, int64_t stride, int64_t rowBytes, int64_t lastRowBytes, int64_t rows) {
    return rows > 0 && stride >= rowBytes &&
           uint64_t(size) >= uint64_t(stride) * uint64_t(rows - 1) + uint64_t(lastRowBytes);
}

bool holds(const CameraPlane &plane, int64_t rowBytes, int64_t rows) {
    return plane.data && fits(plane.size, plane.stride, rowBytes, rowBytes, rows);
}

// From the planes' own blocks when the camera sends them apart, else from behind the luma
// plane in the first block; none when a plane is missing or short.
std::optional<Chroma> chromaPlanes(const RawCameraPicture &p) {
    const bool nv12 = p.pixelFormat == CameraPixelFormat::nv12;
    const int64_t cw = (int64_t(p.width) + 1) / 2, ch = (int64_t(p.height) + 1) / 2;
    const int64_t rowBytes = nv12 ? 2 * cw : cw;
    const int needed = nv12 ? 1 : 2;
    Chroma chroma;
    if (p.separatePlanes > 0) {
        if (p.separatePlanes < needed)
            return std::nullopt;
        chroma = {p.planes[0], nv12 ? CameraPlane{} : p.planes[1]};
    } else {
        if (p.stride <= 0)
            return std::nullopt;
        const uint64_t ySize = uint64_t(p.stride) * uint64_t(p.height);
        const int64_t cStride = nv12 ? int64_t(p.stride) : (int64_t(p.stride) + 1) / 2;
        const uint64_t planeSize = uint64_t(cStride) * uint64_t(ch);
        if (p.size < ySize)
            return std::nullopt;
        chroma.first = {p.data + ySize, p.size - ySize, int(cStride)};
        if (!nv12 && chroma.first.size >= planeSize)
            chroma.second = {p.data + ySize + planeSize, chroma.first.size - planeSize,
                             int(cStride)};
    }
    if (!holds(chroma.first, rowBytes, ch) || (!nv12 && !holds(chroma.second, rowBytes, ch)))
        return std::nullopt;
    return chroma;
}

// Pictures become ARGB32 premultiplied images (BGRA in memory); camera pictures are opaque.
QImage toImage(const RawCameraPicture &p) {
    const int w = p.width, h = p.height;
    if (w <= 0 || h <= 0 || !p.data)
        return {};
    // Rows of `rowBytes`; the conversion reads `lastRowBytes` of the last one.
    const auto bytesNeeded = [&](int64_t rowBytes, int64_t lastRowBytes = 0) {
        return fits(p.size, p.stride, rowBytes, std::max(rowBytes, lastRowBytes), h);
    };
    QImage image(w, h, QImage::Format_ARGB32_Premultiplied);
    if (image.isNull())
        return {};
    uint8_t *out = image.bits();
    const int outStride = int(image.bytesPerLine());
    int result = -1;
    bool unusedAlpha = false; // the fourth byte is padding: make the picture opaque
    switch (p.pixelFormat) {
    case CameraPixelFormat::yuyv:
        // Read in whole macropixels (two pixels, four bytes), also for an odd width.
        if (bytesNeeded(int64_t(w) * 2, (int64_t(w) + 1) / 2 * 4))
            result = libyuv::YUY2ToARGB(p.data, p.stride, out, outStride, w, h);
        break;
    case CameraPixelFormat::bgrx:
        if (bytesNeeded(int64_t(w) * 4)) {
            result = libyuv::ARGBCopy(p.data, p.stride, out, outStride, w, h);
            unusedAlpha = true;
        }
        break;
    case CameraPixelFormat::rgbx:
        if (bytesNeeded(int64_t(w) * 4)) {
            result = libyuv::ABGRToARGB(p.data, p.stride, out, outStride, w, h);
            unusedAlpha = true;
        }
        break;
    case CameraPixelFormat::i420:
    case CameraPixelFormat::nv12: {
        const std::optional<Chroma> chroma = chromaPlanes(p);
        if (!bytesNeeded(w) || !chroma)
            break;
        result = p.pixelFormat == CameraPixelFormat::nv12
                     ? libyuv::NV12ToARGB(p.data, p.stride, chroma->first.data,
                                          chroma->first.stride, out, outStride, w, h)
                     : libyuv::I420ToARGB(p.data, p.stride, chroma->first.data,
                                          chroma->first.stride, chroma->second.data,
                                          chroma->second.stride, out, outStride, w, h);
        break;
    }
    case CameraPixelFormat::mjpeg: {
        return JpegCodec::decode(
            QByteArrayView(reinterpret_cast<const char *>(p.data), qsizetype(p.size)), QSize(w, h));
    }
    case CameraPixelFormat::other:
        break;
    }
    if (result != 0)
        return {};
    if (unusedAlpha)
        for (int y = 0; y < h; ++y) {
            auto *row = reinterpret_cast<uint32_t *>(out + std::ptrdiff_t(y) * outStride);
            for (int x = 0; x < w; ++x)
                row[x] |= 0xff000000u;
        }
    return image;
}

} // namespace

CameraCapture::CameraCapture(std::shared_ptr<CameraSystem> system, FrameHandler frame,
                             FailureHandler failed, QObject *parent)
    : QObject(parent), m_system(std::move(system)), m_frame(std::move(frame)),
      m_failed(std::move(failed)) {}

CameraCapture::~CameraCapture() {
    *m_alive = false;
    // The owner stops first; this only keeps a forgotten stream from calling into us.
    if (m_stream)
        m_stream->stop();
}

std::pair<CameraFormat, double>
CameraCapture::chooseFormat(const std::vector<CameraFormat> &formats,
                            std::optional<CameraCaptureSize> size) {
    std::vector<CameraFormat> usable;
    std::copy_if(formats.begin(), formats.end(), std::back_inserter(usable), convertible);
    if (usable.empty())
        throw CameraError(QStringLiteral("This camera cannot be captured."));
    const CameraCaptureSize wanted = size.value_or(defaultSize);
    std::vector<CameraFormat> matching;
    std::copy_if(usable.begin(), usable.end(), std::back_inserter(matching),
                 [&](const CameraFormat &f) {
                     return f.width == wanted.width && f.height == wanted.height;
                 });
    if (matching.empty()) {
        if (size)
            throw CameraError(QStringLiteral("The selected capture size is unavailable."));
        // Without 640 × 480 the camera runs at its own first format.
        matching.push_back(usable.front());
    }
    const auto at30 = std::find_if(matching.begin(), matching.end(),
                                   [](const CameraFormat &f) { return f.covers(targetRate); });
    const CameraFormat chosen = at30 != matching.end() ? *at30 : matching.front();
    return {chosen, chosen.covers(targetRate) ? targetRate : 0.0};
}

QCoro::Task<void> CameraCapture::start(QString id, std::optional<CameraCaptureSize> size) {
    std::shared_ptr<CameraSystem> system = m_system;
    QPointer<CameraCapture> self(this);
    auto picture = [this](const RawCameraPicture &p) { onPicture(p); };
    auto failed = [this](const QString &reason) {
        m_failed(reason.isEmpty()
                     ? QStringLiteral(
                           "Camera capture stopped. Check the camera and start preview again.")
                     : reason);
    };
    // The failure comes back as a value, not as an exception through the future.
    struct Opening {
        std::shared_ptr<CameraStream> stream;
        QString failure;
    };
    // The outcome travels beside the future, not in it: a future keeps its result until its
    // last watcher goes, which would keep the stream (and its camera system) referenced.
    auto outcome = std::make_shared<Opening>();
    QFuture<bool> opening = m_queue.run([system, id, size, picture, failed, outcome]() -> bool {
        *outcome = [&]() -> Opening {
            try {
                std::optional<CameraDeviceInfo> camera = findCamera(*system, id);
                if (!camera)
                    return {nullptr, QStringLiteral("The selected camera is unavailable.")};
                const auto [format, rate] = chooseFormat(camera->formats, size);
                std::shared_ptr<CameraStream> opened =
                    system->open(camera->id, format, rate, picture, failed);
                if (!opened)
                    return {nullptr, QStringLiteral("The camera did not start.")};
                return {std::move(opened), {}};
            } catch (const UserFacingError &error) {
                return {nullptr, error.message()};
            } catch (const std::exception &error) {
                return {nullptr, QString::fromUtf8(error.what())};
            }
        }();
        return true;
    });
    co_await opening;
    Opening opened = std::move(*outcome);
    outcome.reset();
    if (!opened.stream)
        throw CameraError(opened.failure);
    std::shared_ptr<CameraStream> stream = std::move(opened.stream);
    if (!self) {
        // Released while starting: nothing may call into it any more.
        stream->stop();
        co_return;
    }
    m_stream = std::move(stream);
}

QCoro::Task<void> CameraCapture::stop() {
    std::shared_ptr<CameraStream> stream = std::move(m_stream);
    if (!stream)
        co_return;
    QFuture<void> stopping = m_queue.run([stream] { stream->stop(); });
    co_await stopping;
}

void CameraCapture::onPicture(const RawCameraPicture &picture) {
    const double now = picture.arrival;
    if (now - m_lastFrame < minimumSpacingSeconds)
        return;
    {
        std::lock_guard lock(m_lock);
        if (m_delivering)
            return;
        m_delivering = true;
    }
    // From here the picture counts for the spacing, even when it is dropped below.
    m_lastFrame = now;
    double time = now;
    if (picture.stamp && std::isfinite(*picture.stamp) && *picture.stamp <= now &&
        *picture.stamp >= now - stampToleranceSeconds)
        time = *picture.stamp;
    // After a stall a frame stamped with its arrival may be followed by one with an older
    // stamp of its own: a time going back would empty the whole video delay downstream.
    time = std::max(time, m_lastTime);
    std::optional<CapturedVideoFrame> frame =
        std::isfinite(time) ? convert(picture, time) : std::nullopt;
    if (!frame) {
        finishDelivery();
        return;
    }
    m_lastTime = time;
    std::shared_ptr<bool> alive = m_alive;
    QMetaObject::invokeMethod(
        this,
        [this, alive, frame = std::move(*frame)] {
            if (!*alive)
                return;
            m_frame(frame);
            finishDelivery();
        },
        Qt::QueuedConnection);
}

void CameraCapture::finishDelivery() {
    std::lock_guard lock(m_lock);
    m_delivering = false;
}

std::optional<CapturedVideoFrame> CameraCapture::convert(const RawCameraPicture &picture,
                                                         double time) {
    QImage image = toImage(picture);
    if (image.isNull())
        return std::nullopt;
    QByteArray jpeg = JpegCodec::encode(image, jpegQuality);
    if (jpeg.isEmpty())
        return std::nullopt;
    return CapturedVideoFrame{std::move(image), std::move(jpeg), time};
}

std::vector<CameraSource> CameraCapture::sources(CameraSystem &system) {
    std::vector<CameraSource> result;
    for (const CameraDeviceInfo &camera : system.cameras()) {
        if (camera.id == ownCameraNode || camera.deviceIdentifier == ownCameraDeviceIdentifier ||
            std::find(std::begin(ownCameraNames), std::end(ownCameraNames), camera.name) !=
                std::end(ownCameraNames))
            continue;
        result.push_back({camera.id, camera.name});
    }
    return result;
}

std::vector<CameraCaptureSize> CameraCapture::captureSizes(CameraSystem &system,
                                                           const QString &id) {
    std::optional<CameraDeviceInfo> camera = findCamera(system, id);
    if (!camera)
        return {};
    std::vector<CameraCaptureSize> sizes;
    for (const CameraFormat &format : camera->formats)
        if (convertible(format))
            sizes.push_back({format.width, format.height});
    std::sort(sizes.begin(), sizes.end());
    sizes.erase(std::unique(sizes.begin(), sizes.end()), sizes.end());
    return sizes;
}
