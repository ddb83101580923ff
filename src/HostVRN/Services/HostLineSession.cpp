/*
 * Drives one host line, or the local audio setup when no show is given, through a web page. The
 * session loads the page with its bridge scripts and learns the page's state only from the
 * messages the page posts, which set phase, devices, levels and errors. perform runs one command
 * at a time: runCommand calls the page with a timeout and wraps the call with starting and
 * stopping computer-audio capture and program audio. A shared alive flag and the m_closing counter
 * let each coroutine notice after an await that the session was destroyed or shut down. Follow-up
 * work, volume sends and alert reports each run through their own serial loop.
 */
#include "Services/HostLineSession.h"

#include "Graphemes.h"
#include "Models/AudioSetupPreferences.h"
#include "Models/MainThreadTimers.h"
#include "Models/ProgramMediaEngine.h"
#include "Platform/Audio/AudioSamplePlayer.h"
#include "Platform/Clock/HostClock.h"
#include "Platform/Permissions/PermissionService.h"
#include "Platform/Web/PendingCall.h"
#include "Services/CameraError.h"
#include "Services/NativeProgramAudio.h"
#include "Services/PageScripts.h"
#include "Services/ServiceOrigin.h"
#include "Services/SystemAudioCapture.h"

#include <QFile>
#include <QPointer>
#include <QStringDecoder>
#include <cmath>

