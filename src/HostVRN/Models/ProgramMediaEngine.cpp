/*
 * Runs the program's delayed audio: it keeps the delay, dump and mix settings in the user
 * defaults, feeds them to a native timeline, and publishes each piece of state as a Qt property
 * with a change signal. A delay change either applies at once, when nothing is on air, or becomes
 * a DelayTransition that the playback queries (countdowns, waveform gaps, buffer cuts) consult
 * until a completion timer clears the pending flag. Dumps mark a captured range on the timeline,
 * record a censor removal and ask the transcription to redact the same range. A generation counter
 * lets a later start or stop overrule an earlier asynchronous start, and a timer-driven meter
 * samples levels every 50 ms while audio runs.
 */
#include "Models/ProgramMediaEngine.h"

#include "Platform/Audio/AlertSound.h"
#include "Platform/Clock/HostClock.h"
#include "Platform/Settings/UserDefaults.h"
#include "ProgramDelay.h"
#include "Services/NativeProgramAudio.h"
#include "UserFacingError.h"

#include <QLoggingCategory>
#include <QPointer>
#include <algorithm>
#include <cmath>

// The diagnostic line every 5 s is for whoever turns it on (QT_LOGGING_RULES); warnings show.
Q_LOGGING_CATEGORY(programAudioEngineLog, "com.varnow.host.ProgramAudio", QtWarningMsg)

namespace {

const QString gainKey = QStringLiteral("program.audioOnlyGain");
const QString dumpDelayEnabledKey = QStringLiteral("program.dumpDelayEnabled");
const QString dumpDurationKey = QStringLiteral("program.dumpDuration");
const QString beepKey = QStringLiteral("program.beep");
const QString delaySecondsKey = QStringLiteral("program.delaySeconds");

constexpr double meterPeriodSeconds = 0.05;
// At one pass per 0.05 s, 100 ticks is a diagnostic line every 5 s.
constexpr qint64 diagnosticEveryTicks = 100;
// A source counts as heard only while its writes are this recent.
constexpr double liveWriteSeconds = 0.25;
// The alert sounds this long before a shorter delay airs speech again.
constexpr double alertLeadSeconds = 0.15;

// A stored number kept within a range: missing gives the default, a stored value that
// is not a number reads as 0 before the range applies.
double storedNumber(const UserDefaults &defaults, const QString &key, double fallback,
                    double lowest, double highest) {
    if (!defaults.contains(key))
        return fallback;
    const double value = defaults.number(key).value_or(0.0);
    // A NaN stored value reads as the lowest allowed value; an infinite one clamps to an end of
    // the range.
    return std::isnan(value) ? lowest : std::clamp(value, lowest, highest);
}

// A gain the mix can take: out-of-range and non-finite decibels never reach the timeline.
double mixableGain(double decibels) {
    if (std::isnan(decibels))
        return ProgramMediaEngine::minimumGain;
    return std::clamp(decibels, ProgramMediaEngine::minimumGain, ProgramMediaEngine::maximumGain);
}

} // namespace

ProgramMediaEngine::ProgramMediaEngine(UserDefaults &defaults,
                                       std::shared_ptr<AudioSystem> audioSystem,
                                       std::shared_ptr<AlertSound> alertSound,
                                       MainThreadTimers &timers, QObject *parent)
    : QObject(parent), m_defaults(defaults), m_alertSound(std::move(alertSound)), m_timers(timers) {
    // The preview and the transcription join through setPreview/setTranscription; the
    // native audio creates the timeline, which exists from here on.
    m_audio = std::make_unique<NativeProgramAudio>(std::move(audioSystem));
    // Settings are read before the first mix update, so the timeline starts with the stored gain.
    readSettings();
    updateAudioMix();
}

ProgramMediaEngine::~ProgramMediaEngine() = default;

void ProgramMediaEngine::readSettings() {
    m_audioOnlyOutputGain = storedNumber(m_defaults, gainKey, 6, minimumGain, maximumGain);
    m_dumpDelayEnabled = m_defaults.boolean(dumpDelayEnabledKey).value_or(true);
    const double delay = m_defaults.number(delaySecondsKey).value_or(0);
    // A stored delay that is not one of dumpDelayOptions falls back to 5 s.
    m_selectedDelaySeconds = isDelayOption(delay) ? delay : 5;
    // The dump duration stays between 1 s and the longest delay the buffer holds, defaulting to 3
    // s.
    m_dumpDuration = storedNumber(m_defaults, dumpDurationKey, 3, 1, ProgramDelay::maximumSeconds);
    m_beep = m_defaults.boolean(beepKey).value_or(true);
}

