/*
 * Embeds the show's screening page in the view and keeps a window-modal connection sheet over it;
 * the sheet shows a waiting note while the show is not live, otherwise a status row, a device
 * setup button and audio and video launch buttons. setShow() and updatePage() create the page when
 * the show goes live and drop it when it leaves. pageReady() stores the page; if it is at the
 * console path the sheet hides and the page takes input, otherwise a probe asks whether the page
 * offers video. A launch awaits prepareConnection, then runs the launch script, and after each
 * await checks that the view and the same page are still there. refresh() recomputes every label
 * and button from the state fields, so each state change ends by calling it.
 */
#include "ScreenerSetupView.h"

#include "Icons.h"
#include "LiveSessionQuestion.h"
#include "Models/AudioSetupPreferences.h"
#include "Models/CameraController.h"
#include "OnAir.h"
#include "ServerLabel.h"
#include "ShowBrowserView.h"
#include "ViewStyle.h"
#include "WindowBehaviour.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

// Edge length in pixels of the phone icon beside the sheet's status text.
constexpr int statusIconSize = 20;

// Escape and the window's close do nothing: only its buttons and the page close it, and
// the application's end, which it does not hold back.
class ConnectionSheet final : public QDialog {
public:
    using QDialog::QDialog;
    // Escape routes through reject(), so leaving it empty keeps the sheet open.
    void reject() override {}

protected:
    // Once the application is ending the sheet closes as rejected; otherwise the base handling
    // goes through the empty reject() and the sheet stays.
    void closeEvent(QCloseEvent *event) override {
        if (LiveSessionQuestion::applicationEnding()) {
            done(QDialog::Rejected);
            event->accept();
            return;
        }
        QDialog::closeEvent(event);
    }
};

} // namespace

// Evaluates to true when the page has the video launch element; runProbe() stores that answer.
const QString ScreenerSetupView::videoProbe =
    QStringLiteral("document.getElementById('twilio_video_screener_launch') !== null");

// The script reads `video` from the arguments runLaunch() passes; when the element is missing, the
// thrown message is what runLaunch() catches and shows as the error.
const QString ScreenerSetupView::launchScript = QStringLiteral(R"js(
const launch = document.getElementById(
    video ? 'twilio_video_screener_launch' : 'webrtc_screener_launch');
if (!launch)
    throw new Error(video ? 'Video screening is unavailable for this session.'
                          : 'Audio screening is unavailable for this session.');
launch.click();
)js");

ScreenerSetupView::ScreenerSetupView(Inputs inputs,
                                     AuthenticatedShowBrowser::Environment environment,
                                     QWidget *parent)
    : QWidget(parent), m_inputs(std::move(inputs)), m_environment(std::move(environment)) {
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto *header = new QHBoxLayout;
    header->setContentsMargins(16, 12, 16, 12);
    header->setSpacing(10);
    m_title = ViewStyle::label(QString(), ViewStyle::Text::headline, this);
    m_title->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    m_title->setMinimumWidth(80);
    header->addWidget(m_title, 1);
    m_screenerVideo = new QPushButton(Icons::video(), QStringLiteral("Screener Video"), this);
    connect(m_screenerVideo, &QPushButton::clicked, this, [this] {
        // From a copy: bringing the window forward may replace the action.
        if (std::function<void()> focus = m_focusScreenerVideo)
            focus();
    });
    header->addWidget(m_screenerVideo);
    m_close = new QPushButton(QStringLiteral("Close"), this);
    OnAir::declare(m_close); // drops the screener's caller: asks while one is on the line
    connect(m_close, &QPushButton::clicked, this, [this] {
        if (m_inputs.onClose)
            m_inputs.onClose();
    });
    header->addWidget(m_close);
    column->addLayout(header);
    column->addWidget(ViewStyle::divider(this));

    m_errorLabel = ViewStyle::errorLabel(this);
    m_errorLabel->setContentsMargins(16, 12, 16, 12);
    column->addWidget(m_errorLabel);

    // The page, or empty space while the show is not live.
    m_pagePlace = new QWidget(this);
    auto *pageColumn = new QVBoxLayout(m_pagePlace);
    pageColumn->setContentsMargins(0, 0, 0, 0);
    column->addWidget(m_pagePlace, 1);

    // The sheet is built first because refresh() writes to its widgets; updatePage() then creates
    // the page if the show is already live.
    buildSheet();
    updatePage();
    refresh();
}

ScreenerSetupView::~ScreenerSetupView() {
    // The setup sheet and the page call back into this view.
    delete m_setupSheet;
    delete m_page;
}

