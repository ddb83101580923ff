/*
 * Holds one program engine's transcription and profanity-filter settings, derives the switches the
 * rest of the system asks, and drives the recognition worker's lifecycle and the status line.
 * Settings are read from user defaults once at construction. Each setter writes its key on every
 * call but signals only on a real change. update cancels any worker and starts a fresh one when a
 * feature is in force and program audio runs; otherwise it shows the waiting or off status and
 * clears the transcripts. stop also drops redactions, scheduled words, read progress and the
 * counters. The filter and caption delays are derived from the engine's console delay choices.
 */
#include "Models/ProgramTranscription.h"

#include "Models/ProfanityWordsList.h"
#include "Models/ProgramMediaEngine.h"
#include "Platform/Settings/UserDefaults.h"
#include "Services/ParakeetRecognizer.h"

#include <algorithm>

namespace {

const QString neverStartedStatus = QStringLiteral("Off · Parakeet models download on first use");
const QString offStatus = QStringLiteral("Off");
const QString waitingStatus = QStringLiteral("Start program audio to transcribe");
const QString loadingStatus = QStringLiteral("Loading local Parakeet model…");
const QString stoppedStatus = QStringLiteral("Stopped");

// The delay the filter asks for at least, so the worker finds words before they air.
constexpr double filterDelaySeconds = 5;
// Captions need the words before the picture leaves the delay.
constexpr double captionsDelaySeconds = 5;

// Matches the stored label against each target's raw value; missing or unrecognised text falls
// back to callers.
ProgramTranscription::CensorTarget censorTargetFromStored(const std::optional<QString> &text) {
    using Target = ProgramTranscription::CensorTarget;
    if (!text)
        return Target::callers;
    for (const Target target : ProgramTranscription::allCensorTargets) {
        if (*text == ProgramTranscription::rawValue(target))
            return target;
    }
    // Earlier versions stored the host target under these names.
    if (*text == QLatin1String("Host") || *text == QLatin1String("Host(s)"))
        return Target::host;
    return Target::callers;
}

} // namespace

QString ProgramTranscription::rawValue(FilterMode mode) {
    switch (mode) {
    case FilterMode::none:
        return QStringLiteral("No Filter");
    case FilterMode::audio:
        return QStringLiteral("Bleep Audio");
    case FilterMode::audioAndVideo:
        return QStringLiteral("Beep Audio + Pixelate Video");
    }
    // Reached only for a value outside the enumerators, which yields an empty label.
    return {};
}

QString ProgramTranscription::rawValue(CensorTarget target) {
    switch (target) {
    case CensorTarget::callers:
        return QStringLiteral("Callers");
    case CensorTarget::everyone:
        return QStringLiteral("Everyone");
    case CensorTarget::host:
        return QStringLiteral("Local Host");
    }
    return {};
}

ProgramTranscription::ProgramTranscription(UserDefaults &defaults,
                                           std::shared_ptr<SpeechEngine> speech,
                                           MainThreadTimers &timers, QObject *parent)
    : QObject(parent), m_defaults(defaults), m_timers(timers),
      m_profanityWords(std::make_unique<ProfanityWordsList>(defaults)),
      m_status(neverStartedStatus),
      m_recognizer(std::make_unique<ParakeetRecognizer>(std::move(speech))) {
    // Runs last in construction, so every setting member is loaded from defaults before any use.
    readSettings();
}

ProgramTranscription *ProgramTranscription::of(const ProgramMediaEngine &program) {
    // Null when the engine's transcription is some other type.
    return dynamic_cast<ProgramTranscription *>(program.transcription());
}

ProgramTranscription::~ProgramTranscription() {
    // Wakes a pausing worker so its coroutine ends rather than waiting forever.
    cancelWorker();
}

void ProgramTranscription::readSettings() {
    const UserDefaults &d = m_defaults;
    m_censorTarget = censorTargetFromStored(d.string(censorTargetKey));
    m_filterProfanity = d.boolean(filterProfanityKey).value_or(false);
    m_pixelateCaller = d.boolean(pixelateCallerKey).value_or(false);
    // Any stored clip mode other than the entire label, including none, reads as middle.
    m_clipMode = d.string(clipModeKey) == ::rawValue(ProfanityClipMode::entire)
                     ? ProfanityClipMode::entire
                     : ProfanityClipMode::middle;
    m_filterSevere = d.boolean(filterSevereKey).value_or(true);
    m_filterMild = d.boolean(filterMildKey).value_or(true);
    m_filterVeryMild = d.boolean(filterVeryMildKey).value_or(false);
    m_liveTranscription = d.boolean(liveTranscriptionKey).value_or(false);
    m_videoCaptions = d.boolean(videoCaptionsKey).value_or(false);
    // Defaults to 26 and is clamped to 8–128, so a stored 200 reads as 128 and a stored 3 as 8.
    const qint64 size = d.integer(captionFontSizeKey).value_or(26);
    m_storedCaptionFontSize =
        int(std::clamp<qint64>(size, minimumCaptionFontSize, maximumCaptionFontSize));
}