void ProgramMediaEngine::setTranscription(std::unique_ptr<ProgramTranscriptionLink> transcription) {
    m_transcription = std::move(transcription);
    if (m_transcription)
        m_transcription->setCurrentProgram(this);
}

void ProgramMediaEngine::setPreview(std::unique_ptr<ProgramPreviewLink> preview) {
    m_preview = std::move(preview);
}

// --- observed fields

void ProgramMediaEngine::setVideoCallOpen(bool open) {
    // The mix is updated even when the value is unchanged, so each call reasserts compression and
    // gain on the timeline.
    if (m_videoCallOpen != open) {
        m_videoCallOpen = open;
        emit videoCallOpenChanged();
    }
    updateAudioMix();
}

void ProgramMediaEngine::setLocalAudioSessionActive(bool active) {
    if (m_localAudioSessionActive == active)
        return;
    m_localAudioSessionActive = active;
    emit localAudioSessionActiveChanged();
}

void ProgramMediaEngine::setHostCallActive(bool active) {
    if (m_hostCallActive == active)
        return;
    m_hostCallActive = active;
    emit hostCallActiveChanged();
    updateAudioMix();
}

void ProgramMediaEngine::setError(std::optional<QString> error) {
    if (m_error == error)
        return;
    m_error = std::move(error);
    emit errorChanged();
}

void ProgramMediaEngine::setAudioOnlyOutputGain(double decibels) {
    if (m_audioOnlyOutputGain != decibels) {
        m_audioOnlyOutputGain = decibels;
        emit audioOnlyOutputGainChanged();
    }
    // The raw decibels are stored and published; only updateAudioMix limits them to the mixable
    // range.
    m_defaults.setNumber(gainKey, decibels);
    updateAudioMix();
}

void ProgramMediaEngine::setDumpDelayEnabled(bool enabled) {
    if (m_dumpDelayEnabled == enabled)
        return;
    // Taken before the flag flips, since settingDelay() already reads the new flag afterwards.
    const double before = settingDelay();
    m_dumpDelayEnabled = enabled;
    emit dumpDelayEnabledChanged();
    // Remembering the old delay lets scheduleDelayChange plan from what is actually on air rather
    // than from the new setting.
    if (!m_configuredDelay)
        m_configuredDelay = before;
    m_defaults.setBoolean(dumpDelayEnabledKey, enabled);
    scheduleDelayChange();
    // Filter and captions are in force only with the dump delay; live text runs anyway.
    if (m_transcription && !m_transcription->liveTranscription() &&
        (m_transcription->filterProfanity() || m_transcription->videoCaptions()))
        m_transcription->update(*this);
}

void ProgramMediaEngine::setLastVideoFrameAt(double time) {
    if (m_lastVideoFrameAt == time)
        return;
    m_lastVideoFrameAt = time;
    emit lastVideoFrameAtChanged();
}

void ProgramMediaEngine::setDelayChangePending(bool pending) {
    if (m_delayChangePending == pending)
        return;
    m_delayChangePending = pending;
    emit delayChangePendingChanged();
}

void ProgramMediaEngine::setSelectedDelaySeconds(double seconds) {
    if (m_selectedDelaySeconds == seconds)
        return;
    m_selectedDelaySeconds = seconds;
    emit selectedDelaySecondsChanged();
}

void ProgramMediaEngine::setDumpDuration(double seconds) {
    if (m_dumpDuration != seconds) {
        m_dumpDuration = seconds;
        emit dumpDurationChanged();
    }
    m_defaults.setNumber(dumpDurationKey, seconds);
}

void ProgramMediaEngine::setBeep(bool beep) {
    if (m_beep != beep) {
        m_beep = beep;
        emit beepChanged();
    }
    m_defaults.setBoolean(beepKey, beep);
}

