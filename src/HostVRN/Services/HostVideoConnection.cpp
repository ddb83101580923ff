#include "Services/HostVideoConnection.h"

#include "Models/MainThreadTimers.h"
#include "Models/ProgramMediaEngine.h"
#include "Platform/Clock/HostClock.h"
#include "Platform/Permissions/PermissionService.h"
#include "Platform/Settings/UserDefaults.h"
#include "ProgramDelay.h"
#include "Services/JpegCodec.h"
#include "Services/NativeProgramAudio.h"
#include "Services/PageOrigin.h"
#include "Services/PageScripts.h"
#include "Services/ProgramVideoRenderer.h"
#include "Services/VideoPageMessages.h"
#include "Services/VirtualCameraOutput.h"
#include "UserFacingError.h"
#include "VRNMediaTimeline.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QUrlQuery>
#include <cmath>
#include <limits>

Q_LOGGING_CATEGORY(videoConnectionLog, "com.varnow.host.VideoConnection", QtWarningMsg)

namespace {

// Two messages whose lateness lies this close agree on the page's clock.
constexpr double agreeingSeconds = 0.02;
// The lowest lateness values kept while looking for two that agree.
constexpr size_t keptLateness = 16;
// A message sent (a picture drawn) further than this after it was read, by the page's
// clock as the messages agree on it, carries a stamp no clock gave.
constexpr double implausibleAheadSeconds = 0.1;
// The program's picture rate: the buffered pictures are looked at this often.
constexpr double playoutPeriodSeconds = 1.0 / 30;

const QString consolePath = QStringLiteral("/hostcenter/app-console.php");
const QString sessionPath = QStringLiteral("/hostcenter/current_session.php");
const QString statusHandler = QStringLiteral("hostVideoStatus");

// A JSON text whose top level may be any value, or undefined when it is not JSON.
QJsonValue parseLine(const QByteArray &line) {
    QJsonParseError error{};
    const QJsonDocument wrapped = QJsonDocument::fromJson("[" + line + "]", &error);
    if (error.error != QJsonParseError::NoError || !wrapped.isArray() ||
        wrapped.array().size() != 1)
        return QJsonValue(QJsonValue::Undefined);
    return wrapped.array().first();
}

} // namespace

HostVideoConnection::HostVideoConnection(HostShow show, QString baseAddress, QString token,
                                         ProgramMediaEngine &program,
                                         VirtualCameraOutput &cameraOutput, QString cameraName,
                                         QString microphoneName, QString speakerName,
                                         std::optional<CameraCaptureSize> captureSize,
                                         Environment environment, QObject *parent)
    : QObject(parent), m_show(std::move(show)), m_program(program), m_cameraOutput(cameraOutput),
      m_environment(std::move(environment)), m_origin(baseAddress),
      m_cameraName(std::move(cameraName)), m_microphoneName(std::move(microphoneName)),
      m_speakerName(std::move(speakerName)), m_captureSize(captureSize),
      m_frames(std::max(1, ProgramDelay::videoCapacityFrames)) {
    if (!m_environment.pageFactory)
        m_environment.pageFactory = &createWebEnginePage;
    if (!m_environment.permissions)
        m_environment.permissions = PermissionService::system();
    if (!m_environment.defaults)
        m_environment.defaults = &UserDefaults::standard();
    if (!m_environment.timers)
        m_environment.timers = &MainThreadTimers::qt();
    if (!m_environment.externalApplication)
        m_environment.externalApplication = ExternalVideoApplication::locate(
            ExternalVideoApplication::installPrefix(), QProcessEnvironment::systemEnvironment());
    m_widescreen = m_environment.defaults->boolean(widescreenKey).value_or(false);

    m_program.setVideoCallOpen(true);
    if (auto *preview = m_program.preview())
        preview->clear();

    m_page = m_environment.pageFactory();
    for (const char *name : {"VideoPresentationBridge", "ConnectVideo", "ParticipantAudioCapture",
                             "HostVideoBridge"}) {
        const QString script = QString::fromLatin1(name);
        if (const auto source = PageScripts::text(script)) {
            if (script == QLatin1String("VideoPresentationBridge"))
                m_page->addDocumentStartScript(script, *source);
            else
                m_page->addUserScript(script, *source);
        }
    }
    // The page's capture is the microphone the host chose, not the default input.
    if (const auto chosen = PageScripts::chosenMicrophone(m_microphoneName))
        m_page->addDocumentStartScript(QStringLiteral("ChosenMicrophone"), *chosen);
    m_page->addMessageHandler(statusHandler);
    m_page->setDelegate(this);

    connect(&m_external, &ExternalVideoApplication::lineReceived, this,
            &HostVideoConnection::receiveExternalLine);
    connect(&m_external, &ExternalVideoApplication::ended, this,
            &HostVideoConnection::externalEnded);

    if (const auto &launch = *m_environment.externalApplication) {
        startExternal(*launch, token);
        return;
    }
    WebRequest request;
    request.url = QUrl(baseAddress + consolePath);
    request.method = "POST";
    request.timeoutSeconds = 60;
    request.headers = {{"Authorization", "Bearer " + token.toUtf8()},
                       {"Content-Type", "application/x-www-form-urlencoded"}};
    request.body = "show_id=" + QByteArray::number(m_show.id) + "&destination=console";
    m_page->load(request);
}

