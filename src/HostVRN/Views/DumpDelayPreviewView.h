#pragma once

#include "Models/MainThreadTimers.h"

#include <QImage>
#include <QList>
#include <QPointer>
#include <QScrollArea>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

class AudioLevelView;
class AudioSetupPreferences;
class CameraController;
class CaptionFontSizeControl;
class ConsoleDumpBar;
class PermissionService;
class PreviewAudioMonitor;
class ProgramMediaEngine;
class ProgramPreview;
class ProgramTranscription;
class QComboBox;
class QLabel;
class QPushButton;
class QVBoxLayout;
class SpeakerTranscriptText;
class TranscriptionOptions;
class UserDefaults;

// The content of the "Dump Delay Preview" window: the live picture beside the delayed,
// censored one, input and output levels, headphone listening, an always-open dump bar and
// the transcript next to what leaves the delay. While it is open the program preview is
// on; when nothing else feeds the program it starts the selected camera and program audio
// itself, and on closing hands exactly those back to the engine to stop.
class DumpDelayPreviewView : public QScrollArea {
    Q_OBJECT
public:
    static inline const QString microphoneDeniedText =
        QStringLiteral("Allow microphone access in your system's privacy settings.");
    static inline const QString noVideoText =
        QStringLiteral("No video: this show is audio only, and no camera is running.");

    // A missing camera leaves the camera steps out.
    DumpDelayPreviewView(ProgramMediaEngine &program, CameraController *camera,
                         AudioSetupPreferences &preferences, UserDefaults &defaults,
                         std::shared_ptr<PermissionService> permissions,
                         MainThreadTimers &timers = MainThreadTimers::qt(),
                         QWidget *parent = nullptr);
    ~DumpDelayPreviewView() override;

    void startPreview();
    void stopPreview();
    QCoro::Task<void> prepareInputs();
    void refresh();

    bool preparing() const { return m_preparing; }
    bool ownsAudio() const { return m_ownsAudio; }
    bool ownsCamera() const { return m_ownsCamera; }
    const std::optional<QString> &error() const { return m_error; }

    // Derived values at a host-clock time.
    QImage freshInput(double now) const;
    QImage freshOutput(double now) const;
    QString outputPlaceholder(double now) const;
    double inputLevel(double now) const;

    PreviewAudioMonitor &monitor() const { return *m_monitor; }
    QComboBox *listenPicker() const { return m_listen; }
    QPushButton *muteButton() const { return m_mute; }
    QPushButton *startInputsButton() const { return m_startInputs; }
    QLabel *errorLabel() const { return m_errorLabel; }
    QLabel *outputTitle() const { return m_outputTitle; }
    QLabel *inputPlaceholder() const;
    QLabel *outputPlaceholderLabel() const;
    ConsoleDumpBar *dumpBar() const { return m_bar; }
    AudioLevelView *inputMeter() const { return m_inputMeter; }
    QLabel *transcriptHint() const { return m_hint; }
    // Why transcription cannot run, while it cannot.
    QLabel *transcriptionNote() const { return m_unavailable; }
    // Shown in place of the pictures while an audio-only show has no camera running.
    QLabel *noVideoNote() const { return m_noVideo; }
    QWidget *inputPanel() const { return m_inputPanel; }
    QLabel *inputTranscript() const { return m_inputText; }
    SpeakerTranscriptText *outputCaption() const { return m_outputCaption; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    bool hasActiveFeed() const;
    void refreshTranscript(double now);
    void watchWindow();

    ProgramMediaEngine &m_program;
    QPointer<CameraController> m_camera;
    AudioSetupPreferences &m_preferences;
    std::shared_ptr<PermissionService> m_permissions;
    ProgramPreview *m_preview;
    ProgramTranscription *m_transcription;
    std::unique_ptr<PreviewAudioMonitor> m_monitor;
    bool m_preparing = false;
    bool m_ownsAudio = false;
    bool m_ownsCamera = false;
    std::optional<QString> m_error;
    QPointer<QWidget> m_watchedWindow;

    QComboBox *m_listen = nullptr;
    QWidget *m_inputPanel = nullptr;
    AudioLevelView *m_inputMeter = nullptr;
    QPushButton *m_mute = nullptr;
    std::optional<bool> m_shownMuted; // what the mute button shows
    ConsoleDumpBar *m_bar = nullptr;
    TranscriptionOptions *m_options = nullptr;
    CaptionFontSizeControl *m_fontSize = nullptr;
    QLabel *m_filterNote = nullptr;
    QLabel *m_hint = nullptr;
    QLabel *m_unavailable = nullptr;
    QLabel *m_noVideo = nullptr;
    QWidget *m_lines = nullptr;
    QVBoxLayout *m_linesLayout = nullptr;
    QLabel *m_inputText = nullptr;
    SpeakerTranscriptText *m_outputCaption = nullptr;
    QLabel *m_status = nullptr;
    QLabel *m_outputTitle = nullptr;
    QWidget *m_outputPanel = nullptr;
    AudioLevelView *m_outputMeter = nullptr;
    QWidget *m_progress = nullptr;
    QLabel *m_errorLabel = nullptr;
    QPushButton *m_startInputs = nullptr;
};