void ProgramMediaEngine::setDelayChangedAt(double time) {
    if (m_delayChangedAt == time)
        return;
    m_delayChangedAt = time;
    emit delayChangedAtChanged();
}

void ProgramMediaEngine::setAudioRunning(bool running) {
    if (m_audioRunning == running)
        return;
    m_audioRunning = running;
    emit audioRunningChanged();
}

void ProgramMediaEngine::setOutputPaused(bool paused) {
    if (m_outputPaused == paused)
        return;
    m_outputPaused = paused;
    emit outputPausedChanged();
}

void ProgramMediaEngine::setAudioStartedAt(std::optional<double> time) {
    if (m_audioStartedAt == time)
        return;
    m_audioStartedAt = time;
    emit audioStartedAtChanged();
}

void ProgramMediaEngine::setLastDump(std::optional<CaptureTimeRange> range) {
    if (m_lastDump == range)
        return;
    m_lastDump = range;
    emit lastDumpChanged();
}

void ProgramMediaEngine::setLevel(double level) {
    if (m_level == level)
        return;
    m_level = level;
    emit levelChanged();
}

void ProgramMediaEngine::setInputMuted(bool muted) {
    if (m_inputMuted == muted)
        return;
    m_inputMuted = muted;
    emit inputMutedChanged();
}

// --- delay

bool ProgramMediaEngine::isDelayOption(double seconds) {
    return std::find(dumpDelayOptions.begin(), dumpDelayOptions.end(), seconds) !=
           dumpDelayOptions.end();
}

// During a transition the delay depends on the moment asked about; otherwise it is the setting.
double ProgramMediaEngine::playbackDelay(double at) const {
    if (m_delayTransition)
        return m_delayTransition->delayAt(at);
    return settingDelay();
}

// With the dump delay off, playback uses delayOffSeconds instead of the selected option, which is
// kept for when it is turned back on.
double ProgramMediaEngine::settingDelay() const {
    return m_dumpDelayEnabled ? m_selectedDelaySeconds : delayOffSeconds;
}

double ProgramMediaEngine::bufferedDelay(double at) const {
    return m_delayTransition ? m_delayTransition->bufferedDelay(at) : playbackDelay(at);
}

// Console choices are ignored while a change is still running; choosing the off value turns the
// dump delay off without touching the selected option.
void ProgramMediaEngine::selectConsoleDelay(double seconds) {
    if (m_delayChangePending)
        return;
    if (seconds == delayOffSeconds) {
        setDumpDelayEnabled(false);
        return;
    }
    if (!isDelayOption(seconds))
        return;
    if (m_dumpDelayEnabled) {
        changeDelay(seconds);
        return;
    }
    // Stored and selected before enabling, so setDumpDelayEnabled schedules toward the new option
    // rather than the old one.
    setSelectedDelaySeconds(seconds);
    m_defaults.setNumber(delaySecondsKey, seconds);
    setDumpDelayEnabled(true);
}

void ProgramMediaEngine::changeDelay(double seconds) {
    if (!m_dumpDelayEnabled || seconds == m_selectedDelaySeconds || !isDelayOption(seconds))
        return;
    // Records the delay in force before the selection changes, unless one is already recorded.
    if (!m_configuredDelay)
        m_configuredDelay = m_selectedDelaySeconds;
    setSelectedDelaySeconds(seconds);
    m_defaults.setNumber(delaySecondsKey, seconds);
    scheduleDelayChange();
}

double ProgramMediaEngine::delayInEffect(double now) const {
    // Without a transition the delay in force is the last one configured, which can differ from
    // the setting right after a change; if none is recorded, the setting.
    return m_delayTransition ? m_delayTransition->delayAt(now)
                             : m_configuredDelay.value_or(settingDelay());
}

bool ProgramMediaEngine::playsOut(double now) const {
    // Something counts as on air while audio runs or a video frame arrived less than 1 s ago.
    return m_audioRunning || now - m_lastVideoFrameAt < 1;
}

std::optional<DelayTransition> ProgramMediaEngine::plannedDelayChange(double nextDelay,
                                                                      double now) const {
    const double current = delayInEffect(now);
    // No plan when the delay would not change or nothing plays out; the caller then switches at
    // once.
    if (nextDelay == current || !playsOut(now))
        return std::nullopt;
    return DelayTransition{current, nextDelay, now + current};
}

