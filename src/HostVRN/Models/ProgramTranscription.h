#pragma once

#include "CaptionTranscript.h"
#include "CaptureTimeRange.h"
#include "Models/MainThreadTimers.h"
#include "Models/ProgramMediaEngineLinks.h"
#include "Models/RecognitionWorkerControl.h"
#include "ProfanityClipMode.h"
#include "ProfanityEntry.h"
#include "TranscriptWord.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

class NativeProgramAudio;
class ParakeetRecognizer;
class ProfanityWordsList;
class ProgramMediaEngine;
class SpeechEngine;
class UserDefaults;

// The transcription and profanity filter of one program engine: the host's settings, the
// switches the rest of the system asks, the status line, the rolling transcripts and
// caption models per timeline source, the censored and late counters, and the recognition
// worker that finds listed words in the undelayed audio and marks them in the timeline
// before they air. Main thread only; the worker is a main-thread task that awaits the
// recognizer's own thread.
class ProgramTranscription final : public QObject, public ProgramTranscriptionLink {
    Q_OBJECT
    Q_PROPERTY(bool filterProfanity READ filterProfanity WRITE setFilterProfanity NOTIFY
                   filterProfanityChanged)
    Q_PROPERTY(bool pixelateCaller READ pixelateCaller WRITE setPixelateCaller NOTIFY
                   pixelateCallerChanged)
    Q_PROPERTY(bool filterSevere READ filterSevere WRITE setFilterSevere NOTIFY filterSevereChanged)
    Q_PROPERTY(bool filterMild READ filterMild WRITE setFilterMild NOTIFY filterMildChanged)
    Q_PROPERTY(bool filterVeryMild READ filterVeryMild WRITE setFilterVeryMild NOTIFY
                   filterVeryMildChanged)
    Q_PROPERTY(bool liveTranscription READ liveTranscription WRITE setLiveTranscription NOTIFY
                   liveTranscriptionChanged)
    Q_PROPERTY(
        bool videoCaptions READ videoCaptions WRITE setVideoCaptions NOTIFY videoCaptionsChanged)
    Q_PROPERTY(int storedCaptionFontSize READ storedCaptionFontSize WRITE setStoredCaptionFontSize
                   NOTIFY storedCaptionFontSizeChanged)
    Q_PROPERTY(QString status READ status NOTIFY statusChanged)
    Q_PROPERTY(qint64 lateWords READ lateWords NOTIFY countersChanged)
    Q_PROPERTY(qint64 bleepedWords READ bleepedWords NOTIFY countersChanged)

public:
    // The raw values are the labels the views show; a mode is derived from the two
    // switches, never stored.
    enum class FilterMode { none, audio, audioAndVideo };
    static constexpr std::array<FilterMode, 3> allFilterModes{FilterMode::none, FilterMode::audio,
                                                              FilterMode::audioAndVideo};
    static QString rawValue(FilterMode mode);

    // Which timeline sources the filter covers; the raw value is stored and shown.
    enum class CensorTarget { callers, everyone, host };
    static constexpr std::array<CensorTarget, 3> allCensorTargets{
        CensorTarget::callers, CensorTarget::everyone, CensorTarget::host};
    static QString rawValue(CensorTarget target);

    // One live transcript line: the speaker's source, name and recent words.
    struct LiveSpeakerLine {
        uint32_t id = 0;
        QString label;
        QString text;
        bool operator==(const LiveSpeakerLine &) const = default;
    };

    static constexpr const char *censorTargetKey = "transcription.censorTarget";
    static constexpr const char *filterProfanityKey = "transcription.filterProfanity";
    static constexpr const char *pixelateCallerKey = "transcription.pixelateCaller";
    static constexpr const char *clipModeKey = "transcription.clipProfanity";
    static constexpr const char *filterSevereKey = "transcription.filterSevere";
    static constexpr const char *filterMildKey = "transcription.filterMild";
    static constexpr const char *filterVeryMildKey = "transcription.filterVeryMild";
    static constexpr const char *liveTranscriptionKey = "transcription.liveTranscription";
    static constexpr const char *videoCaptionsKey = "transcription.videoCaptions";
    static constexpr const char *captionFontSizeKey = "transcription.captionFontSize";
    static constexpr int minimumCaptionFontSize = 8;
    static constexpr int maximumCaptionFontSize = 128;

    // Loads the word list and the settings; the recognizer is created over speech without
    // loading a model. Starts nothing.
    ProgramTranscription(UserDefaults &defaults, std::shared_ptr<SpeechEngine> speech,
                         MainThreadTimers &timers = MainThreadTimers::qt(),
                         QObject *parent = nullptr);
    ~ProgramTranscription() override;