HostVideoConnection::~HostVideoConnection() {
    close();
}

bool HostVideoConnection::permits(const QUrl &url) const {
    return isSameOrigin(url, m_origin);
}

bool HostVideoConnection::isVideoPath(const QString &path) {
    return path == QLatin1String("/hostcenter/video") ||
           path.startsWith(QLatin1String("/hostcenter/video/"));
}

void HostVideoConnection::setError(std::optional<QString> error) {
    if (m_error == error)
        return;
    m_error = std::move(error);
    emit stateChanged();
}

void HostVideoConnection::setLoading(bool loading) {
    if (m_loading == loading)
        return;
    m_loading = loading;
    emit stateChanged();
}

void HostVideoConnection::setPageShown(bool shown) {
    if (m_pageShown == shown)
        return;
    m_pageShown = shown;
    emit stateChanged();
}

void HostVideoConnection::failed(const QString &description) {
    setLoading(false);
    setError(description);
}

// --- the page -------------------------------------------------------------------------

bool HostVideoConnection::allowNavigation(const WebNavigation &navigation) const {
    if (m_closed || !permits(navigation.url))
        return false;
    if (!navigation.mainFrame || navigation.newWindow)
        return !navigation.newWindow;
    const QString path = navigation.url.path();
    return path == consolePath || path == sessionPath || isVideoPath(path);
}

// Only the service's own main-frame navigation away from the video pages fails the call.
void HostVideoConnection::navigationRefused(const WebNavigation &navigation) {
    if (m_closed || !permits(navigation.url) || !navigation.mainFrame || navigation.newWindow)
        return;
    const QString path = navigation.url.path();
    if (path != consolePath && path != sessionPath && !isVideoPath(path))
        failed(
            QStringLiteral("Video navigation was stopped. Close this window and connect again."));
}

bool HostVideoConnection::allowResponse(const QUrl &url, int httpStatus) {
    if (!permits(url))
        return false;
    if (httpStatus >= 200 && httpStatus <= 299)
        return true;
    setPageShown(false); // the refused page is blanked
    const QString kind = m_show.isMeeting() ? QStringLiteral("meeting") : QStringLiteral("show");
    if (httpStatus == 403)
        failed(QStringLiteral("Video is not enabled for this %1, or host access was denied.")
                   .arg(kind));
    else if (httpStatus == 409)
        failed(QStringLiteral("This %1 is no longer in session.").arg(kind));
    else
        failed(QStringLiteral("Video connection returned HTTP %1. Close this window and try "
                              "again.")
                   .arg(httpStatus));
    return false;
}