std::optional<double> ProgramMediaEngine::consoleChoiceDelay(double seconds) const {
    // Gives the value the console would accept, or none while a change is pending or when it is
    // neither off nor an option.
    if (m_delayChangePending || (seconds != delayOffSeconds && !isDelayOption(seconds)))
        return std::nullopt;
    return seconds;
}

// Plans from the delay in force to the current setting, then either applies it at once or starts a
// timed transition.
void ProgramMediaEngine::scheduleDelayChange() {
    const double now = HostClock::now();
    const double current = delayInEffect(now);
    const double target = settingDelay();
    // The same plan the host was asked about.
    const std::optional<DelayTransition> planned = plannedDelayChange(target, now);
    // Set only after the plan, because delayInEffect reads m_configuredDelay and must still give
    // the old delay above.
    m_configuredDelay = target;
    if (target == current)
        return;
    // A dump that has already gone out is history once the delay is another.
    if (m_lastDump && now - current > m_lastDump->upper)
        setLastDump(std::nullopt);

    // Timers from an earlier change are cancelled before new ones may be armed.
    m_decreaseAlert.reset();
    m_delayCompletion.reset();

    if (!planned) {
        // Nothing is on air: the output simply carries nothing captured before now.
        m_delayTransition.reset();
        setDelayChangePending(false);
        setDelayChangedAt(now);
        // Without a plan the timeline switches directly to the target at this moment.
        m_audio->setDelay(target, now);
        emit delayTransitionChanged();
        return;
    }

    const DelayTransition transition = *planned;
    m_delayTransition = transition;
    setDelayChangePending(true);
    emit delayTransitionChanged();

    const QPointer<ProgramMediaEngine> self(this);
    // The pending flag clears when the transition completes; the delay is measured from a fresh
    // clock reading, and a negative value fires as soon as possible.
    m_delayCompletion = m_timers.after(transition.completionTime() - HostClock::now(), [self] {
        if (self)
            self->setDelayChangePending(false);
    });

    // The timeline keeps the old delay up to the boundary and switches to the target there.
    m_audio->setDelay(current, m_delayChangedAt);
    m_audio->scheduleDelay(target, transition.boundary);

    if (transition.shrinks()) {
        // Speech captured from boundary − next on is aired again.
        const double airsAgainAt = transition.boundary - transition.next;
        // The alert leads the repeated speech by alertLeadSeconds: with boundary 105, next 2 and
        // now 100, speech airs again at 103 and the alert is due after 2.85 s.
        m_decreaseAlert = m_timers.after(airsAgainAt - now - alertLeadSeconds, [self] {
            if (self && self->m_alertSound)
                self->m_alertSound->play();
        });
    }
}

std::optional<int> ProgramMediaEngine::resumeCountdown(double at) const {
    return m_delayTransition ? m_delayTransition->resumeCountdown(at) : std::nullopt;
}

bool ProgramMediaEngine::skipsVideoFrame(double capturedAt, double playingAt) const {
    return m_delayTransition && m_delayTransition->skipsVideoFrame(capturedAt, playingAt);
}

int ProgramMediaEngine::videoCountdown(double start, double now) const {
    const double delay = playbackDelay(HostClock::now());
    // For example start 10, delay 5 and now 12.3 leave ceil(2.7) = 3; a NaN start gives 1.
    const double left = std::ceil(start + delay - now);
    // Limited in floating point so a wild start can neither overflow nor go below 1.
    if (!(left >= 1))
        return 1;
    return static_cast<int>(std::min(left, double(std::numeric_limits<int>::max())));
}

std::optional<WaveformGap> ProgramMediaEngine::waveformGap(double at) const {
    return m_delayTransition ? m_delayTransition->waveformGap(at) : std::nullopt;
}

double ProgramMediaEngine::waveformDuration(double at) const {
    return m_delayTransition ? m_delayTransition->waveformDuration(at) : playbackDelay(at);
}

std::optional<CaptureTimeRange> ProgramMediaEngine::pendingBufferCut(double at) const {
    return m_delayTransition ? m_delayTransition->pendingBufferCut(at) : std::nullopt;
}

