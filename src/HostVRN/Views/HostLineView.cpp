/*
 * Builds and drives the modal sheet for a host line. The constructor lays out the rows and wires
 * the buttons to session commands or to the caller's Actions. Every session signal ends in
 * refresh(), which derives all visibility, enablement and focus from the session's phase, status,
 * error and busy flag, the Inputs and the closing flag. Two coroutines run beside it. One is a
 * single automatic "prepare" on the first idle phase. The other asks a hidden console page whether
 * video is offered when the show listing does not say so. Both hold only a QPointer to the sheet,
 * because it may be gone when they resume.
 */
#include "HostLineView.h"

#include "Icons.h"
#include "LiveSessionQuestion.h"
#include "OnAir.h"
#include "ServerLabel.h"
#include "Services/HostLineSession.h"
#include "SessionCommands.h"
#include "ShowBrowserView.h"
#include "ViewStyle.h"
#include "WindowBehaviour.h"

#include <QCloseEvent>
#include <QCoroTimer>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace {

// Edge length in pixels of the phone status symbol; the label's fixed size and the pixmap drawn
// into it both use it.
constexpr int statusIconSize = 20;

} // namespace

HostLineView::HostLineView(Inputs inputs, std::shared_ptr<HostLineSession> session, Actions actions,
                           AuthenticatedShowBrowser::Environment probeEnvironment, QWidget *parent)
    : QDialog(parent), m_inputs(std::move(inputs)), m_session(std::move(session)),
      m_actions(std::move(actions)), m_probeEnvironment(std::move(probeEnvironment)) {
    setWindowModality(Qt::WindowModal);
    setWindowTitle(m_inputs.show.title);
    WindowBehaviour::addCloseKeys(this, false); // Escape is the dialog's own
    WindowBehaviour::passQuitKey(this);
    // The shared sheet layout supplies the column, title, subtitle and close button; the subtitle
    // names the session's server.
    const ViewStyle::LineSheet sheet = ViewStyle::lineSheet(
        this, QStringLiteral("Host line · ") + serverLabel(m_session->server()));
    QVBoxLayout *column = sheet.column;
    m_title = sheet.title;
    m_serverLine = sheet.subtitle;
    m_close = sheet.close;
    OnAir::declare(m_close); // while connecting it ends a line on air
    connect(m_close, &QPushButton::clicked, this, &HostLineView::pressClose);

    auto *statusRow = new QHBoxLayout;
    statusRow->setSpacing(8);
    m_statusIcon = new QLabel(this);
    m_statusIcon->setFixedSize(statusIconSize, statusIconSize);
    m_status = ViewStyle::label(QString(), ViewStyle::Text::headline, this);
    statusRow->addWidget(m_statusIcon);
    statusRow->addWidget(m_status, 1);
    column->addLayout(statusRow);

    auto *explanation = ViewStyle::label(
        QStringLiteral("Configure your microphone, computer audio and virtual outputs in "
                       "Audio/Video Setup."),
        ViewStyle::Text::body, this);
    explanation->setWordWrap(true);
    ViewStyle::makeSecondary(explanation);
    column->addWidget(explanation);

    m_setup = new QPushButton(Icons::sliders(), QStringLiteral("Audio/Video Setup"), this);
    m_setup->setAutoDefault(false);
    // Follows the rule in Actions: without an openSetup callback the button is disabled. The click
    // handler checks again before calling.
    m_setup->setEnabled(bool(m_actions.openSetup));
    connect(m_setup, &QPushButton::clicked, this, [this] {
        if (m_actions.openSetup)
            m_actions.openSetup();
    });
    column->addWidget(m_setup, 0, Qt::AlignLeft);

    m_error = ViewStyle::errorLabel(this);
    column->addWidget(m_error);

    auto *buttons = new QHBoxLayout;
    m_prepare = new QPushButton(QStringLiteral("Set Up Audio"), this);
    connect(m_prepare, &QPushButton::clicked, this,
            [this] { SessionCommands::perform(m_session, QStringLiteral("prepare")); });
    m_disconnect = new QPushButton(QStringLiteral("Disconnect"), this);
    ViewStyle::makeDestructive(m_disconnect);
    connect(m_disconnect, &QPushButton::clicked, this,
            [this] { SessionCommands::perform(m_session, QStringLiteral("disconnect")); });
    m_connect = new QPushButton(QStringLiteral("Connect Audio Only"), this);
    ViewStyle::makeProminent(m_connect);
    connect(m_connect, &QPushButton::clicked, this,
            [this] { SessionCommands::perform(m_session, QStringLiteral("connect")); });
    m_showVideo = new QPushButton(QStringLiteral("Show Video Window"), this);
    m_video43 = new QPushButton(QStringLiteral("Connect Video (4:3)"), this);
    m_video169 = new QPushButton(QStringLiteral("Connect Video (16:9)"), this);
    // Each video button carries the format it passes to openVideo: nullopt only brings the open
    // window forward, false asks for 4:3 and true for 16:9.
    const std::pair<QPushButton *, std::optional<bool>> videoButtons[] = {
        {m_showVideo, std::nullopt}, {m_video43, false}, {m_video169, true}};
    for (const auto &[button, format] : videoButtons) {
        connect(button, &QPushButton::clicked, this, [this, format] {
            if (m_actions.openVideo)
                m_actions.openVideo(format);
        });
    }
    // No button may become the auto-default, so only m_connect, set just below, answers Return.
    for (QPushButton *button :
         {m_prepare, m_disconnect, m_connect, m_showVideo, m_video43, m_video169}) {
        button->setAutoDefault(false);
        buttons->addWidget(button);
    }
    m_connect->setDefault(true); // Return presses it wherever the focus is
    buttons->addStretch(1);
    column->addLayout(buttons);

    m_videoNote = ViewStyle::label(QStringLiteral("Video is not enabled for this session."),
                                   ViewStyle::Text::body, this);
    ViewStyle::makeSecondary(m_videoNote);
    column->addWidget(m_videoNote);

    // These three signals only change what is shown. The phase has its own slot because a phase
    // change may also start the initial audio setup.
    for (auto signal : {&HostLineSession::statusChanged, &HostLineSession::errorChanged,
                        &HostLineSession::isPerformingCommandChanged})
        connect(m_session.get(), signal, this, &HostLineView::refresh);
    connect(m_session.get(), &HostLineSession::phaseChanged, this, &HostLineView::phaseChanged);
    // The probe comes first, so the refresh inside phaseChanged already reflects whether a probe
    // is running.
    updateProbe();
    // The phase as the sheet first shows it counts too.
    phaseChanged();
}

