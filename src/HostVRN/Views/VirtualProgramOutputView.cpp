/*
 * Lets the host choose whether the session sends its program mix to a virtual audio device, set
 * the program gain, watch the level, and install or re-detect that device. Installer hooks that
 * are not supplied fall back to VirtualAudioInstaller's functions. Every session and
 * program-engine change signal leads to refresh(), which rebuilds each widget's state from the
 * session and from the cached m_deviceRegistered. install() and refreshDevice() update that cache
 * first and then call refresh(). The send switch and the gain slider hand the user's choice to the
 * session, and the widgets show the new state only once the session reports it.
 */
#include "VirtualProgramOutputView.h"

#include "AudioLevelView.h"
#include "Models/ProgramMediaEngine.h"
#include "OnAir.h"
#include "Services/HostLineSession.h"
#include "Services/NativeProgramAudio.h"
#include "Services/VirtualAudioInstaller.h"
#include "SessionCommands.h"
#include "UserFacingError.h"
#include "ViewStyle.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSlider>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

namespace {

// Colour of the program level bar.
const QColor programTint(175, 82, 222);
// Top of the gain slider in decibels: the slider runs 0..18 in steps of 1 dB, for both arrow keys
// and page keys.
constexpr int maximumGain = 18;

// A secondary-styled, word-wrapped caption used for the explanatory notes and the device state
// line.
QLabel *caption(const QString &text, QWidget *parent) {
    QLabel *label = ViewStyle::label(text, ViewStyle::Text::caption, parent);
    ViewStyle::makeSecondary(label);
    label->setWordWrap(true);
    return label;
}

// Error-styled label at callout size; refresh() keeps it hidden while it has no text.
QLabel *redCallout(QWidget *parent) {
    QLabel *label = ViewStyle::errorLabel(parent);
    ViewStyle::setStyle(label, ViewStyle::Text::callout);
    return label;
}

} // namespace