    // The engine's transcription when it is this kind (a bare engine has none).
    static ProgramTranscription *of(const ProgramMediaEngine &program);

    ProfanityWordsList &profanityWords() const { return *m_profanityWords; }
    ParakeetRecognizer &recognizer() const { return *m_recognizer; }

    // Settings: every assignment writes its key, also when the value is unchanged.
    CensorTarget censorTarget() const { return m_censorTarget; }
    void setCensorTarget(CensorTarget target);
    bool filterProfanity() const override { return m_filterProfanity; }
    void setFilterProfanity(bool on);
    bool pixelateCaller() const { return m_pixelateCaller; }
    void setPixelateCaller(bool on);
    ProfanityClipMode clipMode() const { return m_clipMode; }
    void setClipMode(ProfanityClipMode mode);
    bool filterSevere() const { return m_filterSevere; }
    void setFilterSevere(bool on);
    bool filterMild() const { return m_filterMild; }
    void setFilterMild(bool on);
    bool filterVeryMild() const { return m_filterVeryMild; }
    void setFilterVeryMild(bool on);
    bool liveTranscription() const override { return m_liveTranscription; }
    void setLiveTranscription(bool on);
    bool videoCaptions() const override { return m_videoCaptions; }
    void setVideoCaptions(bool on);
    int storedCaptionFontSize() const override { return m_storedCaptionFontSize; }
    // The caption size control rounds and clamps before it assigns.
    void setStoredCaptionFontSize(int points);

    FilterMode filterMode() const;
    // The filter (captions) switch is on and the dump delay is on, or the engine is gone.
    bool profanityFilterActive() const;
    bool videoCaptionsActive() const override;

    QString status() const { return m_status; }
    // Why the recognizer cannot run (its model could not be fetched, is missing or broke), as
    // the one sentence every view says: "Transcription unavailable: " and the reason. Set when
    // a worker fails and kept while another tries again, until one gets the recognizer ready;
    // empty while it can run.
    QString unavailableReason() const { return m_unavailableReason; }
    bool unavailable() const { return !m_unavailableReason.isEmpty(); }
    static inline const QString unavailablePrefix = QStringLiteral("Transcription unavailable: ");
    qint64 lateWords() const { return m_lateWords; }
    qint64 bleepedWords() const { return m_bleepedWords; }
    ProgramMediaEngine *currentProgram() const;
    void setCurrentProgram(ProgramMediaEngine *program) override;
    // A worker was started and not cancelled since (it may have ended on an error).
    bool hasWorker() const { return m_worker.has_value(); }
    // The running worker sleeps between passes (its next pass waits for its timer).
    bool workerPausing() const { return m_workerControl && m_workerControl->pausing(); }

    // Switches the filter with the dump delay on and no change pending, raising a delay
    // under 5 s to 5 s, then updates the worker. Otherwise changes nothing.
    void setFilterMode(FilterMode mode, ProgramMediaEngine &program);
    // The delay that choosing a filter mode, or switching captions on, asks the engine for;
    // none when it leaves the delay as it is.
    static std::optional<double> filterModeDelay(FilterMode mode,
                                                 const ProgramMediaEngine &program);
    static std::optional<double> captionsDelay(bool on, const ProgramMediaEngine &program);
    // Starts, restarts or stops the worker to match the features and the engine's audio.
    void update(ProgramMediaEngine &program) override;
    // Stops the worker and forgets every transcript, redaction and count.
    void stop() override;

    // Censor scheduling and transcript merge of one recognizer pass over start...end.
    void accept(const QList<TranscriptWord> &words, uint32_t source, double start, double end,
                NativeProgramAudio &audio, ProgramMediaEngine *program, bool captionInput);
    // Marks the listed words of a covered source in the timeline and counts them.
    void scheduleCensors(const QList<TranscriptWord> &words, uint32_t source,
                         NativeProgramAudio &audio, ProgramMediaEngine *program);
    void acceptCaption(const QList<TranscriptWord> &words, uint32_t source, double start,
                       double end);
    // The word is listed at a severity whose switch is on.
    bool shouldFilter(const QString &text) const;

    // Rolling transcripts: source 0, source 2, and every other (participant) source.
    const QList<TranscriptWord> &host() const { return m_host; }
    const QList<TranscriptWord> &caller() const { return m_caller; }
    QList<TranscriptWord> participantWords(uint32_t source) const;
    // The listed words already marked for a source, and the ranges shown masked.
    QList<TranscriptWord> scheduledWords(uint32_t source) const;
    QList<CaptureTimeRange> redactions(uint32_t source) const;