HostLineView::~HostLineView() = default;

void HostLineView::setInputs(Inputs inputs) {
    m_inputs = std::move(inputs);
    updateProbe();
    refresh();
}

std::optional<bool> HostLineView::videoAvailable() const {
    // A videoEnabled that tests true on the show is returned as it stands. Otherwise the console
    // probe's answer is used, which stays nullopt until the probe answers with a boolean.
    return m_inputs.show.videoEnabled ? m_inputs.show.videoEnabled : m_consoleOffersVideo;
}

bool HostLineView::loadingHostLine() const {
    const QString &phase = m_session->phase();
    // "idle" still counts as loading until the automatic setup has finished, so video cannot be
    // connected in the gap between the first idle phase and the prepare that follows it.
    return phase == QLatin1String("loading") || phase == QLatin1String("preparing") ||
           (phase == QLatin1String("idle") && !m_finishedInitialAudioSetup);
}

void HostLineView::phaseChanged() {
    // The setup starts at most once, on the first idle phase, and never after Close. The task
    // object is dropped at once and the coroutine carries on by itself, guarded by the QPointer
    // passed in.
    if (m_session->phase() == QLatin1String("idle") && !m_startedInitialAudioSetup && !m_closing) {
        m_startedInitialAudioSetup = true;
        QCoro::Task<> setup = initialAudioSetup(this, m_session);
        Q_UNUSED(setup);
    }
    refresh();
}