VirtualProgramOutputView::VirtualProgramOutputView(std::shared_ptr<HostLineSession> session,
                                                   Installer installer, QWidget *parent)
    : QGroupBox(QStringLiteral("Virtual program output"), parent), m_session(std::move(session)),
      m_installer(std::move(installer)) {
    // The system's device is watched only together with the system's installer.
    if (!m_installer.isRegistered && !m_installer.open && !m_installer.watch)
        m_installer.watch = &VirtualAudioInstaller::watchRegistration;
    // Each hook that is still empty gets the system default, so isRegistered and open are never
    // empty after this point.
    if (!m_installer.isRegistered)
        m_installer.isRegistered = &VirtualAudioInstaller::isRegistered;
    if (!m_installer.open)
        m_installer.open = &VirtualAudioInstaller::open;
    // Cached registration; only refreshDevice() reads it again after construction.
    m_deviceRegistered = m_installer.isRegistered();
    // The section and the program output follow the device as PipeWire announces it.
    if (m_installer.watch)
        m_watch = m_installer.watch(this, [this] { refreshDevice(); });

    // Margins and spacing of the box's column, in pixels.
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(6, 6, 6, 6);
    column->setSpacing(10);

    m_send = new QCheckBox(QStringLiteral("Send program to Varnow Audio Mix"), this);
    OnAir::declare(m_send);
    // Connected to clicked rather than toggled, so only a user's click starts a command, never the
    // programmatic setChecked() in refresh().
    connect(m_send, &QCheckBox::clicked, this, &VirtualProgramOutputView::sendClicked);
    column->addWidget(m_send);
    column->addWidget(caption(QStringLiteral("The program mix includes your send audio and "
                                             "caller audio. Headphone volume is separate."),
                              this));
    // Shown only while there is no session; refresh() hides it otherwise.
    m_noSession =
        caption(QStringLiteral("Connect to a session to enable program audio output."), this);
    column->addWidget(m_noSession);

    m_gainRow = new QWidget(this);
    auto *gainRow = new QHBoxLayout(m_gainRow);
    gainRow->setContentsMargins(0, 0, 0, 0);
    gainRow->addWidget(
        ViewStyle::label(QStringLiteral("Program gain"), ViewStyle::Text::body, m_gainRow));
    m_gain = new QSlider(Qt::Horizontal, m_gainRow);
    m_gain->setRange(0, maximumGain);
    m_gain->setSingleStep(1);
    m_gain->setPageStep(1);
    m_gain->setAccessibleName(QStringLiteral("Program gain"));
    OnAir::declare(m_gain);
    m_gain->setMinimumWidth(200);
    gainRow->addWidget(m_gain, 1);
    m_gainText = ViewStyle::label(QString(), ViewStyle::Text::body, m_gainRow);
    // Reserves the width of the widest text ("+18 dB", the slider's top) so the slider does not
    // shift as the number changes.
    m_gainText->setMinimumWidth(m_gainText->fontMetrics().horizontalAdvance(gainText(18)) + 4);
    m_gainText->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    gainRow->addWidget(m_gainText);
    // Every slider move goes straight to the engine; refresh() blocks this signal while it writes
    // the engine's value back, so the two do not feed each other.
    connect(m_gain, &QSlider::valueChanged, this, [this](int decibels) {
        if (m_session)
            m_session->program().setAudioOnlyOutputGain(decibels);
    });
    column->addWidget(m_gainRow);

    // Starts at level 0 and is shown only while program audio runs unpaused.
    m_level = new AudioLevelView(QStringLiteral("Program level"), 0, programTint, this);
    column->addWidget(m_level);

    m_deviceNote = caption(QString(), this);
    m_deviceNote->setObjectName(QStringLiteral("deviceState"));
    column->addWidget(m_deviceNote);
    m_deviceRow = new QWidget(this);
    auto *deviceRow = new QHBoxLayout(m_deviceRow);
    deviceRow->setContentsMargins(0, 0, 0, 0);
    m_install = new QPushButton(QStringLiteral("Install Audio Device"), m_deviceRow);
    m_install->setAutoDefault(false);
    connect(m_install, &QPushButton::clicked, this, &VirtualProgramOutputView::install);
    deviceRow->addWidget(m_install);
    m_refresh = new QPushButton(QStringLiteral("Refresh Device"), m_deviceRow);
    m_refresh->setAutoDefault(false);
    connect(m_refresh, &QPushButton::clicked, this, &VirtualProgramOutputView::refreshDevice);
    deviceRow->addWidget(m_refresh);
    deviceRow->addStretch(1);
    column->addWidget(m_deviceRow);

    m_engineError = redCallout(this);
    column->addWidget(m_engineError);
    m_installerErrorLabel = redCallout(this);
    column->addWidget(m_installerErrorLabel);

    // Without a session nothing is connected, and only the install and refresh buttons change the
    // view.
    if (m_session) {
        HostLineSession *s = m_session.get();
        for (auto signal :
             {&HostLineSession::programRequestedChanged, &HostLineSession::programAvailableChanged,
              &HostLineSession::phaseChanged, &HostLineSession::isPerformingCommandChanged,
              &HostLineSession::inputsChanged})
            connect(s, signal, this, &VirtualProgramOutputView::refresh);
        ProgramMediaEngine &program = s->program();
        for (auto signal :
             {&ProgramMediaEngine::audioOnlyOutputGainChanged,
              &ProgramMediaEngine::audioRunningChanged, &ProgramMediaEngine::outputPausedChanged,
              &ProgramMediaEngine::levelChanged, &ProgramMediaEngine::errorChanged})
            connect(&program, signal, this, &VirtualProgramOutputView::refresh);
    }
    // Sets every visibility and text before the box is first shown.
    refresh();
}

// Truncates toward zero and ignores anything non-finite: 7.9 gives "+7 dB", and NaN gives "+0 dB".
QString VirtualProgramOutputView::gainText(double decibels) {
    const double whole = std::isfinite(decibels) ? std::trunc(decibels) : 0;
    return QStringLiteral("+") + QString::number(qint64(whole)) + QStringLiteral(" dB");
}

void VirtualProgramOutputView::sendClicked(bool on) {
    refresh(); // shows the page's choice until it reports the new one
    if (!m_session)
        return;
    // The QPointer drops the command if the view is gone by the time the answer comes.
    const auto sending = [self = QPointer<VirtualProgramOutputView>(this), on] {
        if (self && self->m_session)
            SessionCommands::perform(self->m_session, QStringLiteral("program"), on);
    };
    // On air the program leaves the device at once: the host is asked first.
    if (m_question)
        return;
    // The condition passed is true only when switching off during a connected session; the
    // returned box is kept so that later clicks can see a question is pending.
    m_question = OnAir::confirm(
        this, !on && m_session->connected(),
        QStringLiteral("Stop sending the program to Varnow Audio Mix?"),
        QStringLiteral("Stop Sending"),
        QStringLiteral("The program goes off the air until you turn it back on. Your callers "
                       "stay on the line."),
        sending);
}