void ScreenerSetupView::buildSheet() {
    // Parented to this view and modal only to its window, so the rest of the application stays
    // usable.
    m_sheet = new ConnectionSheet(this);
    m_sheet->setWindowModality(Qt::WindowModal);
    WindowBehaviour::passQuitKey(m_sheet); // Ctrl+Q quits from here as from the window
    const ViewStyle::LineSheet parts = ViewStyle::lineSheet(
        m_sheet, QStringLiteral("Screener line · ") + serverLabel(m_inputs.server));
    QVBoxLayout *column = parts.column;
    m_sheetTitle = parts.title;
    m_sheetClose = parts.close;
    OnAir::declare(m_sheetClose);
    connect(m_sheetClose, &QPushButton::clicked, this, [this] {
        if (m_inputs.onClose)
            m_inputs.onClose();
    });

    m_waiting = ViewStyle::label(QString(), ViewStyle::Text::body, m_sheet);
    m_waiting->setWordWrap(true);
    ViewStyle::makeSecondary(m_waiting);
    column->addWidget(m_waiting);

    m_live = new QWidget(m_sheet);
    auto *live = new QVBoxLayout(m_live);
    live->setContentsMargins(0, 0, 0, 0);
    live->setSpacing(24);
    auto *statusRow = new QHBoxLayout;
    statusRow->setSpacing(8);
    m_statusIcon = new QLabel(m_live);
    m_statusIcon->setFixedSize(statusIconSize, statusIconSize);
    m_statusIcon->setPixmap(Icons::phone().pixmap(statusIconSize, statusIconSize));
    m_spinner = new QProgressBar(m_live);
    m_spinner->setRange(0, 0);
    m_spinner->setFixedWidth(60);
    m_spinner->setTextVisible(false);
    m_status = ViewStyle::label(QString(), ViewStyle::Text::headline, m_live);
    statusRow->addWidget(m_statusIcon);
    statusRow->addWidget(m_spinner);
    statusRow->addWidget(m_status, 1);
    live->addLayout(statusRow);

    auto *explanation = ViewStyle::label(
        QStringLiteral("Choose the microphone, speakers and camera used for screening."),
        ViewStyle::Text::body, m_live);
    explanation->setWordWrap(true);
    ViewStyle::makeSecondary(explanation);
    live->addWidget(explanation);

    m_setup = new QPushButton(Icons::sliders(), QStringLiteral("Audio/Video Setup"), m_live);
    m_setup->setAutoDefault(false);
    // Without a sheet factory the button stays disabled, and openSetup() would refuse anyway.
    m_setup->setEnabled(bool(m_inputs.makeSetupSheet));
    connect(m_setup, &QPushButton::clicked, this, &ScreenerSetupView::openSetup);
    live->addWidget(m_setup, 0, Qt::AlignLeft);

    m_sheetError = ViewStyle::errorLabel(m_live);
    live->addWidget(m_sheetError);

    auto *buttons = new QHBoxLayout;
    m_audio = new QPushButton(QStringLiteral("Audio Screener"), m_live);
    ViewStyle::makeProminent(m_audio);
    connect(m_audio, &QPushButton::clicked, this, [this] { connectScreener(false); });
    m_video = new QPushButton(QStringLiteral("Video Screener"), m_live);
    connect(m_video, &QPushButton::clicked, this, [this] { connectScreener(true); });
    for (QPushButton *button : {m_audio, m_video}) {
        button->setAutoDefault(false);
        buttons->addWidget(button);
    }
    buttons->addStretch(1);
    live->addLayout(buttons);

    m_videoNote = ViewStyle::label(QStringLiteral("Video is not enabled for this session."),
                                   ViewStyle::Text::body, m_live);
    ViewStyle::makeSecondary(m_videoNote);
    live->addWidget(m_videoNote);
    column->addWidget(m_live);
}

void ScreenerSetupView::setShow(const HostShow &show) {
    // Read before the record is replaced, so only a change of live state resets the page.
    const bool wasLive = m_inputs.show.isLive();
    m_inputs.show = show;
    if (wasLive != show.isLive()) {
        if (!show.isLive()) {
            // The page goes; what it reported goes with it.
            m_browser = nullptr;
            m_pageOffersVideo.reset();
            m_error.reset();
            // Turning console readiness off reopens the connection sheet when the view is visible.
            setConsoleReady(false);
        }
        updatePage();
    }
    refresh();
}