QCoro::Task<> HostLineView::initialAudioSetup(QPointer<HostLineView> view,
                                              std::shared_ptr<HostLineSession> session) {
    // Runs after the current event, so a Close pressed before it skips the setup.
    QTimer yield;
    yield.setSingleShot(true);
    yield.start(0);
    // The zero-interval single-shot timer resumes the coroutine on a later event-loop pass.
    co_await yield;
    if (!view)
        co_return;
    if (!view->m_closing) {
        // The session is held by its own shared_ptr copy, so it stays usable even if the sheet is
        // destroyed during the await. The view must be checked again afterwards.
        co_await session->perform(QStringLiteral("prepare"), QString(), false);
        if (!view)
            co_return;
    }
    // This is set even when Close skipped the prepare, so loadingHostLine() stops reporting an
    // idle phase as loading.
    view->m_finishedInitialAudioSetup = true;
    view->refresh();
}

void HostLineView::closeEvent(QCloseEvent *event) {
    // Close would keep the sheet until its line is down, and so hold back the end of the
    // application; the line goes with the main window.
    if (LiveSessionQuestion::applicationEnding()) {
        done(QDialog::Rejected);
        event->accept();
        return;
    }
    QDialog::closeEvent(event);
}

void HostLineView::pressClose() {
    // Close does nothing while closing or while its question is still open, so repeated presses
    // raise no second question.
    if (m_closing || m_closeQuestion)
        return;
    if (m_session->connected()) {
        done(QDialog::Accepted); // the line stays up; the bar shows it
        return;
    }
    // From the press on Connect the line is on air before it reports "connected": Close
    // ends it, so the host is asked first.
    m_closeQuestion = OnAir::confirm(
        m_close, m_session->onAir(),
        QStringLiteral("End the live session and close the host line?"), QStringLiteral("Close"),
        QStringLiteral("The live host line ends and your callers drop off the air."),
        [self = QPointer<HostLineView>(this)] {
            if (self)
                self->closeLine();
        });
}

// The guard makes the close action run once. The flag is set before refresh so Close and the video
// buttons are already disabled when the caller's close runs.
void HostLineView::closeLine() {
    if (m_closing)
        return;
    m_closing = true;
    refresh();
    if (m_actions.close)
        m_actions.close();
}

void HostLineView::updateProbe() {
    // A probe is needed only when the listing does not enable video and there is a token to sign
    // in with. Deleting through the QPointer clears it, so a later wanted call builds a fresh
    // probe.
    const bool wanted = !m_inputs.show.videoEnabled && m_inputs.token.has_value();
    if (!wanted) {
        delete m_probe;
        return;
    }
    if (m_probe)
        return;
    QPointer<HostLineView> self(this);
    AuthenticatedShowBrowser::Callbacks callbacks;
    // onReady may fire for each page the probe loads. Each one starts its own evaluation, and
    // runProbe drops answers from pages that are no longer current.
    callbacks.onReady = [self](WebPage &page) {
        QCoro::Task<> probing = runProbe(self, &page);
        Q_UNUSED(probing);
    };
    m_probe = new ShowBrowserView({.destination = AuthenticatedShowBrowser::Destination::console,
                                   .showID = m_inputs.show.id,
                                   .baseAddress = BackendClient::rawValue(m_session->server()),
                                   .token = *m_inputs.token,
                                   .showTitle = QString()},
                                  std::move(callbacks), m_probeEnvironment, this);
    // Out of sight and out of reach: 1 × 1 in a corner, behind everything, no clicks and
    // no keyboard focus.
    m_probe->setFixedSize(1, 1);
    m_probe->setAttribute(Qt::WA_TransparentForMouseEvents);
    m_probe->setEnabled(false);
    m_probe->move(0, 0);
    m_probe->lower();
}