void HostVideoConnection::loadFinished(const QUrl &) {
    if (m_closed)
        return;
    const QUrl url = m_page->url();
    const QString path = url.path();
    // The video page is taken whenever it loads on the service's origin, also when the
    // service sends the host straight to it.
    if (permits(url) && isVideoPath(path)) {
        m_authenticated = true;
        setPageShown(true);
        updateCompositionFormat();
        connectOnce();
        return;
    }
    // Only the video page itself is ever shown in the window.
    setPageShown(false);
    if (m_authenticated || path != sessionPath)
        return;
    m_authenticated = true;
    QUrl video(m_origin);
    video.setPath(QStringLiteral("/hostcenter/video/"));
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("showid"), QString::number(m_show.id));
    video.setQuery(query);
    m_page->load(WebRequest::get(video));
}

void HostVideoConnection::connectOnce() {
    if (m_attemptedAutoConnect)
        return;
    m_attemptedAutoConnect = true;
    const QJsonObject arguments{
        {QStringLiteral("camera"), m_cameraName},
        {QStringLiteral("microphone"), m_microphoneName},
        {QStringLiteral("speaker"), m_speakerName},
        {QStringLiteral("width"), m_captureSize ? m_captureSize->width : 0},
        {QStringLiteral("height"), m_captureSize ? m_captureSize->height : 0},
    };
    runConnect(m_page->call(
        QStringLiteral("await window.hostVRNConnectVideo({camera, microphone, speaker, width, "
                       "height});"),
        arguments));
}

QCoro::Task<> HostVideoConnection::runConnect(QCoro::Task<QJsonValue> call) {
    QPointer<HostVideoConnection> self(this);
    std::optional<QString> failure;
    try {
        co_await call;
    } catch (const WebPageError &error) {
        failure = error.message();
    }
    if (!self || self->m_closed)
        co_return;
    self->setLoading(false);
    if (failure)
        self->setError(failure);
}

void HostVideoConnection::loadFailed(int, const QString &description) {
    if (!m_closed)
        failed(description);
}

void HostVideoConnection::processTerminated() {
    if (m_closed)
        return;
    if (m_connected) {
        close();
        return;
    }
    failed(QStringLiteral("The video process stopped. Close this window and connect again."));
}

bool HostVideoConnection::allowMediaCapture(const WebMediaRequest &request) {
    // Only the video page of this server (port included) captures; the engine needs the
    // answer at once, so the system's standing answer is taken.
    if (m_closed || !request.mainFrame || !permits(request.origin) || !permits(request.pageUrl) ||
        !isVideoPath(request.pageUrl.path()))
        return false;
    return m_environment.permissions->allowsCapture(request.audio, request.video);
}

void HostVideoConnection::scriptMessage(const QString &, const WebScriptMessage &message) {
    if (m_closed || !message.mainFrame || !permits(message.frameUrl) ||
        !isVideoPath(message.frameUrl.path()))
        return;
    receiveVideoMessage(message.body);
}

// --- messages ---------------------------------------------------------------------------

void HostVideoConnection::receiveVideoMessage(const QJsonValue &body) {
    if (m_closed)
        return;
    using VideoPageMessages::StatusWord;
    if (body.isString()) {
        const auto word = VideoPageMessages::statusWord(body.toString());
        if (!word)
            return;
        switch (*word) {
        case StatusWord::connected:
            if (!m_connected)
                startProgram();
            return;
        case StatusWord::callEnded:
            close();
            return;
        case StatusWord::viewConsole:
            // From a copy: the main window may drop the connection from inside it.
            if (auto viewConsole = onViewConsole; m_connected && viewConsole)
                viewConsole();
            return;
        case StatusWord::presentationEntered:
            if (m_connected) {
                m_presenting = true;
                resizeToFeed();
            }
            return;
        case StatusWord::presentationExited:
            m_presenting = false;
            return;
        }
        return;
    }
    if (!body.isObject() || !m_connected)
        return;
    const QJsonObject object = body.toObject();
    if (object.value(QLatin1String("kind")) == QLatin1String("cameraResolution")) {
        const auto label = VideoPageMessages::cameraResolutionLabel(object);
        if (!label)
            return;
        const std::optional<QString> resolution =
            label->isEmpty() ? std::nullopt : std::optional<QString>(*label);
        if (resolution != m_cameraResolution) {
            m_cameraResolution = resolution;
            emit stateChanged();
        }
        return;
    }
    receiveMedia(object);
}