// --- settings

void ProgramTranscription::setSwitch(bool &field, bool on, const char *key,
                                     void (ProgramTranscription::*changed)()) {
    // The key is written before the check, so an unchanged value is still persisted; only a change
    // emits the signal passed as a member pointer.
    const bool differs = field != on;
    field = on;
    m_defaults.setBoolean(QString::fromLatin1(key), on);
    if (differs)
        emit(this->*changed)();
}

void ProgramTranscription::setCensorTarget(CensorTarget target) {
    const bool differs = m_censorTarget != target;
    m_censorTarget = target;
    m_defaults.setString(QString::fromLatin1(censorTargetKey), rawValue(target));
    if (differs)
        emit censorTargetChanged();
}

void ProgramTranscription::setFilterProfanity(bool on) {
    setSwitch(m_filterProfanity, on, filterProfanityKey,
              &ProgramTranscription::filterProfanityChanged);
}

void ProgramTranscription::setPixelateCaller(bool on) {
    setSwitch(m_pixelateCaller, on, pixelateCallerKey,
              &ProgramTranscription::pixelateCallerChanged);
}

void ProgramTranscription::setClipMode(ProfanityClipMode mode) {
    const bool differs = m_clipMode != mode;
    m_clipMode = mode;
    m_defaults.setString(QString::fromLatin1(clipModeKey), ::rawValue(mode));
    if (differs)
        emit clipModeChanged();
}

void ProgramTranscription::setFilterSevere(bool on) {
    setSwitch(m_filterSevere, on, filterSevereKey, &ProgramTranscription::filterSevereChanged);
}

void ProgramTranscription::setFilterMild(bool on) {
    setSwitch(m_filterMild, on, filterMildKey, &ProgramTranscription::filterMildChanged);
}

void ProgramTranscription::setFilterVeryMild(bool on) {
    setSwitch(m_filterVeryMild, on, filterVeryMildKey,
              &ProgramTranscription::filterVeryMildChanged);
}

void ProgramTranscription::setLiveTranscription(bool on) {
    setSwitch(m_liveTranscription, on, liveTranscriptionKey,
              &ProgramTranscription::liveTranscriptionChanged);
}

void ProgramTranscription::setVideoCaptions(bool on) {
    setSwitch(m_videoCaptions, on, videoCaptionsKey, &ProgramTranscription::videoCaptionsChanged);
}

void ProgramTranscription::setStoredCaptionFontSize(int points) {
    const bool differs = m_storedCaptionFontSize != points;
    m_storedCaptionFontSize = points;
    m_defaults.setInteger(QString::fromLatin1(captionFontSizeKey), points);
    if (differs)
        emit storedCaptionFontSizeChanged();
}

// --- derived switches

ProgramTranscription::FilterMode ProgramTranscription::filterMode() const {
    // The mode is derived from the two switches, so pixelate with the filter off still gives none.
    if (!m_filterProfanity)
        return FilterMode::none;
    return m_pixelateCaller ? FilterMode::audioAndVideo : FilterMode::audio;
}

bool ProgramTranscription::profanityFilterActive() const {
    // With no engine, or once it is destroyed (the pointer is a QPointer), the switch alone
    // decides; otherwise the dump delay must be on too.
    return m_filterProfanity && (!m_currentProgram || m_currentProgram->dumpDelayEnabled());
}

bool ProgramTranscription::videoCaptionsActive() const {
    return m_videoCaptions && (!m_currentProgram || m_currentProgram->dumpDelayEnabled());
}

bool ProgramTranscription::featureInForce() const {
    // Live transcription needs no dump delay, unlike the filter and captions.
    return profanityFilterActive() || m_liveTranscription || videoCaptionsActive();
}

ProgramMediaEngine *ProgramTranscription::currentProgram() const {
    return m_currentProgram;
}

void ProgramTranscription::setCurrentProgram(ProgramMediaEngine *program) {
    m_currentProgram = program;
}

// --- lifecycle

void ProgramTranscription::setStatus(const QString &status) {
    // Equal text is ignored, so statusChanged fires only on real changes.
    if (m_status == status)
        return;
    m_status = status;
    emit statusChanged();
}