void ScreenerSetupView::updatePage() {
    const bool live = m_inputs.show.isLive();
    if (!live && m_page) {
        ShowBrowserView *page = m_page;
        m_page.clear();
        page->hide();
        // Unparenting takes the old page out of its place at once; deletion waits for the event
        // loop.
        page->setParent(nullptr);
        // The page may be calling back right now.
        page->deleteLater();
    }
    // Returns when not live or when a page already exists, so repeated calls never build a second
    // page.
    if (!live || m_page)
        return;
    // The page may outlive the view through deleteLater, so every callback checks this pointer
    // before reaching in.
    QPointer<ScreenerSetupView> self(this);
    AuthenticatedShowBrowser::Callbacks callbacks;
    callbacks.onReady = [self](WebPage &page) {
        if (self)
            self->pageReady(page);
    };
    callbacks.screenerDevices = [self] { return self ? self->screenerDevices() : QJsonObject(); };
    callbacks.onScreenerVideoWindow = [self](std::function<void()> focus) {
        if (!self)
            return;
        // Stored for the Screener Video button, which refresh() shows only once the console is
        // ready.
        self->m_focusScreenerVideo = std::move(focus);
        self->refresh();
    };
    m_page = new ShowBrowserView({.destination = AuthenticatedShowBrowser::Destination::screen,
                                  .showID = m_inputs.show.id,
                                  .baseAddress = BackendClient::rawValue(m_inputs.server),
                                  .token = m_inputs.token,
                                  .showTitle = m_inputs.show.title},
                                 std::move(callbacks), m_environment, m_pagePlace);
    m_pagePlace->layout()->addWidget(m_page);
    // The page writes its failures into this view's error.
    ShowBrowserView *page = m_page;
    connect(&page->browser(), &AuthenticatedShowBrowser::errorChanged, this, [self, page] {
        // Errors from a page that has since been replaced are ignored.
        if (self && self->m_page == page)
            self->setError(page->browser().error());
    });
}

void ScreenerSetupView::pageReady(WebPage &page) {
    m_browser = &page;
    // Only an exact path match counts as the console; anything else keeps the sheet up.
    const bool console = page.url().path() == QLatin1String(consolePath);
    setConsoleReady(console);
    refresh();
    if (console)
        return;
    // The probe runs only off the console, where the launch buttons live.
    QCoro::Task<> probing = runProbe(this, &page);
    Q_UNUSED(probing);
}

QCoro::Task<> ScreenerSetupView::runProbe(QPointer<ScreenerSetupView> view, WebPage *page) {
    const QJsonValue answer = co_await page->evaluate(videoProbe);
    // A page that went meanwhile answers for nobody.
    if (!view || view->m_browser != page)
        co_return;
    // A non-bool answer leaves the page's offer unknown, so videoAvailable() falls back to the
    // show's own flag.
    view->m_pageOffersVideo = answer.isBool() ? std::optional(answer.toBool()) : std::nullopt;
    view->refresh();
}

void ScreenerSetupView::setConsoleReady(bool ready) {
    // Equal values return early so the sheet is not reopened or hidden again.
    if (m_consoleReady == ready)
        return;
    m_consoleReady = ready;
    setShowingConnection(!ready);
}

void ScreenerSetupView::setShowingConnection(bool showing) {
    m_showingConnection = showing;
    if (!showing)
        m_sheet->hide();
    else if (isVisible() && !m_sheet->isVisible())
        m_sheet->open();
    refresh();
}

void ScreenerSetupView::showEvent(QShowEvent *event) {
    QWidget::showEvent(event);
    if (m_showingConnection && !m_sheet->isVisible())
        m_sheet->open();
}

void ScreenerSetupView::hideEvent(QHideEvent *event) {
    QWidget::hideEvent(event);
    // The sheet is a window of its own: it goes with the view.
    m_sheet->hide();
}

void ScreenerSetupView::setError(std::optional<QString> error) {
    m_error = std::move(error);
    refresh();
}

bool ScreenerSetupView::callerOnLine() const {
    return m_page && m_page->browser().screenerCallerOnLine();
}

std::optional<bool> ScreenerSetupView::videoAvailable() const {
    // A known page answer wins, even false: a page answering false for a show with video enabled
    // gives false, so the Video button is disabled and the note shows.
    return m_pageOffersVideo ? m_pageOffersVideo : m_inputs.show.videoEnabled;
}

QJsonObject ScreenerSetupView::screenerDevices() {
    // A camera that is gone is neither named nor sized.
    CameraController::PresentSelection camera;
    if (m_inputs.camera)
        camera = m_inputs.camera->presentSelection();
    const AudioSetupPreferences *preferences = m_inputs.preferences;
    // Without preferences the device names are empty and the volume is 1.0.
    return {{"camera", camera.name},
            {"microphone", preferences ? preferences->inputName() : QString()},
            {"speaker", preferences ? preferences->outputName() : QString()},
            {"volume", preferences ? preferences->volume() : 1.0},
            {"width", camera.captureSize ? camera.captureSize->width : 0},
            {"height", camera.captureSize ? camera.captureSize->height : 0}};
}

void ScreenerSetupView::connectScreener(bool video) {
    // Ignored before a page is ready or while a launch is running.
    if (!m_browser || m_opening)
        return;
    m_opening = true;
    m_error.reset();
    refresh();
    QCoro::Task<> launching = runLaunch(this, m_browser, video);
    Q_UNUSED(launching);
}