QCoro::Task<> HostVideoConnection::startProgram() {
    m_connected = true;
    m_loading = false;
    emit stateChanged();
    const quint64 generation = m_mediaGeneration;
    QPointer<HostVideoConnection> self(this);
    try {
        QCoro::Task<std::optional<QString>> starting = startCameraOutput(m_widescreen);
        const std::optional<QString> failure = co_await starting;
        if (!self)
            co_return;
        if (m_mediaGeneration != generation) {
            if (!failure)
                m_cameraOutput.stop(); // the program ended while the camera connected
            co_return;
        }
        if (failure)
            setError(*failure);
        else
            m_videoOutputRunning = true;
        playoutTick(HostClock::now());
    } catch (const VirtualCameraOutput::Superseded &) {
        if (!self || m_mediaGeneration != generation)
            co_return;
    }
    startProgramAudio();
}

QCoro::Task<std::optional<QString>> HostVideoConnection::startCameraOutput(bool widescreen) {
    try {
        QCoro::Task<void> starting = m_cameraOutput.start(widescreen);
        co_await starting;
    } catch (const UserFacingError &failure) {
        co_return failure.message();
    }
    co_return std::nullopt;
}

QCoro::Task<> HostVideoConnection::startProgramAudio() {
    QPointer<HostVideoConnection> self(this);
    const quint64 generation = ++m_mediaGeneration;
    m_program.setMuted(false);
    VRNMediaTimelineMuteLocal(m_program.audio().timeline(), false);
    std::optional<QString> failure;
    try {
        co_await m_program.startAudio(std::nullopt, true);
    } catch (const UserFacingError &error) {
        failure = error.message();
    }
    if (!self || self->m_mediaGeneration != generation || !self->m_connected || self->m_closed)
        co_return;
    if (failure)
        self->setError(failure);
}

// The page's clock against the host's. A message is never read before it was sent, so the
// least lateness (now minus its send time) is the truest offset: a first message held up
// by a busy computer would otherwise hold every later picture and sample back by as much.
// But no stamp is believed alone: the least lateness counts once two messages sent at
// different times agree on it, so a message whose stamps are wrong (far ahead, far behind)
// moves nothing but itself. Until two agree, a message is placed by its own lateness. The
// offset comes down until the page's first media has aired; after that it stays, so
// nothing on air moves.
std::optional<double> HostVideoConnection::placeMedia(const VideoPageMessages::Media &media,
                                                      double now) {
    const double lateness = now - media.sentAt;
    noteLateness(lateness, media.sentAt);
    // Sent (a picture: drawn) after it was read: the stamp cannot be true. (A block of audio
    // may carry a time ahead of its sending: its stamps follow the track's own clock.)
    const bool picture = media.kind == QLatin1String("video");
    const double made = picture ? std::max(media.time, media.sentAt) : media.sentAt;
    if (!(made + m_latenessFloor.value_or(lateness) <= now + implausibleAheadSeconds))
        return std::nullopt;
    if (!m_clockOffsetSettlesAt)
        m_clockOffsetSettlesAt = now + m_program.playbackDelay(now);
    if (!m_clockOffsetSettled && m_latenessFloor &&
        (!m_browserClockOffset || *m_latenessFloor < *m_browserClockOffset)) {
        // The newest picture's place moves with the offset.
        if (m_newestPicture && m_browserClockOffset)
            *m_newestPicture += *m_latenessFloor - *m_browserClockOffset;
        m_browserClockOffset = m_latenessFloor;
    }
    if (!m_clockOffsetSettled && m_browserClockOffset && now >= *m_clockOffsetSettlesAt) {
        m_clockOffsetSettled = true;
        // How late the page's messages still come once the offset stays: seconds here mean
        // the first ones were held back and everything is placed that much late.
        qCInfo(videoConnectionLog,
               "the page's clock offset settled at %.3f s; its media now "
               "comes %.3f s later than the least lateness seen",
               *m_browserClockOffset, lateness - *m_browserClockOffset);
    }
    const double t = media.time + m_browserClockOffset.value_or(lateness);
    return std::isfinite(t) ? std::optional<double>(t) : std::nullopt;
}