    // Live lines and captions; every time is host-clock seconds.
    void redact(uint32_t source, const CaptureTimeRange &range) override;
    QString liveText(uint32_t source, double at) const;
    QList<LiveSpeakerLine> liveLines(double at) const;
    QList<CaptionBlock> captionBlocks(double at, bool hostOnly) const override;
    QString caption(double at, bool forVideo, bool hostOnly) const;

signals:
    void censorTargetChanged();
    void filterProfanityChanged();
    void pixelateCallerChanged();
    void clipModeChanged();
    void filterSevereChanged();
    void filterMildChanged();
    void filterVeryMildChanged();
    void liveTranscriptionChanged();
    void videoCaptionsChanged();
    void storedCaptionFontSizeChanged();
    void statusChanged();
    void unavailableReasonChanged();
    void countersChanged();
    // Transcripts, captions or redactions changed: live lines and captions read anew.
    void transcriptsChanged();

private:
    // Delays up to this leave the captions less time: they pace faster.
    static constexpr double shortDelaySeconds = 3;

    void readSettings();
    void setSwitch(bool &field, bool on, const char *key, void (ProgramTranscription::*changed)());
    void setStatus(const QString &status);
    void setUnavailableReason(const QString &sentence);
    // A worker ended on `reason`: the status and the views say the one sentence.
    void fail(const QString &reason);
    QString listeningStatus() const;
    bool featureInForce() const;
    void cancelWorker();
    void clearTranscripts();
    bool targets(uint32_t source) const;
    // A listed word found again: the stored one (and its masked range) covers both.
    void widen(uint32_t source, TranscriptWord &stored, const TranscriptWord &found);
    QList<TranscriptWord> &transcriptOf(uint32_t source);
    const QList<TranscriptWord> *findTranscript(uint32_t source) const;
    QString display(const TranscriptWord &word, uint32_t source) const;
    QString speakerLabel(uint32_t source) const;
    QList<uint32_t> speakerSources() const;

    // The worker and its passes (ProgramTranscriptionWorker.cpp).
    static QCoro::Task<void> runWorker(QPointer<ProgramTranscription> self,
                                       QPointer<ProgramMediaEngine> program,
                                       std::shared_ptr<RecognitionWorkerControl> control);
    struct Pass;
    // How far the worker has read each source and how fast the recognizer has been: kept
    // across workers, so restarting one for a setting reopens no window and does not forget
    // the pace. Cleared only when program audio stops.
    struct ReadProgress {
        // Where a source's audio had arrived when its last detection window was read (never
        // past that window's end), who spoke on it then, and whether the filter covered it.
        struct Coverage {
            double end = 0;
            std::optional<QString> participant;
            bool filtered = false;
        };
        std::map<uint32_t, Coverage> covered;
        // The sources read by the last detection pass, in order.
        QList<uint32_t> read;
        // Recognizer seconds per second of audio: rises at once, falls gently.
        double pace = 0;
    };
    static QList<uint32_t> sourcesToRead(const Pass &pass);
    static QCoro::Task<bool> detectionPass(Pass &pass, QList<uint32_t> &active);
    static QCoro::Task<bool> captionPass(Pass &pass, const QList<uint32_t> &active);

    UserDefaults &m_defaults;
    MainThreadTimers &m_timers;
    std::unique_ptr<ProfanityWordsList> m_profanityWords;
    CensorTarget m_censorTarget = CensorTarget::callers;
    bool m_filterProfanity = false;
    bool m_pixelateCaller = false;
    ProfanityClipMode m_clipMode = ProfanityClipMode::middle;
    bool m_filterSevere = true;
    bool m_filterMild = true;
    bool m_filterVeryMild = false;
    std::map<uint32_t, QList<TranscriptWord>> m_scheduledWords;
    bool m_liveTranscription = false;
    bool m_videoCaptions = false;
    int m_storedCaptionFontSize = 26;
    QString m_status;
    QString m_unavailableReason;
    QList<TranscriptWord> m_host;
    QList<TranscriptWord> m_caller;
    std::map<uint32_t, QList<TranscriptWord>> m_participantWords;
    std::map<uint32_t, CaptionTranscript> m_captionTranscripts;
    std::map<uint32_t, double> m_lastCaptionPass;
    std::map<uint32_t, QString> m_participantNames;
    qint64 m_lateWords = 0;
    qint64 m_bleepedWords = 0;
    std::map<uint32_t, QList<CaptureTimeRange>> m_redactions;
    QPointer<ProgramMediaEngine> m_currentProgram;
    // The running worker's cancellation and its task (kept until the next update or stop).
    std::shared_ptr<RecognitionWorkerControl> m_workerControl;
    std::optional<QCoro::Task<void>> m_worker;
    ReadProgress m_readProgress;
    std::unique_ptr<ParakeetRecognizer> m_recognizer;
};
