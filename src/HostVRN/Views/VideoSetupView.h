#pragma once

#include "Models/MainThreadTimers.h"
#include "Services/CameraSource.h"
#include "Views/ViewActions.h"
#include "Views/VirtualProgramOutputView.h"

#include <QDialog>
#include <QList>
#include <QPointer>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

class CameraController;
class DumpDelayView;
class HostLineSession;
class NativeHostAudioControls;
class PictureBox;
class QCheckBox;
class QMessageBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QProgressBar;
class QPushButton;
class QTabWidget;

// The "Audio/Video Setup" sheet: the host's audio devices and tests with the virtual program
// output, the camera with its capture size, preview and delayed feed to the virtual camera,
// and the delay and transcription settings, as tabs chosen by where it was opened. It
// cleans nothing up when it closes: that is the presenter's business.
class VideoSetupView : public QDialog {
    Q_OBJECT
public:
    enum class Tab { audio, video, delayAndTranscribe };

    struct Inputs {
        std::shared_ptr<HostLineSession> audioSession; // none: no audio controls
        bool videoCallOpen = false;                    // withholds the Audio and Video tabs
        bool screening = false;                        // withholds the program-output parts
        friend bool operator==(const Inputs &, const Inputs &) = default;
    };
    struct Environment {
        OpenWindowAction openWindow; // the delay settings' Preview button
        MainThreadTimers *timers = nullptr;
        VirtualProgramOutputView::Installer installer;
        // The height of the main screen's visible area; the default asks the primary screen.
        std::function<std::optional<int>()> screenHeight;
    };

    static inline const QString videoCallNoteText = QStringLiteral(
        "During a video call, the call uses your camera and microphone and sends its own "
        "picture to Varnow Camera (Virtual). The Audio and Video tabs, with \"Stop Camera\" and "
        "\"Send video to Varnow Camera (Virtual)\", come back when the video call ends.");
    static constexpr int sheetWidth = 660;
    static constexpr int tallestSheet = 780;

    VideoSetupView(CameraController &camera, Inputs inputs, Environment environment,
                   QWidget *parent = nullptr);
    ~VideoSetupView() override;

    // min(H − 100, 780) for a screen of visible height H (780 without one), never below
    // what the content needs.
    static int sheetHeight(std::optional<int> visibleHeight, int contentMinimum);

    // New inputs rebuild the tabs, keeping the selected one when it stays.
    void setInputs(Inputs inputs);
    const Inputs &inputs() const { return m_inputs; }
    QList<Tab> tabs() const { return m_tabs; }
    Tab selectedTab() const { return m_selectedTab; }
    void selectTab(Tab tab);
    bool virtualCameraEnabled() const { return m_virtualCameraEnabled; }

    QTabWidget *tabWidget() const { return m_tabWidget; }
    // Shown only during a video call: why only Delay & Transcribe is there.
    QLabel *videoCallNote() const { return m_videoCallNote; }
    QPushButton *closeButton() const { return m_close; }
    NativeHostAudioControls *audioControls() const;
    VirtualProgramOutputView *outputView() const { return m_outputView; }
    DumpDelayView *delayView() const;
    QList<QLabel *> videoDescriptions() const { return m_descriptions; }
    QComboBox *cameraPicker() const { return m_cameraPicker; }
    QPushButton *refreshCamerasButton() const { return m_refreshCameras; }
    QWidget *captureSizeRow() const { return m_sizeRow; }
    QComboBox *captureSizePicker() const { return m_sizePicker; }
    PictureBox *previewBox() const { return m_preview; }
    QLabel *previewSizeLabel() const { return m_previewSize; }
    QPushButton *startStopButton() const { return m_startStop; }
    QProgressBar *cameraSpinner() const { return m_cameraSpinner; }
    QGroupBox *delayNote() const { return m_delayNote; }
    QCheckBox *sendSwitch() const { return m_send; }
    QLabel *sendingNote() const { return m_sendingNote; }
    QWidget *notEnabledRow() const { return m_notEnabledRow; }
    QPushButton *enableCameraButton() const { return m_enableCamera; }
    QLabel *notIncludedNote() const { return m_notIncluded; }
    QLabel *cameraError() const { return m_cameraError; }

protected:
    void showEvent(QShowEvent *event) override;

private:
    void buildTabs();
    QWidget *makeAudioTab();
    QWidget *makeVideoTab();
    QWidget *makeDelayTab();
    void tabChanged();
    QCoro::Task<void> readVirtualCamera();
    void refreshVideo();
    void refreshPreview();
    void followCameraChoice();
    void discoverIdleDevices();
    void watchSession();
    void fitHeight();
    void stopTheFeed(const QString &question, const QString &action, const QString &consequence,
                     std::function<void()> stop);
    static QString sizeLabel(const std::optional<CameraCaptureSize> &size);

    CameraController &m_camera;
    Inputs m_inputs;
    Environment m_environment;
    QList<Tab> m_tabs;
    Tab m_selectedTab = Tab::audio;
    bool m_virtualCameraEnabled = false;
    bool m_shownOnce = false;
    bool m_rebuilding = false;
    std::pair<QString, QString> m_cameraChoice; // selected camera and its size label
    QMetaObject::Connection m_sessionPhase;

    QTabWidget *m_tabWidget = nullptr;
    QLabel *m_videoCallNote = nullptr;
    QPushButton *m_close = nullptr;
    QPointer<NativeHostAudioControls> m_audioControls;
    QPointer<VirtualProgramOutputView> m_outputView;
    QPointer<DumpDelayView> m_delayView;
    QList<QLabel *> m_descriptions;
    QComboBox *m_cameraPicker = nullptr;
    QPushButton *m_refreshCameras = nullptr;
    QWidget *m_sizeRow = nullptr;
    QComboBox *m_sizePicker = nullptr;
    PictureBox *m_preview = nullptr;
    QLabel *m_previewSize = nullptr;
    QPushButton *m_startStop = nullptr;
    QProgressBar *m_cameraSpinner = nullptr;
    QGroupBox *m_delayNote = nullptr;
    QCheckBox *m_send = nullptr;
    QLabel *m_sendingNote = nullptr;
    QWidget *m_notEnabledRow = nullptr;
    QPushButton *m_enableCamera = nullptr;
    QLabel *m_notIncluded = nullptr;
    QLabel *m_cameraError = nullptr;
    QPointer<QMessageBox> m_feedQuestion;
};