namespace {

// The page's list without the application's own devices: the page's browser lists "Varnow
// Audio Mix" among the microphones, as every other application does.
QList<HostAudioDevice> hostDevices(QList<HostAudioDevice> devices) {
    // Drops each device that OwnAudioDevices::contains matches by its id and name.
    devices.removeIf([](const HostAudioDevice &device) {
        return OwnAudioDevices::contains(device.id, device.name);
    });
    return devices;
}

const QString microphoneDenied =
    QStringLiteral("Microphone access is disabled. Allow Varnow Host to use the microphone in "
                   "your system's privacy settings, then try again.");
const QString navigationStopped =
    QStringLiteral("Navigation was stopped. Close and reopen the host line to start over.");
const QString processStopped =
    QStringLiteral("The audio process stopped. Close and reopen the host line to reconnect.");
const QString pageSilent =
    QStringLiteral("The audio page did not answer. Close and reopen the host line.");
const QString restoreBody =
    QStringLiteral("await window.hostNative.command('volume', volume); "
                   "return await window.hostNative.command('program', enabled);");
const QString commandBody =
    QStringLiteral("return await window.hostNative.command(action, value);");
// A programPCM message whose base64 text is longer than this is ignored.
constexpr qsizetype maxPcmCharacters = 32768;
// The load error code treated as a cancelled load, for which loadFailed shows nothing.
constexpr int cancelledLoadCode = -999;

double clamped(double value) {
    // The negated test sends NaN to 0 along with negatives; anything above 1 becomes 1.
    if (!(value >= 0))
        return 0;
    return std::min(value, 1.0);
}

// The phases in which a call is up or coming up. Leaving them clears the connect request, and
// applySnapshot then queues a stop of capture and program audio.
bool isLivePhase(const QString &phase) {
    return phase == QLatin1String("connecting") || phase == QLatin1String("connected") ||
           phase == QLatin1String("reconnecting");
}

QString describe(const std::exception &error) {
    // UserFacingError carries a message meant for the host; any other exception falls back to
    // what().
    if (const auto *userFacing = dynamic_cast<const UserFacingError *>(&error))
        return userFacing->message();
    return QString::fromUtf8(error.what());
}

std::optional<QString> readScript(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    // A file that is not valid UTF-8 counts as unreadable, so no garbled script is injected.
    QStringDecoder decoder(QStringDecoder::Utf8);
    QString text = decoder(file.readAll());
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

QString statusText(const QString &phase, bool local, bool playingRecordedSample) {
    if (!local) {
        static const QHash<QString, QString> texts{
            {"loading", QStringLiteral("Loading host line…")},
            {"idle", QStringLiteral("Not connected")},
            {"preparing", QStringLiteral("Setting up microphone…")},
            {"ready", QStringLiteral("Ready to connect")},
            {"connecting", QStringLiteral("Connecting…")},
            {"connected", QStringLiteral("Connected")},
            {"reconnecting", QStringLiteral("Reconnecting…")},
            {"disconnecting", QStringLiteral("Disconnecting…")},
            {"disconnected", QStringLiteral("Disconnected")},
            {"failed", QStringLiteral("Unable to connect")},
        };
        // An unknown phase reads as not connected.
        return texts.value(phase, QStringLiteral("Not connected"));
    }
    if (playingRecordedSample)
        return QStringLiteral("Playing your microphone sample…");
    // A phase such as "sampleCountdown3" shows its last character as the count: "Starting in 3…".
    if (phase.startsWith(QLatin1String("sampleCountdown")))
        return QStringLiteral("Starting in ") + phase.right(1) + QStringLiteral("…");
    static const QHash<QString, QString> texts{
        {"loading", QStringLiteral("Loading local audio…")},
        {"idle", QStringLiteral("Local audio stopped")},
        {"preparing", QStringLiteral("Starting local audio…")},
        {"ready", QStringLiteral("Local audio running")},
        {"recordingSample", QStringLiteral("Recording… Speak now.")},
        {"playingSample", QStringLiteral("Playing your microphone sample…")},
        {"failed", QStringLiteral("Local audio unavailable")},
    };
    return texts.value(phase, QStringLiteral("Local audio stopped"));
}

// The saved devices as the page commands that select them: by name where a name is saved.
QList<std::pair<QString, QString>> restoreChoices(const AudioSetupPreferences &saved) {
    // When neither a name nor an id is saved, the pair's value is empty and commandSteps skips it.
    return {
        !saved.inputName().isEmpty() ? std::pair{QStringLiteral("inputByName"), saved.inputName()}
                                     : std::pair{QStringLiteral("input"), saved.inputID()},
        !saved.outputName().isEmpty()
            ? std::pair{QStringLiteral("outputByName"), saved.outputName()}
            : std::pair{QStringLiteral("output"), saved.outputID()},
    };
}

// Closures are made outside the coroutines: GCC 12 mishandles closures that copy a frame
// local inside a coroutine.
std::unique_ptr<TimerHandle> failAfter(MainThreadTimers &timers, double seconds,
                                       PendingCall outcome, QString message) {
    return timers.after(seconds, [outcome, message]() mutable { outcome.fail(message); });
}

std::unique_ptr<TimerHandle> resolveAfter(MainThreadTimers &timers, double seconds,
                                          PendingCall outcome) {
    return timers.after(seconds, [outcome]() mutable { outcome.resolve(QJsonValue()); });
}

// A host line's writer drops every block; only the local setup writes computer audio into the
// timeline, on bus 1.
SystemAudioCapture::ReceivePCM timelineWriter(NativeProgramAudio *audio, bool local) {
    // The capture thread writes straight into the lock-free timeline.
    return [audio, local](const QByteArray &samples, double time) {
        if (local)
            audio->write(1, samples, time);
    };
}

// Settles outcome with the page's answer, or with the failure's message. callPage starts it
// without awaiting it, so it runs alongside the timeout.
QCoro::Task<void> forwardTo(QCoro::Task<QJsonValue> call, PendingCall outcome) {
    try {
        outcome.resolve(co_await std::move(call));
    } catch (const std::exception &error) {
        outcome.fail(describe(error));
    }
}

// Awaits the call and swallows any exception, for calls whose failure nobody needs to see.
QCoro::Task<void> ignoreFailure(QCoro::Task<QJsonValue> call) {
    try {
        co_await std::move(call);
    } catch (const std::exception &) {
    }
}

} // namespace

HostLineSession::HostLineSession(BackendClient::Server server, std::optional<qint64> showID,
                                 std::optional<QString> token, AudioSetupPreferences &preferences,
                                 ProgramMediaEngine &program, Services services, QObject *parent)
    : QObject(parent), m_program(program), m_preferences(preferences), m_server(server),
      m_isLocal(!showID.has_value()), m_services(std::move(services)) {
    // Each service left empty falls back to the real one. Without an audio system there is no
    // sample-player factory, so playing a sample fails.
    if (!m_services.pages)
        m_services.pages = createWebEnginePage;
    if (!m_services.permissions)
        m_services.permissions = PermissionService::system();
    if (!m_services.timers)
        m_services.timers = &MainThreadTimers::qt();
    if (!m_services.samplePlayers && m_services.audioSystem)
        m_services.samplePlayers = AudioSamplePlayer::factory(m_services.audioSystem);
    m_systemCapture = std::make_unique<SystemAudioCapture>(m_services.audioSystem);
    // The page gets its scripts, its handler and this delegate before it loads, so its first
    // messages reach the session.
    m_page = m_services.pages();
    injectScripts();
    m_page->addMessageHandler(messageHandlerName);
    m_page->setDelegate(this);
    loadPage(showID, token);
}

HostLineSession::~HostLineSession() {
    *m_alive = false;
    m_page->setDelegate(nullptr);
    m_page->removeMessageHandler(messageHandlerName);
}

void HostLineSession::injectScripts() {
    // Only the last script differs: LocalAudioBridge for the local setup, HostLineBridge for a
    // host line.
    const QStringList names{QStringLiteral("PageAudioTap"), QStringLiteral("HostProgramOutput"),
                            QStringLiteral("SystemAudioSend"),
                            m_isLocal ? QStringLiteral("LocalAudioBridge")
                                      : QStringLiteral("HostLineBridge")};
    for (const QString &name : names) {
        // A missing script is skipped: the page then lacks what it provides.
        if (auto source = readScript(m_services.scriptFolder + '/' + name + QStringLiteral(".js")))
            m_page->addUserScript(name, *source);
    }
    // The page's capture is the microphone the host chose, not the default input.
    if (auto chosen = PageScripts::chosenMicrophone(m_preferences.inputName()))
        m_page->addDocumentStartScript(QStringLiteral("ChosenMicrophone"), *chosen);
}

void HostLineSession::loadPage(const std::optional<qint64> &showID,
                               const std::optional<QString> &token) {
    // The local setup loads only when a local page is configured; otherwise nothing is loaded at
    // all.
    if (m_isLocal) {
        if (!m_services.localPage.isEmpty())
            m_page->load(WebRequest::get(m_services.localPage));
        return;
    }
    WebRequest request;
    // A host line posts the show to the service's entry point, with the token as a bearer token
    // (empty when there is none). Example: show 42 gives the body "show_id=42".
    request.url = QUrl(BackendClient::rawValue(m_server) + entryPointPath);
    request.method = "POST";
    request.headers = {{"Authorization", "Bearer " + token.value_or(QString()).toUtf8()},
                       {"Content-Type", "application/x-www-form-urlencoded"}};
    request.body = "show_id=" + QByteArray::number(*showID);
    request.timeoutSeconds = pageAnswerSeconds;
    request.keepsMethod = true; // the entry point is POST only
    m_page->load(request);
}

// Derived state.

QString HostLineSession::status() const {
    return statusText(m_phase, m_isLocal, m_playingRecordedSample);
}

bool HostLineSession::connected() const {
    // Reconnecting still counts as connected, so program audio keeps flowing through a reconnect.
    return m_phase == QLatin1String("connected") || m_phase == QLatin1String("reconnecting");
}

bool HostLineSession::onAir() const {
    // On air from the moment a connect is asked for, before the page reports connecting; the local
    // setup is never on air.
    return !m_isLocal && (m_connectRequested || isLivePhase(m_phase));
}

bool HostLineSession::canSelectDevices() const {
    if (m_isPerformingCommand)
        return false;
    if (m_phase == QLatin1String("ready") || m_phase == QLatin1String("connected"))
        return true;
    // The local setup may also choose devices while idle, once the page has listed inputs.
    return m_isLocal && m_phase == QLatin1String("idle") && !m_inputs.isEmpty();
}

bool HostLineSession::canPrepare() const {
    return !m_isPerformingCommand &&
           (m_phase == QLatin1String("idle") || m_phase == QLatin1String("disconnected") ||
            m_phase == QLatin1String("failed"));
}

// Setters: observers hear only of real changes.

template <typename T>
void HostLineSession::assign(T &field, const T &value, void (HostLineSession::*changed)()) {
    // Equal values emit nothing, so repeated page reports do not flood observers.
    if (field == value)
        return;
    field = value;
    emit(this->*changed)();
}

void HostLineSession::setPhase(const QString &phase) {
    // Status and on-air are derived values, so they are sampled before the change and compared
    // after it.
    const QString before = status();
    const bool wasLive = isLivePhase(m_phase);
    const bool wasOnAir = onAir();
    assign(m_phase, phase, &HostLineSession::phaseChanged);
    // Down again once it was up; a report before the page took the connect changes nothing.
    if (wasLive && !isLivePhase(phase))
        m_connectRequested = false;
    if (onAir() != wasOnAir)
        emit onAirChanged();
    // On each phase report, a host line tells the program engine whether a call is live, even when
    // the phase is unchanged.
    if (!m_isLocal)
        m_program.setHostCallActive(isLivePhase(phase));
    if (status() != before)
        emit statusChanged();
}

void HostLineSession::setError(std::optional<QString> error) {
    assign(m_error, error, &HostLineSession::errorChanged);
}

void HostLineSession::setPerformingCommand(bool performing) {
    assign(m_isPerformingCommand, performing, &HostLineSession::isPerformingCommandChanged);
}

void HostLineSession::setConnectRequested(bool requested) {
    const bool wasOnAir = onAir();
    m_connectRequested = requested;
    if (onAir() != wasOnAir)
        emit onAirChanged();
}

void HostLineSession::setInputLevel(double level) {
    assign(m_inputLevel, level, &HostLineSession::inputLevelChanged);
}

void HostLineSession::setOutputLevel(double level) {
    assign(m_outputLevel, level, &HostLineSession::outputLevelChanged);
}

void HostLineSession::setVolume(double volume) {
    assign(m_volume, volume, &HostLineSession::volumeChanged);
}

// Page calls.

QCoro::Task<QJsonValue> HostLineSession::callPage(QString body, QJsonObject arguments) {
    PendingCall outcome;
    // A page that never answers would hold the session's command for good.
    const auto timeout = failAfter(*m_services.timers, pageAnswerSeconds, outcome, pageSilent);
    // The page's answer and the timeout both report to outcome, and the timeout handle lives until
    // the result is in.
    forwardTo(m_page->call(std::move(body), std::move(arguments)), outcome);
    QJsonValue value = co_await outcome.result();
    co_return value;
}

QCoro::Task<QJsonValue> HostLineSession::pageCommand(const QString &action,
                                                     const QJsonValue &value) {
    return callPage(commandBody,
                    {{QStringLiteral("action"), action}, {QStringLiteral("value"), value}});
}

// Commands.

QCoro::Task<void> HostLineSession::perform(QString action, QJsonValue value, bool playMicSample) {
    // A command that arrives while another runs is dropped, not queued.
    if (m_isPerformingCommand)
        co_return;
    // The session may be destroyed during the command; the copied flag is the only way to know
    // that afterwards.
    auto alive = m_alive;
    co_await runCommand(std::move(action), std::move(value), playMicSample);
    if (*alive)
        co_await leaveIfClosedMeanwhile();
}

// A page that closed itself while a command or a computer-audio change ran leaves the call
// as soon as that work is over, and never after a later one.
QCoro::Task<void> HostLineSession::leaveIfClosedMeanwhile() {
    // exchange clears the flag even after a shutdown, so one close request causes at most one
    // disconnect.
    if (!std::exchange(m_disconnectAfterCommand, false) || m_shutDown)
        co_return;
    co_await runCommand(QStringLiteral("disconnect"), QString(), false);
}

QCoro::Task<void> HostLineSession::runCommand(QString action, QJsonValue value,
                                              bool playMicSample) {
    setPerformingCommand(true);
    setError(std::nullopt);
    m_nativeFailure.reset();
    auto alive = m_alive;
    // The shutdown count at the start; if a shutdown happens meanwhile, the command's failure is
    // no longer shown.
    const quint64 closing = m_closing;
    std::optional<QString> failure;
    // From the press on: a Quit in the same burst of keys must not end the line unasked.
    if (action == QLatin1String("connect"))
        setConnectRequested(true);
    else if (action == QLatin1String("disconnect"))
        setConnectRequested(false);
    try {
        co_await commandSteps(action, std::move(value), playMicSample);
    } catch (const std::exception &error) {
        failure = describe(error);
    }
    if (!*alive)
        co_return;
    // A failed connect that never reached a live phase withdraws the request, so the host is not
    // shown on air.
    if (failure && action == QLatin1String("connect") && !isLivePhase(m_phase))
        setConnectRequested(false);
    if (failure && m_closing == closing) {
        // After a failed connect, computer audio is stopped and the failure is kept in
        // m_nativeFailure. Later page reports then show failed (or ready) with this error instead
        // of their own.
        if (action == QLatin1String("connect")) {
            co_await stopSystemCapture();
            if (!*alive)
                co_return;
            m_nativeFailure = failure;
        }
        // An error already set during the command, such as the microphone refusal, wins over the
        // caught one.
        if (!m_error)
            setError(failure);
    }
    // Reached unless the session was destroyed, so the busy flag is cleared even after a shutdown.
    setPerformingCommand(false);
}

QCoro::Task<void> HostLineSession::commandSteps(QString action, QJsonValue value,
                                                bool playMicSample) {
    auto alive = m_alive;
    const quint64 closing = m_closing;
    // After a shutdown the command starts nothing more: the session is going away.
    const auto stale = [&] { return !*alive || m_closing != closing; };
    const bool local = m_isLocal;
    const bool prepare = action == QLatin1String("prepare");
    // Preparing, and in the local setup also discovering, asks for the microphone and then
    // restores the saved devices and volume.
    const bool restores = prepare || (local && action == QLatin1String("discover"));

    if (restores) {
        const bool granted =
            co_await m_services.permissions->request(PermissionService::Device::microphone);
        if (!*alive)
            co_return;
        // Remembered for allowMediaCapture, which refuses the page's capture without it.
        m_microphoneAuthorized = granted;
        if (!granted) {
            m_nativeFailure = microphoneDenied;
            setError(microphoneDenied);
            setPhase(QStringLiteral("failed"));
            co_return;
        }
        if (stale())
            co_return;
    }
    // The restore selects the devices saved when the command began.
    const QList<std::pair<QString, QString>> choices = restoreChoices(m_preferences);

    QJsonValue send = value;
    // The local prepare sends whether program audio is wanted, in place of the command's own
    // value.
    if (local && prepare)
        send = QJsonObject{{QStringLiteral("programRequested"), m_preferences.programRequested()}};
    if (action == QLatin1String("connect")) {
        // A connect starts computer audio with the saved mode before the page is told, and always
        // sends true.
        co_await configureSystemCapture(m_preferences.systemMode(), m_preferences.selectedApps());
        send = true;
    } else if (action == QLatin1String("disconnect") || action == QLatin1String("stopLocal")) {
        co_await stopSystemCapture();
    }
    if (stale())
        co_return;

    // The local microphone test runs its beep-then-record sequence instead of the plain page
    // command.
    if (local && action == QLatin1String("testMicrophone")) {
        co_await startMicrophoneSample();
        co_return;
    }

    const QJsonValue result = co_await pageCommand(action, send);
    if (stale())
        co_return;

    if (local && action == QLatin1String("stopAndPlayback")) {
        // stopAndPlayback answers with base64 audio. A non-string or badly encoded answer fails
        // the command; otherwise the recording plays as the audible sample.
        const QByteArray::FromBase64Result decoded = QByteArray::fromBase64Encoding(
            result.toString().toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
        if (!result.isString() || !decoded)
            throw CameraError(QStringLiteral("Could not read the microphone recording."));
        co_await playMicrophoneSample(*decoded, true);
        co_return;
    }

    if (restores) {
        // Each saved choice is sent on its own: an empty one is skipped, and one the page refuses
        // leaves the page's own choice.
        for (const auto &choice : choices) {
            if (choice.second.isEmpty())
                continue;
            // Named: GCC 12 destroys converted temporaries of a co_await expression twice.
            const QJsonValue chosen(choice.second);
            try {
                co_await pageCommand(choice.first, chosen);
            } catch (const std::exception &) {
                // The page keeps its own choice; the rest of the restore goes on.
            }
            if (stale())
                co_return;
        }
        QJsonObject restored;
        restored.insert(QStringLiteral("volume"), m_preferences.volume());
        restored.insert(QStringLiteral("enabled"), m_preferences.programRequested());
        // The volume and the program switch go in a single page call, after the devices.
        co_await callPage(restoreBody, restored);
        if (stale())
            co_return;
    }

    if (local && prepare) {
        // The local setup starts computer audio only once the page is prepared and restored.
        co_await configureSystemCapture(m_preferences.systemMode(), m_preferences.selectedApps());
        if (stale())
            co_return;
    }

    // Finds a device's name by id in the last reported list. An unknown id saves an empty name, so
    // the next restore selects by id.
    const auto nameOf = [](const QList<HostAudioDevice> &devices, const QString &id) {
        const auto found = std::find_if(devices.begin(), devices.end(),
                                        [&](const HostAudioDevice &d) { return d.id == id; });
        return found != devices.end() ? found->name : QString();
    };
    // Preferences change only after the page has accepted the command.
    if (action == QLatin1String("input") && value.isString()) {
        m_preferences.setInputID(value.toString());
        m_preferences.setInputName(nameOf(m_inputs, value.toString()));
    } else if (action == QLatin1String("output") && value.isString()) {
        m_preferences.setOutputID(value.toString());
        m_preferences.setOutputName(nameOf(m_outputs, value.toString()));
    } else if (action == QLatin1String("program") && value.isBool()) {
        m_preferences.setProgramRequested(value.toBool());
    }

    if (prepare) {
        // The page's clock against the host's, from the quickest of a few round trips: a
        // busy computer can hold one up for long, and half of it would be the error.
        std::optional<std::pair<double, double>> best; // (round trip, offset)
        // Up to five round trips; the shortest wins, and one under 2 ms ends the search. Offset is
        // the midpoint of the host times minus the page time: before 10.000, after 10.004 and page
        // 3.001 give round trip 0.004 and offset 7.001.
        for (int attempt = 0; attempt < 5; ++attempt) {
            const double before = HostClock::now();
            const QJsonValue pageTime =
                co_await m_page->evaluate(QStringLiteral("performance.now()/1000"));
            const double after = HostClock::now();
            if (stale())
                co_return;
            // A non-numeric answer stops measuring; the best result found so far still applies.
            if (!pageTime.isDouble() || !std::isfinite(pageTime.toDouble()))
                break;
            if (!best || after - before < best->first)
                best = std::pair{after - before, (before + after) / 2 - pageTime.toDouble()};
            if (best->first < 0.002)
                break;
        }
        if (best) {
            m_browserClockOffset = best->second;
            // Stamps on the new offset start the streams afresh.
            m_hostStream.reset();
            m_callerStream.reset();
        }
    }

    co_await syncProgramAudio(action, playMicSample);
}

QCoro::Task<void> HostLineSession::syncProgramAudio(const QString &action, bool playMicSample) {
    auto alive = m_alive;
    const quint64 closing = m_closing;
    bool touched = false;
    // Stopping commands stop program audio. Otherwise, while the local setup is ready or the line
    // is connected, program audio follows the saved switch.
    if (action == QLatin1String("disconnect") || action == QLatin1String("stopLocal")) {
        co_await stopProgramAudio();
        touched = true;
    } else if ((m_isLocal && m_phase == QLatin1String("ready")) || connected()) {
        // The local setup captures the saved microphone; a host line's voice comes from the page.
        std::optional<QString> microphone;
        if (m_isLocal)
            microphone = m_preferences.inputName();
        if (m_preferences.programRequested())
            co_await startProgramAudio(std::move(microphone));
        else if (!m_isLocal && m_program.audioRunning())
            // The send switched off on air: the buffered program waits for it to come back.
            co_await m_program.pauseOutput();
        else
            co_await stopProgramAudio();
        touched = true;
    }
    if (!*alive || m_closing != closing)
        co_return;
    // The microphone sample follows only when the command asked for it, program audio was handled,
    // and the local setup is ready.
    if (touched && playMicSample && m_isLocal && m_phase == QLatin1String("ready"))
        co_await startMicrophoneSample();
}

QCoro::Task<void> HostLineSession::startProgramAudio(std::optional<QString> microphone) {
    auto alive = m_alive;
    co_await m_program.startAudio(std::move(microphone), false);
    // The local session flag is raised only if the session still exists after the start.
    if (*alive && m_isLocal)
        m_program.setLocalAudioSessionActive(true);
}

QCoro::Task<void> HostLineSession::stopProgramAudio() {
    auto alive = m_alive;
    const bool local = m_isLocal;
    // Copied before the await, so the engine is stopped and its flag cleared even if the session
    // is destroyed meanwhile.
    ProgramMediaEngine &program = m_program;
    co_await program.stopAudio();
    if (local)
        program.setLocalAudioSessionActive(false);
    Q_UNUSED(alive);
}

// Computer audio.

QCoro::Task<void> HostLineSession::stopSystemCapture() {
    co_await m_systemCapture->stop();
}

QCoro::Task<void> HostLineSession::configureSystemCapture(SystemAudioMode mode,
                                                          QSet<QString> selected) {
    // Any running capture stops first. Off, or selected with no apps, leaves it stopped.
    co_await m_systemCapture->stop();
    if (mode == SystemAudioMode::off || (mode == SystemAudioMode::selected && selected.isEmpty()))
        co_return;
    try {
        co_await m_systemCapture->start(
            mode, std::move(selected), timelineWriter(&m_program.audio(), m_isLocal), pageSender());
    } catch (const SystemAudioCapture::Cancelled &) {
        // A newer start or a stop took over; it decides what runs.
    }
}

SystemAudioCapture::WebViewSend HostLineSession::pageSender() {
    // The sender holds a QPointer, so a block pushed after the session is gone completes at once
    // with nothing sent; a failed push is ignored.
    return [session = QPointer<HostLineSession>(this)](QString pcm) -> QCoro::Task<void> {
        if (!session)
            return ignoreFailure([]() -> QCoro::Task<QJsonValue> { co_return QJsonValue(); }());
        QJsonObject arguments;
        arguments.insert(QStringLiteral("pcm"), pcm);
        return ignoreFailure(session->callPage(
            QStringLiteral("window.hostNative?.pushSystemAudio(pcm);"), arguments));
    };
}

bool HostLineSession::liveForSystemAudio() const {
    // Computer audio runs while the line is connected, or while the local setup is ready.
    return connected() || (m_isLocal && m_phase == QLatin1String("ready"));
}

QCoro::Task<void> HostLineSession::setSystemAudio(SystemAudioMode mode, QSet<QString> selected) {
    // Ignored while a command runs or while the line is connecting or disconnecting.
    if (m_isPerformingCommand || m_phase == QLatin1String("connecting") ||
        m_phase == QLatin1String("disconnecting"))
        co_return;
    const SystemAudioMode previousMode = m_preferences.systemMode();
    const QSet<QString> previousApps = m_preferences.selectedApps();
    // When not live, the choice is only saved; the next connect or local prepare applies it.
    if (!liveForSystemAudio()) {
        m_preferences.setSystemMode(mode);
        m_preferences.setSelectedApps(selected);
        co_return;
    }
    auto alive = m_alive;
    setPerformingCommand(true);
    setError(std::nullopt);
    std::optional<QString> failure;
    try {
        co_await configureSystemCapture(mode, selected);
    } catch (const std::exception &error) {
        failure = describe(error);
    }
    if (!*alive)
        co_return;
    if (!failure) {
        // The choice is saved only if the session is still live after the capture started; if it
        // went down meanwhile, the new capture is stopped.
        if (liveForSystemAudio()) {
            m_preferences.setSystemMode(mode);
            m_preferences.setSelectedApps(selected);
        } else {
            co_await stopSystemCapture();
        }
    } else if (liveForSystemAudio()) {
        setError(failure);
        std::optional<QString> restoreFailure;
        try {
            co_await configureSystemCapture(previousMode, previousApps);
        } catch (const std::exception &error) {
            restoreFailure = describe(error);
        }
        if (!*alive)
            co_return;
        if (restoreFailure)
            setError(QStringLiteral("Computer audio could not be restored: ") + *restoreFailure);
    }
    if (!*alive)
        co_return;
    setPerformingCommand(false);
    // A close requested during the change is carried out now.
    co_await leaveIfClosedMeanwhile();
}

QCoro::Task<void> HostLineSession::loadAudioApps() {
    auto alive = m_alive;
    std::optional<QString> failure;
    QList<HostAudioDevice> apps;
    try {
        // A failure is shown as the session error, and the previous application list is kept.
        apps = co_await m_systemCapture->applications();
    } catch (const std::exception &error) {
        failure = describe(error);
    }
    if (!*alive)
        co_return;
    if (failure)
        setError(failure);
    else
        assign(m_audioApps, apps, &HostLineSession::audioAppsChanged);
}

// Output volume.

void HostLineSession::setOutputVolume(double value) {
    // Clamped to the range 0 to 1, then shown and saved at once; sendVolumes passes it to the
    // page.
    const double volume = clamped(value);
    m_pendingVolume = volume;
    setVolume(volume);
    m_preferences.setVolume(volume);
    // Only one sender runs. A value set while it is busy replaces the pending one, so a dragged
    // slider sends the latest value after each answer instead of every step.
    if (!m_volumeTaskRunning) {
        m_volumeTaskRunning = true;
        m_volumeTaskCancelled = false;
        sendVolumes();
    }
}

QCoro::Task<void> HostLineSession::sendVolumes() {
    auto alive = m_alive;
    // Each round takes the newest pending value; shutdown ends the loop by setting the cancel flag
    // and clearing the value.
    while (m_pendingVolume && !m_volumeTaskCancelled) {
        const double value = *std::exchange(m_pendingVolume, std::nullopt);
        std::optional<QString> failure;
        try {
            QJsonObject arguments;
            arguments.insert(QStringLiteral("value"), value);
            co_await callPage(
                QStringLiteral("return await window.hostNative.command('volume', value);"),
                arguments);
        } catch (const std::exception &error) {
            failure = describe(error);
        }
        if (!*alive)
            co_return;
        if (failure)
            setError(failure);
    }
    m_volumeTaskRunning = false;
}

// Shutdown.

QCoro::Task<void> HostLineSession::shutdown() {
    auto alive = m_alive;
    // The hidden view shuts a session down again when it goes; by then another session may
    // run the shared engine, so only the first shutdown stops it.
    const bool first = !std::exchange(m_shutDown, true);
    // Raising m_closing makes every command in flight stale at its next check.
    ++m_closing;
    stopSamplePlayer();
    // Set before the awaits, so sample playback and the microphone test stop early.
    setPhase(QStringLiteral("disconnecting"));
    co_await m_systemCapture->stop();
    if (!*alive)
        co_return;
    if (first) {
        co_await stopProgramAudio();
        if (!*alive)
            co_return;
    }
    if (m_volumeTaskRunning)
        m_volumeTaskCancelled = true;
    m_pendingVolume.reset();
    try {
        co_await callPage(QStringLiteral("window.hostNative?.dispose();"), {});
    } catch (const std::exception &) {
        // A page that is gone or never defined hostNative has nothing to dispose of.
    }
    if (!*alive)
        co_return;
    // The page is not asked for its phase: the session marks itself disconnected and zeroes both
    // levels.
    setPhase(QStringLiteral("disconnected"));
    setInputLevel(0);
    setOutputLevel(0);
}

// Status messages.

void HostLineSession::scriptMessage(const QString &handler, const WebScriptMessage &message) {
    // Only messages from the registered handler, from the main frame and from the trusted page
    // count. Each is tried as program audio, then as meters, then as a full state report.
    if (handler != messageHandlerName || !message.mainFrame || !trustedFrame(message))
        return;
    if (handleProgramAudio(message.body) || handleMeters(message.body))
        return;
    if (auto snapshot = HostAudioSnapshot::decode(message.body))
        applySnapshot(*snapshot);
}

bool HostLineSession::isLocalPage(const QUrl &url) const {
    // No local page, no trust.
    return !m_services.localPage.isEmpty() && url == m_services.localPage;
}

bool HostLineSession::trustedFrame(const WebScriptMessage &message) const {
    // The local setup trusts only its exact page URL; a host line trusts https pages of the
    // service's origin.
    if (m_isLocal)
        return isLocalPage(message.origin);
    return message.origin.scheme() == QLatin1String("https") &&
           isServiceOrigin(message.origin, m_server);
}

bool HostLineSession::handleProgramAudio(const QJsonValue &body) {
    const QJsonObject object = body.toObject();
    // A programPCM message that is malformed, or that arrives while not connected, returns false
    // and is then tried as meters and as a report.
    if (object.value("type").toString() != QLatin1String("programPCM") ||
        !object.value("type").isString())
        return false;
    const QJsonValue pcm = object.value("pcm");
    if (!pcm.isString() || pcm.toString().size() > maxPcmCharacters)
        return false;
    const QJsonValue time = object.value("time");
    if (!time.isDouble() || !std::isfinite(time.toDouble()))
        return false;
    const auto decoded = QByteArray::fromBase64Encoding(pcm.toString().toLatin1(),
                                                        QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || !connected())
        return false;
    const QJsonValue bus = object.value("bus");
    // A bus of "host" goes to source 0; any other value, or none, goes to source 2.
    const uint32_t source = bus.isString() && bus.toString() == QLatin1String("host") ? 0 : 2;
    // Optional: the block's first sample's index in the page's stream.
    const QJsonValue frame = object.value("frame");
    const auto index =
        frame.isDouble() ? PageStreamFollower::sampleIndex(frame.toDouble()) : std::nullopt;
    // A block of a tap the page replaced goes nowhere; a new tap starts its stream afresh.
    PageStreamFollower &stream = source == 0 ? m_hostStream : m_callerStream;
    // A block is written only while program audio runs and the tap latch admits its tap. Its time
    // moves onto the host clock by the offset measured during prepare.
    if (m_program.audioRunning() &&
        (source == 0 ? m_hostTap : m_callerTap).admit(PageTapLatch::name(object), stream))
        m_program.audio().write(source, *decoded, time.toDouble() + m_browserClockOffset, stream,
                                index);
    return true;
}

bool HostLineSession::handleMeters(const QJsonValue &body) {
    const QJsonObject object = body.toObject();
    const QJsonValue input = object.value("inputLevel");
    const QJsonValue output = object.value("outputLevel");
    // Both levels must be finite numbers; each is clamped to the range 0 to 1.
    if (!object.value("type").isString() ||
        object.value("type").toString() != QLatin1String("meters") || !input.isDouble() ||
        !output.isDouble() || !std::isfinite(input.toDouble()) || !std::isfinite(output.toDouble()))
        return false;
    setInputLevel(clamped(input.toDouble()));
    setOutputLevel(clamped(output.toDouble()));
    return true;
}

void HostLineSession::applySnapshot(const HostAudioSnapshot &snapshot) {
    // Leaving a live phase queues a stop of computer audio and then of program audio.
    if (isLivePhase(m_phase) && !isLivePhase(snapshot.phase)) {
        enqueueFollowUp([this]() -> QCoro::Task<void> {
            auto alive = m_alive;
            co_await m_systemCapture->stop();
            if (*alive)
                co_await stopProgramAudio();
        });
    }
    const bool wasConnected = connected();
    // While a native failure stands, a report keeps only ready; any other phase shows as failed,
    // with the native error.
    if (m_nativeFailure)
        setPhase(snapshot.phase == QLatin1String("ready") ? snapshot.phase
                                                          : QStringLiteral("failed"));
    else
        setPhase(snapshot.phase);
    if (m_nativeFailure)
        setError(m_nativeFailure);
    else
        setError(snapshot.shownError().isEmpty() ? std::nullopt
                                                 : std::optional(snapshot.shownError()));
    // Own devices are removed before comparing, so only real changes in the lists are announced.
    assign(m_inputs, hostDevices(snapshot.inputs), &HostLineSession::inputsChanged);
    assign(m_outputs, hostDevices(snapshot.outputs), &HostLineSession::outputsChanged);
    assign(m_selectedInputID, snapshot.inputID, &HostLineSession::selectedInputIDChanged);
    assign(m_selectedOutputID, snapshot.outputID, &HostLineSession::selectedOutputIDChanged);
    assign(m_outputSupported, snapshot.outputSupported, &HostLineSession::outputSupportedChanged);
    setInputLevel(clamped(snapshot.inputLevel));
    setOutputLevel(clamped(snapshot.outputLevel));
    assign(m_muted, snapshot.muted, &HostLineSession::mutedChanged);
    assign(m_programRequested, snapshot.programRequested,
           &HostLineSession::programRequestedChanged);
    assign(m_programAvailable, snapshot.programAvailable,
           &HostLineSession::programAvailableChanged);
    // The engine mirrors the page's mute on every report.
    m_program.setMuted(snapshot.muted);
    // The page holds the host's mute from its first report on: a mute asked for in another
    // window goes to the page, whose next report mutes the program, so no report undoes it.
    m_program.setMuteSwitch(this, [this](bool muted) {
        if (m_shutDown) {
            m_program.setMuted(muted); // no page to ask any more
            return;
        }
        // perform drops the request while another command runs.
        QCoro::Task<> muting = perform(QStringLiteral("mute"), muted);
    });
    // The first report of being connected queues a program-audio start when the host wants it,
    // after any stop already queued.
    if (!wasConnected && connected() && m_preferences.programRequested()) {
        enqueueFollowUp([this]() -> QCoro::Task<void> {
            // A session shut down meanwhile starts nothing.
            if (m_shutDown)
                co_return;
            try {
                co_await m_program.startAudio(std::nullopt, false);
            } catch (const std::exception &) {
                // The engine shows its own failure.
            }
        });
    }
    // The page's volume is shown only while no local change is being sent, so a report cannot pull
    // a moving slider back.
    if (!m_volumeTaskRunning)
        setVolume(clamped(snapshot.volume));
}

void HostLineSession::enqueueFollowUp(std::function<QCoro::Task<void>()> work) {
    m_followUps.push_back(std::move(work));
    // The runner starts only when idle; one already running picks up the new work in its loop.
    if (!m_followUpsRunning)
        runFollowUps();
}

QCoro::Task<void> HostLineSession::runFollowUps() {
    // A stop and a start of program audio must not overtake each other.
    auto alive = m_alive;
    m_followUpsRunning = true;
    while (*alive && !m_followUps.empty()) {
        auto work = std::move(m_followUps.front());
        m_followUps.pop_front();
        co_await work();
    }
    // If the session was destroyed, the flag is left as it is.
    if (*alive)
        m_followUpsRunning = false;
}

// Navigation and page failures.

bool HostLineSession::allowNavigation(const WebNavigation &navigation) const {
    if (m_isLocal)
        return navigation.mainFrame && !navigation.newWindow && isLocalPage(navigation.url);
    const QUrl &url = navigation.url;
    // A host line may send its main frame only to the service's https entry point, by POST or with
    // no stated method; new windows are refused.
    return navigation.mainFrame && !navigation.newWindow && url.isValid() &&
           url.scheme() == QLatin1String("https") && isServiceOrigin(url, m_server) &&
           url.path() == entryPointPath && (!navigation.method || *navigation.method == "POST");
}

// The local page refuses silently.
void HostLineSession::navigationRefused(const WebNavigation &) {
    if (!m_isLocal)
        setError(navigationStopped);
}

bool HostLineSession::allowResponse(const QUrl &, int httpStatus) {
    // A status outside 200–299 fails the line and blocks the response, with a specific message for
    // 401, 403 and 404 and the bare number otherwise.
    if (httpStatus >= 200 && httpStatus <= 299)
        return true;
    setPhase(QStringLiteral("failed"));
    switch (httpStatus) {
    case 401:
        setError(
            QStringLiteral("Your app login has expired. Close this window and sign in again."));
        break;
    case 403:
        setError(QStringLiteral("Host access was denied on this server."));
        break;
    case 404:
        setError(
            QStringLiteral("The host-line entry point is not deployed, or the session has ended."));
        break;
    default:
        setError(QStringLiteral("The host-line server returned HTTP %1.").arg(httpStatus));
    }
    return false;
}

void HostLineSession::loadFailed(int code, const QString &description) {
    if (code == cancelledLoadCode)
        return;
    setError(description);
}

// The page's process ending leaves the line disconnected, with a message to reopen it.
void HostLineSession::processTerminated() {
    setPhase(QStringLiteral("disconnected"));
    setError(processStopped);
}

bool HostLineSession::allowMediaCapture(const WebMediaRequest &request) {
    // Page capture needs the grant from prepare, the system permission still granted, and an
    // audio-only request from the main frame.
    if (!m_microphoneAuthorized ||
        m_services.permissions->status(PermissionService::Device::microphone) !=
            PermissionService::Status::granted ||
        !request.mainFrame || !request.audio || request.video)
        return false;
    // The engine does not say which frame asked: the main frame must be on the session's
    // own page and the asking origin must be that page's.
    if (m_isLocal)
        return isLocalPage(request.pageUrl) && isSameOrigin(request.origin, m_services.localPage);
    const auto onService = [&](const QUrl &url) {
        return url.scheme() == QLatin1String("https") && isServiceOrigin(url, m_server);
    };
    return request.pageUrl.path() == entryPointPath && onService(request.pageUrl) &&
           onService(request.origin);
}

void HostLineSession::alert(const QString &message) {
    // The message is cut to alertLength graphemes before it is shown.
    const QString shown = leadingGraphemes(message, alertLength);
    setError(shown);
    // A page alerting in a loop gets its reports back one at a time, the newest winning.
    m_pendingAlertReport = shown;
    if (!m_reportingAlerts)
        reportAlerts();
}

QCoro::Task<void> HostLineSession::reportAlerts() {
    auto alive = m_alive;
    m_reportingAlerts = true;
    // Reports go one at a time; alerts raised during a report replace one another, and the newest
    // is sent next.
    while (m_pendingAlertReport) {
        QJsonObject arguments;
        arguments.insert(QStringLiteral("message"), *std::exchange(m_pendingAlertReport, {}));
        QCoro::Task<void> reporting = ignoreFailure(
            callPage(QStringLiteral("window.hostNative?.reportError(message);"), arguments));
        co_await reporting;
        if (!*alive)
            co_return;
    }
    m_reportingAlerts = false;
}

void HostLineSession::closeRequested() {
    // A close during a command waits for it to finish; leaveIfClosedMeanwhile then disconnects.
    if (m_isPerformingCommand) {
        m_disconnectAfterCommand = true;
        return;
    }
    perform(QStringLiteral("disconnect"), QString(), false);
}

// Microphone sample.

QByteArray HostLineSession::recordingBeep() {
    // A 16-bit mono PCM WAV: a 44-byte header, then 6000 samples at 24000 Hz, which is a quarter
    // second.
    constexpr int sampleRate = 24000;
    constexpr int samples = 6000;
    constexpr int dataBytes = samples * 2;
    QByteArray wav;
    wav.reserve(44 + dataBytes);
    const auto u32 = [&](quint32 v) {
        for (int i = 0; i < 4; ++i)
            wav.append(char((v >> (8 * i)) & 0xff));
    };
    const auto u16 = [&](quint16 v) {
        wav.append(char(v & 0xff));
        wav.append(char(v >> 8));
    };
    wav.append("RIFF");
    u32(36 + dataBytes);
    wav.append("WAVE");
    wav.append("fmt ");
    u32(16);
    u16(1);
    u16(1);
    u32(sampleRate);
    u32(sampleRate * 2);
    u16(2);
    u16(16);
    wav.append("data");
    u32(dataBytes);
    for (int i = 0; i < samples; ++i) {
        // The tone ramps in and out over 120 samples at each end so it starts and stops smoothly;
        // its peak is 4000.
        const double fade = std::min(double(std::min(i, samples - 1 - i)) / 120.0, 1.0);
        const double value = std::sin(4146.9023027385265 * i / sampleRate) * fade * 4000.0;
        u16(quint16(qint16(value)));
    }
    return wav;
}

std::optional<QString> HostLineSession::outputDeviceUID(AudioSystem &audioSystem,
                                                        const QString &name) {
    // The " (Built-in)" suffix is removed, then the name is matched case-insensitively against
    // output devices. A failed listing, no match, or an empty unique id gives none.
    QString wanted = name;
    wanted.remove(QStringLiteral(" (Built-in)"));
    const AudioDeviceList list = audioSystem.devices();
    if (list.status != AudioDeviceList::Status::ok)
        return std::nullopt;
    for (const AudioDevice &device : list.devices) {
        if (device.outputStreams == 0)
            continue;
        if (device.name.compare(wanted, Qt::CaseInsensitive) == 0) {
            if (device.uniqueId.isEmpty())
                return std::nullopt;
            return device.uniqueId;
        }
    }
    return std::nullopt;
}

void HostLineSession::setPlayingRecordedSample(bool playing) {
    // Status depends on this flag, so a change is announced only when the shown text differs.
    const QString before = status();
    m_playingRecordedSample = playing;
    if (status() != before)
        emit statusChanged();
}

void HostLineSession::stopSamplePlayer() {
    if (m_samplePlayer)
        m_samplePlayer->stop();
}

QCoro::Task<void> HostLineSession::startMicrophoneSample() {
    auto alive = m_alive;
    std::optional<QString> failure;
    try {
        const QString testMicrophone = QStringLiteral("testMicrophone");
        const QString startRecording = QStringLiteral("startMicrophoneRecording");
        const QJsonValue none;
        co_await pageCommand(testMicrophone, none);
        if (!*alive)
            co_return;
        co_await playMicrophoneSample(recordingBeep(), false);
        if (!*alive)
            co_return;
        // A shutdown during the beep ends the test before the recording starts.
        if (m_phase == QLatin1String("disconnecting") || m_phase == QLatin1String("disconnected"))
            co_return;
        co_await pageCommand(startRecording, none);
    } catch (const std::exception &error) {
        failure = describe(error);
    }
    // On failure the page is asked to cancel the sample, and then the first failure is thrown.
    if (!failure || !*alive)
        co_return;
    try {
        co_await callPage(
            QStringLiteral("await window.hostNative.command('cancelMicrophoneSample');"), {});
    } catch (const std::exception &) {
        // The page may not be able to cancel; the first failure is the one to show.
    }
    throw CameraError(*failure);
}

QCoro::Task<void> HostLineSession::playMicrophoneSample(QByteArray data, bool audibleSample) {
    if (m_phase == QLatin1String("disconnecting") || m_phase == QLatin1String("disconnected"))
        co_return;
    if (!m_services.samplePlayers)
        throw CameraError(QStringLiteral("Could not play the microphone sample."));
    std::unique_ptr<SamplePlayer> player = m_services.samplePlayers(data);
    // A specific speaker chosen on the page must be found among the system's outputs by name; if
    // it is not found, playing fails instead of using the default.
    if (m_outputSupported && !m_selectedOutputID.isEmpty() &&
        m_selectedOutputID != QLatin1String("default")) {
        const auto entry = std::find_if(m_outputs.begin(), m_outputs.end(),
                                        [&](const auto &d) { return d.id == m_selectedOutputID; });
        const std::optional<QString> uid =
            entry != m_outputs.end() && m_services.audioSystem
                ? outputDeviceUID(*m_services.audioSystem, entry->name)
                : std::nullopt;
        if (!uid)
            throw CameraError(
                QStringLiteral("The selected speaker or headphones are unavailable."));
        player->setOutputDevice(*uid);
    }
    player->setVolume(m_volume);
    if (!player->play())
        throw CameraError(QStringLiteral("Could not play the microphone sample."));
    m_samplePlayer = std::move(player);
    setPlayingRecordedSample(audibleSample);
    auto alive = m_alive;
    // Polls every 50 ms until playback ends or the session goes; stopSamplePlayer can end it
    // early.
    while (*alive && m_samplePlayer && m_samplePlayer->isPlaying()) {
        PendingCall tick;
        m_sampleWait = resolveAfter(*m_services.timers, 0.05, tick);
        co_await tick.result();
    }
    if (!*alive)
        co_return;
    m_sampleWait.reset();
    if (m_samplePlayer)
        m_samplePlayer->stop();
    m_samplePlayer.reset();
    setPlayingRecordedSample(false);
}