void ProgramMediaEngine::updateAudioMix() {
    VRNMediaTimeline *timeline = m_audio->timeline();
    VRNMediaTimelineSetPeakCompression(timeline, m_videoCallOpen);
    // Gain applies only to an audio-only host call; otherwise 0 dB, which is unity.
    const double decibels =
        m_hostCallActive && !m_videoCallOpen ? mixableGain(m_audioOnlyOutputGain) : 0.0;
    // Decibels become a linear factor: 6 dB gives about 1.995.
    VRNMediaTimelineSetMixGain(timeline, static_cast<float>(std::pow(10.0, decibels / 20.0)));
}

// --- dumps and censor records

std::optional<double> ProgramMediaEngine::nextDumpStart(double at) const {
    // No dump without the dump delay, running audio and a known start time.
    if (!m_dumpDelayEnabled || !m_audioRunning || !m_audioStartedAt)
        return std::nullopt;
    // The dump reaches back by the dump duration but no further than the delay buffers: at 100 s
    // with 5 s buffered and 3 s duration it starts at 97, or at the audio start if that is later,
    // such as 98.
    const double start = at - std::min(bufferedDelay(at), m_dumpDuration);
    return std::max(start, *m_audioStartedAt);
}

void ProgramMediaEngine::dump(bool includeVideo, uint32_t source) {
    const double now = HostClock::now();
    const auto start = nextDumpStart(now);
    if (!start)
        return;
    // With the beep setting the dumped range is filled with a tone, otherwise with silence.
    const uint32_t mode = m_beep ? VRNMediaTimelineModeTone : VRNMediaTimelineModeSilence;
    const uint64_t startFrame = ProgramDelay::truncatedFrames<uint64_t>(*start);
    const uint64_t endFrame = ProgramDelay::truncatedFrames<uint64_t>(now);
    VRNMediaTimeline *timeline = m_audio->timeline();
    // Source 2 goes to VRNMediaTimelineDump with no source; any other value goes to the per-source
    // call.
    const uint64_t marked =
        source == 2 ? VRNMediaTimelineDump(timeline, startFrame, endFrame, mode)
                    : VRNMediaTimelineDumpSource(timeline, source, startFrame, endFrame, mode);
    // The timeline answers with the end when it marked nothing; compare whole frames,
    // since the end in seconds almost never equals a frame boundary.
    if (marked >= endFrame)
        return;
    // The record starts where the timeline actually began marking, which may be later than the
    // requested start.
    const double from = double(marked) / ProgramDelay::sampleRate;
    recordCensor(source, from, now, includeVideo);
    if (m_transcription)
        m_transcription->redact(source, CaptureTimeRange{from, now});
}

void ProgramMediaEngine::recordCensor(uint32_t source, double from, double to, bool pixelate) {
    // Empty, reversed or NaN ranges leave no record.
    if (!(from < to))
        return;
    setLastDump(CaptureTimeRange{from, to});

    const double now = HostClock::now();
    // During a transition the playback delay can exceed the selection, so the larger one decides
    // how long the record stays relevant.
    const double keep = std::max(m_selectedDelaySeconds, playbackDelay(now));
    CensorRecords::Removal removal;
    removal.source = source;
    removal.range = {from, to};
    removal.pixelate = pixelate;
    removal.videoCallOpen = m_videoCallOpen;
    // The removal's cutoff lies one second before the oldest captured moment still awaiting air:
    // with 5 s kept at now 100 it is 94.
    removal.cutoff = now - keep - 1;
    if (const auto speaker = m_videoParticipants.participant(source))
        removal.speaker = {speaker->name, speaker->id};
    else
        removal.speaker = {source == 0 ? QStringLiteral("Local Host") : QStringLiteral("Callers"),
                           std::nullopt};
    updateRecords([&] { m_records.record(removal); });
}

// Snapshots the derived record views, runs the change, and emits a signal only for a view that
// differs afterwards.
void ProgramMediaEngine::updateRecords(const std::function<void()> &change) {
    const auto hostRegions = m_records.hostDumpRegions();
    const auto regions = m_records.dumpRegions();
    const auto attributions = m_records.attributions();
    change();
    if (hostRegions != m_records.hostDumpRegions())
        emit hostDumpRegionsChanged();
    if (regions != m_records.dumpRegions())
        emit dumpRegionsChanged();
    if (attributions != m_records.attributions())
        emit censorAttributionsChanged();
}