QCoro::Task<> HostLineView::runProbe(QPointer<HostLineView> view, WebPage *page) {
    const QJsonValue answer = co_await page->evaluate(videoProbe);
    // A probe page removed meanwhile answers for nobody.
    if (!view || !view->m_probe || &view->m_probe->browser().page() != page)
        co_return;
    // Any non-boolean answer, such as an evaluation error, becomes nullopt. That leaves video
    // unavailable but shows no "not enabled" note.
    view->probeAnswered(answer.isBool() ? std::optional(answer.toBool()) : std::nullopt);
}

void HostLineView::probeAnswered(std::optional<bool> offersVideo) {
    m_consoleOffersVideo = offersVideo;
    refresh();
}

void HostLineView::showEvent(QShowEvent *event) {
    QDialog::showEvent(event);
    placeFocus();
}

void HostLineView::placeFocus() {
    // The focus goes where the host is likely to act: the default button when it can be
    // pressed, else the setup; a control the host moved it to keeps it while it can.
    QWidget *current = focusWidget();
    const auto usable = [this](QWidget *w) {
        return w && w != this && w->isEnabled() && w->isVisibleTo(this);
    };
    // If the sheet put the focus on m_setup because Connect was disabled, the check fails and the
    // loop runs again. Once Connect becomes usable, focus moves to it. Focus the host placed
    // elsewhere is kept while it stays usable.
    if (usable(current) && current != m_placedFocus)
        return;
    for (QPushButton *button : {m_connect, m_setup, m_close})
        if (usable(button)) {
            if (button != current)
                button->setFocus(Qt::OtherFocusReason);
            m_placedFocus = button;
            return;
        }
}

void HostLineView::refresh() {
    const HostLineSession &session = *m_session;
    const QString &phase = session.phase();
    const bool connected = session.connected();
    const bool busy = session.isPerformingCommand();
    const std::optional<bool> video = videoAvailable();

    m_title->setText(m_inputs.show.title);
    // Ready, but the setup still puts back the host's saved devices and volume: the sheet
    // says what it waits for rather than "Ready to connect" with nothing to press.
    m_status->setText(busy && phase == QLatin1String("ready")
                          ? QStringLiteral("Applying your saved audio settings…")
                          : session.status());
    m_statusIcon->setPixmap((connected ? Icons::phoneConnected() : Icons::phone())
                                .pixmap(statusIconSize, statusIconSize));
    m_error->setVisible(session.error().has_value());
    m_error->setText(session.error().value_or(QString()));

    // Close stays usable while a command runs: the host may always leave.
    m_close->setEnabled(!m_closing);
    m_prepare->setVisible(!busy && (phase == QLatin1String("idle") ||
                                    phase == QLatin1String("disconnected") ||
                                    phase == QLatin1String("failed")));
    m_disconnect->setVisible(connected);
    m_disconnect->setEnabled(!busy);
    m_connect->setVisible(!connected);
    // Connect needs phase "ready", no running command and no open video window.
    m_connect->setEnabled(phase == QLatin1String("ready") && !busy && !m_inputs.videoOpen);

    m_showVideo->setVisible(m_inputs.videoOpen);
    m_video43->setVisible(!m_inputs.videoOpen);
    m_video169->setVisible(!m_inputs.videoOpen);
    // With the video window open, only "Show Video Window" is visible. It stays pressable while
    // loading or when availability is unknown, because it only raises the window.
    bool videoEnabled = bool(m_actions.openVideo) && !busy && !m_closing;
    if (!m_inputs.videoOpen)
        videoEnabled = videoEnabled && !loadingHostLine() && video == true;
    for (QPushButton *button : {m_showVideo, m_video43, m_video169})
        button->setEnabled(videoEnabled);
    m_videoNote->setVisible(!m_inputs.videoOpen && video == false);
    placeFocus();
}