// Checks run in priority order, so the first matching case wins. For example, registered with a
// session that is not requested gives "you turned it off", even if audio would play.
QString VirtualProgramOutputView::deviceStateText(const DeviceFacts &facts) {
    // One plain sentence of the device's state.
    if (!facts.registered)
        return QStringLiteral("Varnow Audio Mix is not installed; install it to send the "
                              "program to other apps.");
    // The host's own choice first: nothing else is to blame for the silence.
    if (facts.session && !facts.programRequested)
        return QStringLiteral("The program is not sent to Varnow Audio Mix: you turned it off.");
    if (facts.session && facts.programPlaying)
        return QStringLiteral("The program is playing into Varnow Audio Mix.");
    // With no session, or a session whose page lists no named input, only the set-up sentence
    // applies.
    if (!facts.session || !facts.inputsListed)
        return QStringLiteral(
            "Varnow Audio Mix is installed and takes the program once host audio is set up.");
    if (!facts.programAvailable)
        return QStringLiteral("Varnow Audio Mix is installed, but the host line cannot use it "
                              "yet.");
    return QStringLiteral("Varnow Audio Mix is installed and ready for the program.");
}

void VirtualProgramOutputView::refresh() {
    const HostLineSession *s = m_session.get();
    // While a command runs, the send switch and Refresh Device are disabled so that a second
    // command cannot overlap it.
    const bool busy = s && s->isPerformingCommand();
    {
        const QSignalBlocker blocker(m_send);
        m_send->setChecked(s ? s->programRequested() : true);
    }
    m_send->setEnabled(s && s->phase() != QLatin1String("loading") && !busy);
    m_noSession->setVisible(!s);

    m_gainRow->setVisible(s != nullptr);
    // Playing means the engine's audio runs and its output is not paused; the level bar and
    // programPlaying both depend on it.
    const bool playing = s && s->program().audioRunning() && !s->program().outputPaused();
    m_level->setVisible(playing);
    if (s) {
        const ProgramMediaEngine &program = s->program();
        // While the user drags, the slider is left alone and only the label follows the engine. A
        // gain of 6.6 shows slider position 7 and the label "+6 dB".
        if (!m_gain->isSliderDown()) {
            const QSignalBlocker blocker(m_gain);
            m_gain->setValue(int(std::lround(program.audioOnlyOutputGain())));
        }
        m_gainText->setText(gainText(program.audioOnlyOutputGain()));
        m_level->setLevel(program.level());
    }

    // The device buttons show while there is no session or the program output is not yet usable.
    m_deviceRow->setVisible(!s || !s->programAvailable());
    DeviceFacts facts{.registered = m_deviceRegistered, .session = s != nullptr};
    if (s) {
        const std::optional<QString> error = s->program().error();
        // A browser lists unnamed devices before it may use the microphone: not set up yet.
        facts.inputsListed = std::any_of(
            s->inputs().begin(), s->inputs().end(), [](const HostAudioDevice &device) {
                // An input with an empty id or a blank name does not count as set up.
                return !device.id.isEmpty() && !device.name.trimmed().isEmpty();
            });
        facts.programAvailable = s->programAvailable();
        facts.programRequested = s->programRequested();
        // An empty error string counts as no failure.
        facts.programPlaying = playing && (!error || error->isEmpty());
    }
    m_deviceNote->setText(deviceStateText(facts));
    m_install->setVisible(!m_deviceRegistered);
    m_refresh->setEnabled(!busy);

    std::optional<QString> engineError = s ? s->program().error() : std::nullopt;
    // The device's absence is said once, by the sentence above.
    if (!m_deviceRegistered && engineError == NativeProgramAudio::deviceUnavailableText())
        engineError.reset();
    m_engineError->setVisible(engineError && !engineError->isEmpty());
    m_engineError->setText(engineError.value_or(QString()));
    m_installerErrorLabel->setVisible(m_installerError.has_value());
    m_installerErrorLabel->setText(m_installerError.value_or(QString()));
}

// Clears the previous error first, so a successful install removes an old message. Only
// UserFacingError and std::exception are caught; other exceptions leave this method.
void VirtualProgramOutputView::install() {
    m_installerError.reset();
    try {
        m_installer.open();
    } catch (const UserFacingError &error) {
        m_installerError = error.message();
    } catch (const std::exception &error) {
        m_installerError = QString::fromUtf8(error.what());
    }
    // What the install did shows at once, without "Refresh Device".
    refreshDevice();
}

// Re-reads the device's registration, which the watch callback and the Refresh Device button also
// use. The session is asked to refresh its program only once its page lists inputs.
void VirtualProgramOutputView::refreshDevice() {
    m_deviceRegistered = m_installer.isRegistered();
    if (m_session && !m_session->inputs().isEmpty())
        SessionCommands::perform(m_session, QStringLiteral("refreshProgram"));
    refresh();
}