QCoro::Task<> ScreenerSetupView::runLaunch(QPointer<ScreenerSetupView> view, WebPage *page,
                                           bool video) {
    // Taken before any await so a page deleted meanwhile can be detected when the launch finishes.
    const QPointer<ShowBrowserView> shown = view->m_page;
    if (view->m_inputs.prepareConnection) {
        // The view may be destroyed while this is awaited; nothing of it is touched afterwards
        // until it is checked.
        co_await view->m_inputs.prepareConnection();
        if (!view)
            co_return;
    }
    // The page went while the camera stopped (the show left the live state).
    if (view->m_browser != page) {
        view->m_opening = false;
        view->refresh();
        co_return;
    }
    QJsonObject arguments;
    arguments.insert(QStringLiteral("video"), video);
    std::optional<QString> failure;
    try {
        // A script error arrives as a WebPageError; its message is kept only if the page is still
        // current.
        co_await page->call(launchScript, arguments);
    } catch (const WebPageError &error) {
        failure = error.message();
    }
    if (!view)
        co_return;
    // Cleared whether the launch succeeded or failed, which enables the buttons again.
    view->m_opening = false;
    // A page that went meanwhile (the show left the live state) took its failure with it.
    if (failure && shown && view->m_browser == page)
        view->m_error = failure;
    view->refresh();
}

void ScreenerSetupView::openSetup() {
    if (m_showingSetup || !m_inputs.makeSetupSheet)
        return;
    // The factory may return null; nothing opens then and the flag stays false.
    m_setupSheet = m_inputs.makeSetupSheet(m_sheet);
    if (!m_setupSheet)
        return;
    m_showingSetup = true;
    m_setupSheet->setWindowModality(Qt::WindowModal);
    QDialog *sheet = m_setupSheet;
    // On any finish the sheet is deleted later and the camera is stopped, whatever the setup
    // started.
    connect(sheet, &QDialog::finished, this, [this, sheet] {
        m_showingSetup = false;
        sheet->deleteLater();
        // Whatever the setup started, the camera stops with it.
        QCoro::Task<> stopping = stopCamera(m_inputs.camera);
        Q_UNUSED(stopping);
    });
    sheet->open();
}

QCoro::Task<> ScreenerSetupView::stopCamera(QPointer<CameraController> camera) {
    // The camera may be gone by the time the sheet finishes; then there is nothing to stop.
    if (camera)
        co_await camera->stop();
}

void ScreenerSetupView::refresh() {
    const HostShow &show = m_inputs.show;
    const bool live = show.isLive();
    m_title->setText(QStringLiteral("Screening · ") + show.title);
    m_title->setToolTip(ViewStyle::plainToolTip(show.title));
    m_screenerVideo->setVisible(m_consoleReady && bool(m_focusScreenerVideo));
    m_errorLabel->setVisible(m_error.has_value());
    m_errorLabel->setText(m_error.value_or(QString()));
    if (m_page) {
        // Out of reach until the page shows the console.
        m_page->setAttribute(Qt::WA_TransparentForMouseEvents, !m_consoleReady);
        m_page->setFocusPolicy(m_consoleReady ? Qt::StrongFocus : Qt::NoFocus);
    }

    m_sheet->setWindowTitle(show.title);
    m_sheetTitle->setText(show.title);
    const QString kind = show.isMeeting() ? QStringLiteral("meeting") : QStringLiteral("show");
    // QString::arg fills every %1 with the same kind, so all three read "meeting" or all three
    // read "show".
    m_waiting->setText(QStringLiteral("Cannot screen %1 until %1 is in session. Wait here until "
                                      "the host starts the %1, or exit.")
                           .arg(kind));
    m_waiting->setVisible(!live);
    m_live->setVisible(live);

    const bool opened = m_browser != nullptr;
    // An error with an opened page still shows "Ready to connect"; the error then shows only in
    // the sheet's error label.
    const bool failed = !opened && m_error.has_value();
    m_statusIcon->setVisible(opened || failed);
    m_spinner->setVisible(!opened && !failed);
    m_status->setText(opened   ? QStringLiteral("Ready to connect")
                      : failed ? QStringLiteral("Unable to connect")
                               : QStringLiteral("Opening screening setup…"));
    m_sheetError->setVisible(m_error.has_value());
    m_sheetError->setText(m_error.value_or(QString()));
    const std::optional<bool> video = videoAvailable();
    const bool canLaunch = opened && !m_opening;
    m_audio->setEnabled(canLaunch);
    // Video needs a known true: an unknown answer leaves the Video button disabled and the note
    // hidden, while false shows the note.
    m_video->setEnabled(canLaunch && video == true);
    m_videoNote->setVisible(video == false);
}