// Keeps the lowest lateness values and lowers the floor to the least that two messages sent
// at different times agree on. It never rises: a run of wrong stamps that pushed the
// agreeing ones out of the kept values leaves it where it was.
void HostVideoConnection::noteLateness(double lateness, double sentAt) {
    if (m_leastLateness.size() == keptLateness && lateness >= m_leastLateness.back().lateness)
        return;
    const auto at =
        std::upper_bound(m_leastLateness.begin(), m_leastLateness.end(), lateness,
                         [](double value, const Lateness &kept) { return value < kept.lateness; });
    m_leastLateness.insert(at, Lateness{lateness, sentAt});
    if (m_leastLateness.size() > keptLateness)
        m_leastLateness.pop_back();
    for (size_t i = 0; i + 1 < m_leastLateness.size(); ++i) {
        // The lowest value with another within reach above it, sent at another time.
        for (size_t j = i + 1;
             j < m_leastLateness.size() &&
             m_leastLateness[j].lateness - m_leastLateness[i].lateness <= agreeingSeconds;
             ++j) {
            if (m_leastLateness[j].sentAt == m_leastLateness[i].sentAt)
                continue;
            const double agreed = m_leastLateness[j].lateness;
            if (!m_latenessFloor || agreed < *m_latenessFloor)
                m_latenessFloor = agreed;
            return;
        }
    }
}

void HostVideoConnection::receiveMedia(const QJsonObject &body) {
    auto media = VideoPageMessages::readMedia(body);
    if (!media)
        return;
    const double now = HostClock::now();
    const auto placed = placeMedia(*media, now);
    if (!placed)
        return;
    const double t = *placed;
    if (media->kind == QLatin1String("participantAudio")) {
        const auto participant = VideoPageMessages::readParticipant(body);
        if (!participant || !m_program.audioRunning() || !m_program.videoCallOpen() ||
            !(std::abs(now - t) < VideoPageMessages::maximumParticipantSkewSeconds))
            return;
        if (!m_program.videoParticipants().receive(participant->id, participant->name,
                                                   participant->isLocal, media->payload, t,
                                                   m_program.audio(), media->frame, media->tap))
            m_program.setError(QStringLiteral("A participant audio feed could not be buffered."));
    } else if (media->kind == QLatin1String("hostAudio") || media->kind == QLatin1String("audio")) {
        const bool host = media->kind == QLatin1String("hostAudio");
        // A block older than the delay would land where the program has already played
        // (a busy page's backlog arrives in one burst): it is dropped.
        if (now - t > m_program.playbackDelay(now))
            return;
        // A block of a tap the page replaced goes nowhere; a new tap starts its stream afresh.
        PageStreamFollower &stream = host ? m_hostStream : m_programStream;
        if (m_program.audioRunning() && (host ? m_hostTap : m_programTap).admit(media->tap, stream))
            m_program.audio().write(host ? 0 : 2, media->payload, t, stream, media->frame);
    } else if (media->kind == QLatin1String("video")) {
        playDelayedFrame(body, t, now, std::move(media->payload));
    }
}