void ProgramTranscription::setUnavailableReason(const QString &sentence) {
    if (m_unavailableReason == sentence)
        return;
    m_unavailableReason = sentence;
    emit unavailableReasonChanged();
}

void ProgramTranscription::fail(const QString &reason) {
    // The reason and the status carry the same prefixed sentence.
    const QString sentence = unavailablePrefix + reason;
    setUnavailableReason(sentence);
    setStatus(sentence);
}

QString ProgramTranscription::listeningStatus() const {
    if (!profanityFilterActive())
        return QStringLiteral("Listening · profanity filter off");
    QString text =
        QStringLiteral("Listening · profanity filter on · %1 words censored").arg(m_bleepedWords);
    // The late count is added only once at least one late detection exists.
    if (m_lateWords >= 1)
        text += QStringLiteral(" · %1 late detections (some audio already sent)").arg(m_lateWords);
    return text;
}

void ProgramTranscription::setFilterMode(FilterMode mode, ProgramMediaEngine &program) {
    // With the dump delay off or a delay change pending, the call leaves the switches, the delay
    // and the worker untouched.
    if (!program.dumpDelayEnabled() || program.delayChangePending())
        return;
    // The switches are set first, so update below sees the new mode; turning the filter on also
    // forces live transcription on.
    setFilterProfanity(mode != FilterMode::none);
    setPixelateCaller(mode == FilterMode::audioAndVideo);
    if (m_filterProfanity) {
        setLiveTranscription(true);
        // With a 3 s selected delay, max(5, 3) = 5 goes to consoleChoiceDelay; a selected 8 s
        // stays 8.
        if (const auto delay = filterModeDelay(mode, program))
            program.selectConsoleDelay(*delay);
    }
    update(program);
}

std::optional<double> ProgramTranscription::filterModeDelay(FilterMode mode,
                                                            const ProgramMediaEngine &program) {
    if (mode == FilterMode::none || !program.dumpDelayEnabled() || program.delayChangePending())
        return std::nullopt;
    return program.consoleChoiceDelay(std::max(filterDelaySeconds, program.selectedDelaySeconds()));
}

std::optional<double> ProgramTranscription::captionsDelay(bool on,
                                                          const ProgramMediaEngine &program) {
    if (!on)
        return std::nullopt;
    // Uses the engine's setting delay rather than the selected one, raised to at least 5 s, so a 2
    // s setting asks consoleChoiceDelay for 5.
    return program.consoleChoiceDelay(std::max(program.settingDelay(), captionsDelaySeconds));
}

void ProgramTranscription::cancelWorker() {
    // The control goes first: a cancel may run the worker to its end right here.
    if (const auto control = std::exchange(m_workerControl, nullptr))
        control->cancel();
    // Dropping the task after the cancel leaves hasWorker false until update starts another
    // worker.
    m_worker.reset();
}

void ProgramTranscription::update(ProgramMediaEngine &program) {
    setCurrentProgram(&program);
    // Every update restarts the worker, even when nothing changed, while m_readProgress survives,
    // so the new worker resumes where the old one read.
    cancelWorker();
    if (featureInForce() && program.audioRunning()) {
        setStatus(loadingStatus);
        auto control = std::make_shared<RecognitionWorkerControl>(m_timers);
        m_workerControl = control;
        // The worker gets guarded pointers, so it can notice this object or the engine going away.
        m_worker.emplace(runWorker(this, &program, std::move(control)));
        return;
    }
    // featureInForce is asked again: with a feature on but no audio running, the waiting text
    // shows.
    setStatus(featureInForce() ? waitingStatus : offStatus);
    clearTranscripts();
}

void ProgramTranscription::stop() {
    cancelWorker();
    // Only stop resets read progress; update keeps it.
    m_readProgress = {};
    clearTranscripts();
    m_redactions.clear();
    m_scheduledWords.clear();
    // countersChanged fires only when a counter was non-zero.
    if (m_lateWords != 0 || m_bleepedWords != 0) {
        m_lateWords = 0;
        m_bleepedWords = 0;
        emit countersChanged();
    }
    setStatus(stoppedStatus);
    // This second emit follows the clearing of redactions and scheduled words, which
    // clearTranscripts leaves alone.
    emit transcriptsChanged();
}

void ProgramTranscription::clearTranscripts() {
    // Redactions, scheduled words and counters are kept here; only stop clears them.
    m_host.clear();
    m_caller.clear();
    m_participantWords.clear();
    m_participantNames.clear();
    m_captionTranscripts.clear();
    m_lastCaptionPass.clear();
    emit transcriptsChanged();
}