QStringList ProgramMediaEngine::censorNames(const CaptureTimeRange &range, bool callers) const {
    return m_records.names(range, callers);
}

QStringList ProgramMediaEngine::censoredParticipants(double at) const {
    return m_records.censoredParticipants(at);
}

bool ProgramMediaEngine::censorsHostVideo(double at) const {
    return m_records.censorsHostVideo(at);
}

bool ProgramMediaEngine::censorsVideo(double at) const {
    return m_records.censorsVideo(at);
}

// --- program audio

void ProgramMediaEngine::putDelayIntoTimeline() {
    // Used when audio starts so the timeline matches the engine's delay state.
    const bool pending = m_delayTransition && m_delayChangePending;
    if (!pending) {
        m_audio->setDelay(playbackDelay(HostClock::now()), m_delayChangedAt);
        return;
    }
    // The change in progress still happens on air.
    m_audio->setDelay(m_delayTransition->previous, m_delayChangedAt);
    m_audio->scheduleDelay(m_delayTransition->next, m_delayTransition->boundary);
}

QCoro::Task<void> ProgramMediaEngine::startAudio(std::optional<QString> microphone,
                                                 bool allowBufferOnly) {
    // Each start takes a new generation; a later start or stop makes this one's results stale.
    const qint64 generation = ++m_generation;
    setError(std::nullopt);
    // An already running timeline keeps its delay as is.
    if (!m_audioRunning)
        putDelayIntoTimeline();

    const QPointer<ProgramMediaEngine> self(this);
    std::optional<QString> warning;
    try {
        warning = co_await m_audio->start(std::move(microphone), allowBufferOnly);
    } catch (const std::exception &failure) {
        // The failure is shown only if this start is still the current one; either way it
        // propagates to the caller.
        if (self && m_generation == generation) {
            setAudioRunning(false);
            setOutputPaused(false);
            const auto *userFacing = dynamic_cast<const UserFacingError *>(&failure);
            setError(userFacing ? userFacing->message() : QString::fromUtf8(failure.what()));
        }
        throw;
    }
    // The engine may be gone, or overruled by a later start or stop, once the native start
    // resumes.
    if (!self || m_generation != generation)
        co_return;
    setError(warning);
    setOutputPaused(false);
    // Start time and transcription update happen only on the first successful start, not when a
    // running engine starts again.
    if (!m_audioRunning) {
        setAudioStartedAt(HostClock::now());
        setAudioRunning(true);
        if (m_transcription)
            m_transcription->update(*this);
    }
    // The meter is started once and keeps rearming itself until stop resets it.
    if (!m_meter)
        startMeter();
}

QCoro::Task<void> ProgramMediaEngine::stopAudio() {
    if (m_transcription)
        m_transcription->stop();
    // The alert belongs to speech that will no longer air; the change itself runs on.
    m_decreaseAlert.reset();
    // A bump in the generation discards any start still awaiting the native audio.
    ++m_generation;
    setAudioRunning(false);
    setOutputPaused(false);
    setAudioStartedAt(std::nullopt);
    setLastDump(std::nullopt);
    clearRecords();
    m_inputWaveform.clear();
    m_meter.reset();
    setLevel(0);
    // All engine state is cleared before the native stop is awaited, so observers see the stop at
    // once.
    co_await m_audio->stop();
}

QCoro::Task<void> ProgramMediaEngine::pauseOutput() {
    if (!m_audioRunning)
        co_return;
    // A start or stop made meanwhile decides; the pause does not count as either.
    const qint64 generation = m_generation;
    const QPointer<ProgramMediaEngine> self(this);
    co_await m_audio->pauseOutput();
    // The pause is applied only if no start or stop came in meanwhile and audio still runs.
    if (!self || m_generation != generation || !m_audioRunning)
        co_return;
    setOutputPaused(true);
    setLevel(0);
}

void ProgramMediaEngine::clearRecords() {
    // The video participants are cleared within the same change, so the record signals reflect
    // both.
    updateRecords([this] {
        m_records.clear();
        m_videoParticipants.removeAll();
    });
}