void HostVideoConnection::playDelayedFrame(const QJsonObject &body, double t, double now,
                                           QByteArray jpeg) {
    ProgramPreviewLink *preview = m_program.preview();
    const bool previewOn = preview && preview->enabled();
    if (!m_videoOutputRunning && !previewOn)
        return;
    const QSize feed = VideoPageMessages::feedSize(m_widescreen);
    if (VideoPageMessages::integer(body, QLatin1String("width")) != feed.width() ||
        VideoPageMessages::integer(body, QLatin1String("height")) != feed.height())
        return;
    // The picture must be what it says: a small JPEG can declare a huge picture.
    if (JpegCodec::pictureSize(jpeg) != feed)
        return;
    if (m_bufferEpoch != m_program.delayChangedAt()) {
        m_bufferEpoch = m_program.delayChangedAt();
        resetVideoBuffer();
    }
    if (t < m_bufferEpoch)
        return;
    // The page draws its pictures in order: once they are placed by the agreed offset, one
    // placed before the newest carries a wrong stamp (taken, it would empty the buffer of
    // everything after it).
    if (m_browserClockOffset) {
        if (m_newestPicture && t < *m_newestPicture)
            return;
        m_newestPicture = t;
    }
    const auto regions = VideoPageMessages::readRegions(body, feed);
    if (preview)
        preview->receive(jpeg, t, regions.callers, regions.host, regions.participants, m_program,
                         m_videoOutputRunning, HostClock::now());
    if (!m_videoOutputRunning)
        return;
    if (!m_firstBufferedFrame) {
        m_firstBufferedFrame = t;
        m_program.audio().setCountdown(t, m_program.playbackDelay(HostClock::now()));
    }
    m_frames.append(
        ProgramFrame{std::move(jpeg), regions.callers, regions.host, regions.participants}, t);
    // A page that stopped sending, or pictures held up on the way: the picture's age tells.
    const double since = now - m_program.lastVideoFrameAt();
    if (since > 1 && std::isfinite(since))
        qCInfo(videoConnectionLog,
               "a picture came %.3f s after the last one; drawn %.3f s before it was read", since,
               now - t);
    m_program.setLastVideoFrameAt(now);
    publishBufferedFrame(now);
}

// Every frame period while the program runs; a late tick goes on from when it ran instead
// of catching up.
void HostVideoConnection::playoutTick(double deadline) {
    publishBufferedFrame(HostClock::now());
    const double next = deadline + playoutPeriodSeconds;
    const double now = HostClock::now();
    const double due = now >= next ? now : next;
    QPointer<HostVideoConnection> self(this);
    m_playout = m_environment.timers->after(due - now, [self, due] {
        if (self)
            self->playoutTick(due);
    });
}

// On each picture that arrives and on the playout's clock: a busy page that sends nothing
// for a while still has what it sent one delay ago played out in time.
void HostVideoConnection::publishBufferedFrame(double now) {
    if (!m_videoOutputRunning || !m_firstBufferedFrame ||
        m_bufferEpoch != m_program.delayChangedAt())
        return;
    ProgramPreviewLink *preview = m_program.preview();
    const QSize feed = VideoPageMessages::feedSize(m_widescreen);
    const double delay = m_program.playbackDelay(now);
    if (const auto countdown = m_program.resumeCountdown(now)) {
        if (sendToCamera(std::nullopt, now, *countdown, true) && preview)
            preview->showPublishedOutput(QImage(), std::nullopt);
        return;
    }
    if (auto due = m_frames.takeReadyTimed(now, delay)) {
        const double ft = due->time;
        if (m_program.skipsVideoFrame(ft, now))
            return;
        m_hasDelayedFrame = true;
        const QImage image = JpegCodec::decode(due->frame.jpeg, feed);
        if (image.isNull())
            return;
        const QImage rendered = ProgramVideoRenderer::render(
            image, ft, due->frame.callerRegions, due->frame.hostRegions,
            due->frame.participantRegions, m_program);
        const std::optional<QImage> picture =
            rendered.isNull() ? std::nullopt : std::optional<QImage>(rendered);
        if (sendToCamera(picture, ft + delay, std::nullopt, false) && preview)
            preview->showPublishedOutput(rendered, ft);
        return;
    }
    if (!m_hasDelayedFrame)
        sendToCamera(std::nullopt, now,
                     std::max(1, m_program.videoCountdown(*m_firstBufferedFrame, now)), false);
}

bool HostVideoConnection::sendToCamera(const std::optional<QImage> &picture,
                                       double presentationTime, std::optional<int> countdown,
                                       bool resuming) {
    try {
        m_cameraOutput.send(picture, presentationTime, countdown, resuming);
        return true;
    } catch (const UserFacingError &failure) {
        setError(failure.message());
        m_cameraOutput.stop();
        m_videoOutputRunning = false;
        return false;
    }
}

void HostVideoConnection::resetVideoBuffer() {
    m_frames.clear();
    m_firstBufferedFrame.reset();
    m_hasDelayedFrame = false;
    m_program.audio().setCountdown(0, 0);
}

