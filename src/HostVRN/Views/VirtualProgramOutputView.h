#pragma once

#include <QGroupBox>
#include <QPointer>
#include <functional>
#include <memory>
#include <optional>

class AudioLevelView;
class HostLineSession;
class QCheckBox;
class QLabel;
class QMessageBox;
class QPushButton;
class QSlider;

// The "Virtual program output" box of the setup sheet: whether the session's page sends
// the program to "Varnow Audio Mix", the program gain and level, and installing or
// re-detecting the device. Works without a session too (install and refresh only).
class VirtualProgramOutputView : public QGroupBox {
    Q_OBJECT
public:
    // The device's presence and its installer; the defaults are VirtualAudioInstaller's.
    struct Installer {
        std::function<bool()> isRegistered;
        std::function<void()> open; // throws UserFacingError
        // Calls back on the view's thread while the handle lives, whenever the device comes
        // or goes; absent: no watch.
        std::function<std::shared_ptr<void>(QObject *context, std::function<void()> changed)> watch;
    };

    explicit VirtualProgramOutputView(std::shared_ptr<HostLineSession> session,
                                      Installer installer = {}, QWidget *parent = nullptr);

    // "+7 dB": the whole decibels of the gain.
    static QString gainText(double decibels);
    // What the section knows of the device and the program.
    struct DeviceFacts {
        bool registered = false;       // the device is present
        bool session = false;          // there is an audio session
        bool inputsListed = false;     // its page lists microphones (its audio is set up)
        bool programAvailable = false; // its page reports the program output usable
        bool programRequested = false; // the host wants the program sent
        bool programPlaying = false;   // program audio runs into the device, without failure
    };
    // The device's state in words: missing, installed, ready, or carrying the program.
    static QString deviceStateText(const DeviceFacts &facts);

    bool deviceRegistered() const { return m_deviceRegistered; }
    const std::optional<QString> &installerError() const { return m_installerError; }

    QCheckBox *sendSwitch() const { return m_send; }
    QLabel *noSessionNote() const { return m_noSession; }
    QWidget *gainRow() const { return m_gainRow; }
    QSlider *gainSlider() const { return m_gain; }
    QLabel *gainLabel() const { return m_gainText; }
    AudioLevelView *levelBar() const { return m_level; }
    QWidget *deviceRow() const { return m_deviceRow; }
    QLabel *deviceNote() const { return m_deviceNote; } // the state line, always shown
    QPushButton *installButton() const { return m_install; }
    QPushButton *refreshButton() const { return m_refresh; }
    QLabel *engineErrorLabel() const { return m_engineError; }
    QLabel *installerErrorLabel() const { return m_installerErrorLabel; }

private:
    void refresh();
    void sendClicked(bool on);
    void install();
    void refreshDevice();

    std::shared_ptr<HostLineSession> m_session;
    Installer m_installer;
    bool m_deviceRegistered = false;
    std::optional<QString> m_installerError;
    std::shared_ptr<void> m_watch; // goes before the view
    QPointer<QMessageBox> m_question;

    QCheckBox *m_send = nullptr;
    QLabel *m_noSession = nullptr;
    QWidget *m_gainRow = nullptr;
    QSlider *m_gain = nullptr;
    QLabel *m_gainText = nullptr;
    AudioLevelView *m_level = nullptr;
    QWidget *m_deviceRow = nullptr;
    QLabel *m_deviceNote = nullptr;
    QPushButton *m_install = nullptr;
    QPushButton *m_refresh = nullptr;
    QLabel *m_engineError = nullptr;
    QLabel *m_installerErrorLabel = nullptr;
};
