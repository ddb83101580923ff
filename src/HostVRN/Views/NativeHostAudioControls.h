#pragma once

#include "Models/HostAudioSnapshot.h"

#include <QList>
#include <QWidget>
#include <optional>
#include <memory>

struct AudioDeviceList;
class AudioLevelView;
class HostLineSession;
class QCheckBox;
class QComboBox;
class QTimer;
class QFormLayout;
class QGroupBox;
class QLabel;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QSlider;
class QVBoxLayout;

// The host's audio block of the setup sheet over one session (a show's host line or the
// local audio setup): devices, output volume, the computer audio sent with the microphone,
// and the microphone and speaker tests. Every control calls the session; everything shown
// is the session's state, so a choice shows once the session has stored it.
class NativeHostAudioControls : public QWidget {
    Q_OBJECT
public:
    // While screening only the devices and the error line are shown, without level bars.
    NativeHostAudioControls(std::shared_ptr<HostLineSession> session, bool screening,
                            QWidget *parent = nullptr);

    const std::shared_ptr<HostLineSession> &session() const { return m_session; }
    double outputVolume() const { return m_outputVolume; }
    bool editingVolume() const { return m_editingVolume; }
    // "100%" in the user's locale.
    static QString percentText(double volume);

    QWidget *header() const { return m_header; }
    QLabel *statusLabel() const { return m_status; }
    QLabel *detailLabel() const { return m_detail; }
    QProgressBar *spinner() const { return m_spinner; }
    QComboBox *microphonePicker() const { return m_microphone; }
    QPushButton *refreshDevicesButton() const { return m_refreshDevices; }
    AudioLevelView *microphoneLevel() const { return m_microphoneLevel; }
    QComboBox *speakerPicker() const { return m_speaker; }
    QLabel *systemDefaultLabel() const { return m_systemDefault; }
    AudioLevelView *hostAudioLevel() const { return m_hostLevel; }
    QWidget *volumeRow() const { return m_volumeRow; }
    QSlider *volumeSlider() const { return m_volume; }
    QLabel *volumeText() const { return m_volumeText; }
    QGroupBox *sentToCallers() const { return m_sent; }
    QComboBox *modePicker() const { return m_mode; }
    QPushButton *findApplicationsButton() const { return m_findApps; }
    QScrollArea *applicationList() const { return m_appList; }
    QList<QCheckBox *> applicationSwitches() const { return m_appSwitches; }
    QLabel *liveNote() const { return m_liveNote; }
    QLabel *selectNote() const { return m_selectNote; }
    QWidget *errorLine() const { return m_errorLine; }
    QLabel *errorLabel() const { return m_error; }
    QPushButton *stopAndPlaybackButton() const { return m_stopAndPlayback; }
    QPushButton *restartTestButton() const { return m_restartTest; }
    QPushButton *startTestButton() const { return m_startTest; }
    QPushButton *testSpeakersButton() const { return m_testSpeakers; }
    QPushButton *setUpAudioButton() const { return m_setUpAudio; }
    // The system has answered which devices it has (asked off the main thread).
    bool systemDevicesDetected() const { return m_systemDevices.has_value(); }

protected:
    void showEvent(QShowEvent *event) override;

private:
    void refresh();
    void syncVolume();
    void rebuildApplications();
    void volumeMoved(int position);
    void switchApplication(const QString &id, bool on);
    static void fillDevices(QComboBox *picker, const QList<HostAudioDevice> &devices,
                            const QString &placeholder);
    // Asks the system for its own devices on a worker thread (a round trip to the sound
    // server); the answer refreshes the view. Once (which also starts watching the system's
    // devices), again on Refresh Audio Devices and whenever the system's devices change;
    // keepShown leaves the devices shown until the answer comes.
    void detectSystemDevices(bool keepShown = false);
    void systemDevicesFound(const AudioDeviceList &list);
    // Shows the chosen device; one the list lacks shows as the system default (none
    // chosen) or else as the given hint.
    static void showSelected(QComboBox *picker, const QString &id, const QString &unlisted);

    std::shared_ptr<HostLineSession> m_session;
    const bool m_screening;
    double m_outputVolume = 1.0;
    bool m_editingVolume = false;
    bool m_syncingVolume = false;
    QList<HostAudioDevice> m_shownApps;
    // The system's devices, "System default" first; each list empty when it has none of
    // the kind. Absent while the system is being asked.
    struct SystemDevices {
        bool listed = false; // the system could be asked
        QList<HostAudioDevice> microphones;
        QList<HostAudioDevice> speakers;
    };
    std::optional<SystemDevices> m_systemDevices;
    int m_detection = 0; // an older detection's answer is dropped
    std::shared_ptr<void> m_deviceWatch; // while it lives, device changes refresh the list
    bool m_watchAsked = false;
    QTimer *m_deviceChange = nullptr;      // one refresh for a burst of changes
    bool m_systemMicrophonesShown = false; // the pickers show the system's lists
    bool m_systemSpeakersShown = false;

    QWidget *m_header = nullptr;
    QLabel *m_icon = nullptr;
    QLabel *m_status = nullptr;
    QLabel *m_detail = nullptr;
    QProgressBar *m_spinner = nullptr;
    QFormLayout *m_devices = nullptr;
    QComboBox *m_microphone = nullptr;
    QPushButton *m_refreshDevices = nullptr;
    AudioLevelView *m_microphoneLevel = nullptr;
    QComboBox *m_speaker = nullptr;
    QLabel *m_systemDefault = nullptr;
    AudioLevelView *m_hostLevel = nullptr;
    QWidget *m_volumeRow = nullptr;
    QSlider *m_volume = nullptr;
    QLabel *m_volumeText = nullptr;
    QGroupBox *m_sent = nullptr;
    QComboBox *m_mode = nullptr;
    QPushButton *m_findApps = nullptr;
    QScrollArea *m_appList = nullptr;
    QVBoxLayout *m_appLayout = nullptr;
    QList<QCheckBox *> m_appSwitches;
    QLabel *m_liveNote = nullptr;
    QLabel *m_selectNote = nullptr;
    QWidget *m_errorLine = nullptr;
    QLabel *m_error = nullptr;
    QWidget *m_bottom = nullptr;
    QPushButton *m_stopAndPlayback = nullptr;
    QPushButton *m_restartTest = nullptr;
    QPushButton *m_startTest = nullptr;
    QPushButton *m_testSpeakers = nullptr;
    QPushButton *m_setUpAudio = nullptr;
};