void HostVideoConnection::updateCompositionFormat() {
    if (m_external.running()) {
        m_external.send(m_widescreen ? "format-wide" : "format-standard");
        return;
    }
    m_page->evaluate(QStringLiteral("window.hostVRNWidescreen = %1")
                         .arg(m_widescreen ? QStringLiteral("true") : QStringLiteral("false")));
}

QCoro::Task<> HostVideoConnection::selectFeedFormat(bool widescreen) {
    if (widescreen == m_widescreen)
        co_return;
    if (m_connected) {
        resetVideoBuffer();
        QPointer<HostVideoConnection> self(this);
        try {
            QCoro::Task<std::optional<QString>> starting = startCameraOutput(widescreen);
            const std::optional<QString> first = co_await starting;
            if (!self)
                co_return;
            if (first) {
                QCoro::Task<std::optional<QString>> restoring = startCameraOutput(m_widescreen);
                const std::optional<QString> second = co_await restoring;
                if (!self)
                    co_return;
                m_videoOutputRunning = !second;
                setError(!second ? *first
                                 : *first +
                                       QStringLiteral(" The previous feed could not be "
                                                      "restored. ") +
                                       *second);
                co_return;
            }
            m_videoOutputRunning = true;
            setError(std::nullopt);
        } catch (const VirtualCameraOutput::Superseded &) {
            co_return; // a later start or a stop took the output over
        }
    }
    m_widescreen = widescreen;
    m_environment.defaults->setBoolean(widescreenKey, widescreen);
    emit stateChanged();
    updateCompositionFormat();
    resizeToFeed();
}

// --- window -----------------------------------------------------------------------------

void HostVideoConnection::present() {
    if (m_external.running()) {
        m_external.send("focus");
        return;
    }
    if (m_window) {
        m_window->bringToFront();
        return;
    }
    if (!m_environment.makeWindow)
        return;
    m_window = m_environment.makeWindow(*this);
    resizeToFeed();
    m_window->bringToFront();
}

void HostVideoConnection::resizeToFeed() {
    if (!m_window)
        return;
    const QRect screen = m_window->availableScreenArea();
    if (screen.isEmpty())
        return;
    m_window->setFrame(fittedFrame(VideoPageMessages::feedSize(m_widescreen), m_window->frame(),
                                   m_window->frameChrome() + pickerBarHeight, screen));
}

QRect HostVideoConnection::fittedFrame(QSize feed, const QRect &current, int chrome,
                                       const QRect &screen) {
    const double scale = std::min({1.0, double(screen.width()) / feed.width(),
                                   double(screen.height() - chrome) / feed.height()});
    const int width = int(std::lround(feed.width() * scale));
    const int height = chrome + int(std::lround(feed.height() * scale));
    // Qt's y grows downwards: keeping the top edge means keeping current.top().
    const int x = std::min(std::max(screen.left(), current.center().x() - width / 2),
                           screen.left() + screen.width() - width);
    const int y =
        std::min(std::max(screen.top(), current.top()), screen.top() + screen.height() - height);
    return QRect(x, y, width, height);
}

QSize HostVideoConnection::windowWillResize(QSize proposed) const {
    if (!m_presenting || !m_window)
        return proposed;
    const QSize feed = VideoPageMessages::feedSize(m_widescreen);
    return aspectLockedSize(
        proposed, m_window->frame().size(), m_window->frameChrome() + pickerBarHeight,
        double(feed.width()) / feed.height(), minimumWindowSize, m_window->availableScreenArea());
}

QSize HostVideoConnection::aspectLockedSize(QSize proposed, QSize current, int chrome,
                                            double aspect, QSize minimum, const QRect &screen) {
    const double candidate = std::abs(proposed.width() - current.width()) >=
                                     aspect * std::abs(proposed.height() - current.height())
                                 ? proposed.width()
                                 : (proposed.height() - chrome) * aspect;
    const double lower = std::max(double(minimum.width()), (minimum.height() - chrome) * aspect);
    const double upper =
        screen.isEmpty() ? std::numeric_limits<double>::infinity()
                         : std::min(double(screen.width()), (screen.height() - chrome) * aspect);
    const double width = std::min(upper, std::max(lower, candidate));
    return QSize(int(std::lround(width)), chrome + int(std::lround(width / aspect)));
}