void ProgramMediaEngine::setMuted(bool muted) {
    setInputMuted(muted);
    VRNMediaTimelineMuteLocal(m_audio->timeline(), muted);
}

void ProgramMediaEngine::setMuteSwitch(QObject *owner, std::function<void(bool)> mute) {
    m_muteOwner = owner;
    m_muteSwitch = std::move(mute);
}

// When an owner and a switch are set, the mute goes through the switch; otherwise the engine mutes
// itself.
void ProgramMediaEngine::requestMute(bool muted) {
    if (m_muteOwner && m_muteSwitch)
        m_muteSwitch(muted);
    else
        setMuted(muted);
}

bool ProgramMediaEngine::hasActivePreviewFeed(const PreviewCameraLink &camera) const {
    // A local audio setup holds program audio without a host call.
    return m_videoCallOpen || m_hostCallActive || m_localAudioSessionActive || camera.sending();
}

QCoro::Task<void> ProgramMediaEngine::stopPreviewInputs(PreviewCameraLink &camera, bool ownsAudio,
                                                        bool ownsCamera) {
    const QPointer<ProgramMediaEngine> self(this);
    const auto previewEnabled = [this] { return m_preview && m_preview->enabled(); };
    // The audio is stopped only when the preview is off, no feed still needs it, and the caller
    // owns it.
    if (!previewEnabled() && !hasActivePreviewFeed(camera) && ownsAudio)
        co_await stopAudio();
    if (!self)
        co_return;
    // The conditions are checked again because stopping audio awaits and state may have changed
    // meanwhile.
    if (!previewEnabled() && !hasActivePreviewFeed(camera) && ownsCamera)
        co_await camera.stop();
}

// --- meter

void ProgramMediaEngine::startMeter() {
    m_meterTicks = 0;
    const QPointer<ProgramMediaEngine> self(this);
    // The first pass runs on the next timer turn instead of immediately.
    m_meter = m_timers.after(0, [self] {
        if (self)
            self->meterPass();
    });
}

void ProgramMediaEngine::meterPass() {
    ++m_meterTicks;
    if (m_meterTicks % diagnosticEveryTicks == 0)
        qCInfo(programAudioEngineLog, "%s", qUtf8Printable(m_audio->diagnostic()));

    const double now = HostClock::now();
    // Each pass samples source 0 and source 2, each zeroed when its writes are stale.
    m_inputWaveform.append(InputLevelSample{now, sourceLevel(0, now), sourceLevel(2, now)});
    trimWaveform(now);
    // Nothing renders while paused: the last buffer's level would stand still.
    const float output = m_outputPaused ? 0.0f : VRNMediaTimelineLevel(m_audio->timeline());
    // The output level is capped at 1 and square-rooted for display: 0.25 shows as 0.5.
    setLevel(std::sqrt(std::min(double(output), 1.0)));

    const QPointer<ProgramMediaEngine> self(this);
    // Replacing m_meter drops the handle whose action is running, which the Qt handle tolerates by
    // deleting its timer later.
    m_meter = m_timers.after(meterPeriodSeconds, [self] {
        if (self)
            self->meterPass();
    });
}

double ProgramMediaEngine::sourceLevel(uint32_t source, double now) const {
    VRNMediaTimeline *timeline = m_audio->timeline();
    const double lastWrite =
        double(VRNMediaTimelineLastWrite(timeline, source)) / ProgramDelay::sampleRate;
    // A source whose last write is 0.25 s or more away from now, or not a number, reads as silent
    // rather than holding its last level.
    if (!(std::abs(now - lastWrite) < liveWriteSeconds))
        return 0;
    return VRNMediaTimelineSourceLevel(timeline, source);
}

void ProgramMediaEngine::trimWaveform(double now) {
    const double span = std::max(bufferedDelay(now), waveformDuration(now));
    // Keeps samples spanning the longer of the buffered delay and the waveform duration, plus half
    // a second, so the displayed span stays filled.
    const double oldest = now - span - 0.5;
    m_inputWaveform.removeIf(
        [oldest](const InputLevelSample &sample) { return sample.time < oldest; });
}