void HostVideoConnection::windowClosedByUser() {
    // The window is in the middle of its own close: it goes once that is over.
    std::shared_ptr<HostVideoWindow> closing(std::move(m_window));
    QMetaObject::invokeMethod(
        this, [closing] {}, Qt::QueuedConnection);
    close();
}

// --- the end ----------------------------------------------------------------------------

void HostVideoConnection::stopProgram() {
    m_presenting = false;
    m_cameraResolution.reset();
    ++m_mediaGeneration;
    m_playout.reset(); // cancels the playout
    if (m_videoOutputRunning) {
        m_cameraOutput.stop();
        m_videoOutputRunning = false;
    }
    resetVideoBuffer();
    m_browserClockOffset.reset();
    m_clockOffsetSettlesAt.reset();
    m_clockOffsetSettled = false;
    m_latenessFloor.reset();
    m_leastLateness.clear();
    m_newestPicture.reset();
    m_hostStream.reset();
    m_programStream.reset();
    m_hostTap.clear();
    m_programTap.clear();
    // Not awaited: the connection may be gone before the audio has stopped.
    QPointer<ProgramMediaEngine> program(&m_program);
    QMetaObject::invokeMethod(
        &m_program,
        [program] {
            if (program)
                program->stopAudio();
        },
        Qt::QueuedConnection);
    emit stateChanged();
}

void HostVideoConnection::close() {
    if (m_closed)
        return;
    m_closed = true;
    m_connected = false;
    m_program.setVideoCallOpen(false);
    if (auto *preview = m_program.preview())
        preview->clear();
    stopProgram();
    m_external.letGo();
    m_page->stop();
    m_page->setDelegate(nullptr);
    m_page->load(WebRequest::get(QUrl(QStringLiteral("about:blank"))));
    m_page->removeMessageHandler(statusHandler);
    if (m_window) {
        std::unique_ptr<HostVideoWindow> window = std::move(m_window);
        window->close();
    }
    emit stateChanged();
}

// --- the external application -------------------------------------------------------------

void HostVideoConnection::startExternal(const ExternalVideoLaunch &launch, const QString &token) {
    const QJsonObject devices{
        {QStringLiteral("camera"), m_cameraName},
        {QStringLiteral("microphone"), m_microphoneName},
        {QStringLiteral("speaker"), m_speakerName},
        {QStringLiteral("width"), m_captureSize ? m_captureSize->width : 0},
        {QStringLiteral("height"), m_captureSize ? m_captureSize->height : 0},
    };
    const QJsonObject start{
        {QStringLiteral("token"), token},
        {QStringLiteral("origin"), m_origin.toString()},
        {QStringLiteral("showID"), QString::number(m_show.id)},
        {QStringLiteral("widescreen"), m_widescreen},
        {QStringLiteral("devices"), devices},
    };
    try {
        m_external.start(launch, QJsonDocument(start).toJson(QJsonDocument::Compact));
    } catch (const UserFacingError &failure) {
        failed(QStringLiteral("Could not launch the Electron video prototype: ") +
               failure.message());
    }
}

void HostVideoConnection::receiveExternalLine(const QByteArray &line) {
    if (m_closed)
        return;
    const QJsonValue value = parseLine(line);
    if (value.isUndefined())
        return;
    const QJsonObject object = value.toObject();
    const QJsonValue kind = object.value(QLatin1String("kind"));
    if (value.isObject() && kind == QLatin1String("prototypeError")) {
        const QJsonValue message = object.value(QLatin1String("message"));
        setError(message.isString() ? std::optional<QString>(message.toString()) : std::nullopt);
        setLoading(false);
        return;
    }
    if (value.isObject() && kind == QLatin1String("feedFormat")) {
        const QJsonValue wide = object.value(QLatin1String("widescreen"));
        if (wide.isBool())
            selectFeedFormat(wide.toBool());
        return;
    }
    receiveVideoMessage(value);
}

void HostVideoConnection::externalEnded() {
    if (m_closed || !m_external.running())
        return;
    if (m_error) {
        m_external.letGo();
        stopProgram();
        return;
    }
    close();
}
