/*
 * Runs the audio/video setup dialog with audio, video and delay tabs chosen from the current
 * Inputs. buildTabs destroys and recreates every tab page whenever the inputs change, so widget
 * pointers hold only for the latest build, and refreshVideo and refreshPreview return early while
 * no video tab exists. CameraController signals drive refreshVideo, refreshPreview and
 * followCameraChoice; widgets write back only through the controller's setters and coroutines.
 * Once the dialog has been shown, an idle local host line without inputs is asked to discover
 * devices.
 */
#include "VideoSetupView.h"

#include "DumpDelayView.h"
#include "Icons.h"
#include "Models/CameraController.h"
#include "NativeHostAudioControls.h"
#include "OnAir.h"
#include "PictureBox.h"
#include "Services/HostLineSession.h"
#include "SessionCommands.h"
#include "ViewStyle.h"
#include "WindowBehaviour.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QTabWidget>
#include <QVBoxLayout>
#include <algorithm>

namespace {

// Margin on each side of a tab's content, shared by the scrolling tabs and the delay tab.
constexpr int tabPadding = 16;

// Secondary, word-wrapped label used for the video tab's explanations.
QLabel *secondary(const QString &text, ViewStyle::Text style, QWidget *parent) {
    QLabel *label = ViewStyle::label(text, style, parent);
    ViewStyle::makeSecondary(label);
    label->setWordWrap(true);
    return label;
}

// A tab's vertical scroll view with always visible indicators over a padded column.
QScrollArea *scrollingTab(QVBoxLayout *&column) {
    // The column comes back through the reference parameter; a resizable widget stretches the
    // content to the tab's width, and with horizontal scrolling off, long text has to wrap.
    auto *scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    ViewStyle::plainScrollBars(scroll);
    auto *content = new QWidget;
    column = new QVBoxLayout(content);
    column->setContentsMargins(tabPadding, tabPadding, tabPadding, tabPadding);
    column->setSpacing(16);
    column->setAlignment(Qt::AlignTop | Qt::AlignLeft);
    scroll->setWidget(content);
    return scroll;
}

// The delay tab's title contains an ampersand, which Qt tab text treats as a mnemonic marker, so
// it goes through mnemonicSafe.
QString tabLabel(VideoSetupView::Tab tab) {
    switch (tab) {
    case VideoSetupView::Tab::audio:
        return QStringLiteral("Audio");
    case VideoSetupView::Tab::video:
        return QStringLiteral("Video");
    case VideoSetupView::Tab::delayAndTranscribe:
        break;
    }
    return ViewStyle::mnemonicSafe(QStringLiteral("Delay & Transcribe"));
}

QIcon tabIcon(VideoSetupView::Tab tab) {
    switch (tab) {
    case VideoSetupView::Tab::audio:
        return Icons::waveform();
    case VideoSetupView::Tab::video:
        return Icons::video();
    case VideoSetupView::Tab::delayAndTranscribe:
        break;
    }
    return Icons::timer();
}

// Camera operations run to their end after the sheet has gone.
void run(QCoro::Task<> task) {
    Q_UNUSED(task);
}

} // namespace

VideoSetupView::VideoSetupView(CameraController &camera, Inputs inputs, Environment environment,
                               QWidget *parent)
    : QDialog(parent), m_camera(camera), m_inputs(std::move(inputs)),
      m_environment(std::move(environment)) {
    // Missing environment pieces get defaults: the Qt timers, and the primary screen's available
    // height, or no value when there is no primary screen.
    if (!m_environment.timers)
        m_environment.timers = &MainThreadTimers::qt();
    if (!m_environment.screenHeight) {
        m_environment.screenHeight = []() -> std::optional<int> {
            const QScreen *screen = QGuiApplication::primaryScreen();
            return screen ? std::optional(screen->availableGeometry().height()) : std::nullopt;
        };
    }
    setWindowModality(Qt::WindowModal);
    setWindowTitle(QStringLiteral("Audio/Video Setup"));
    WindowBehaviour::passQuitKey(this);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(16);
    auto *header = new QHBoxLayout;
    QLabel *title =
        ViewStyle::label(QStringLiteral("Audio/Video Setup"), ViewStyle::Text::title2, this);
    ViewStyle::setStyle(title, ViewStyle::Text::title2, true);
    header->addWidget(title);
    header->addStretch(1);
    m_close = new QPushButton(QStringLiteral("Close"), this);
    // Kept from becoming the dialog's default button, like the other push buttons built here.
    m_close->setAutoDefault(false);
    // Escape reaches reject() as well.
    connect(m_close, &QPushButton::clicked, this, &QDialog::reject);
    header->addWidget(m_close);
    column->addLayout(header);
    m_videoCallNote = ViewStyle::label(videoCallNoteText, ViewStyle::Text::callout, this);
    ViewStyle::makeSecondary(m_videoCallNote);
    m_videoCallNote->setWordWrap(true);
    column->addWidget(m_videoCallNote);
    m_tabWidget = new QTabWidget(this);
    column->addWidget(m_tabWidget, 1);
    connect(m_tabWidget, &QTabWidget::currentChanged, this, &VideoSetupView::tabChanged);

    // Any of these camera changes redraws the whole video tab; refreshVideo returns early while
    // there is none.
    for (auto signal :
         {&CameraController::sourcesChanged, &CameraController::selectedIDChanged,
          &CameraController::captureSizeChanged, &CameraController::runningChanged,
          &CameraController::busyChanged, &CameraController::sendingChanged,
          &CameraController::sendingRequestedChanged, &CameraController::errorChanged})
        connect(&m_camera, signal, this, &VideoSetupView::refreshVideo);
    // Every captured frame: only the picture and its size change.
    for (auto signal : {&CameraController::previewChanged, &CameraController::previewSizeChanged})
        connect(&m_camera, signal, this, &VideoSetupView::refreshPreview);
    // A change of device or size also goes to followCameraChoice, which restarts a running preview
    // when the choice differs from what runs.
    connect(&m_camera, &CameraController::selectedIDChanged, this,
            &VideoSetupView::followCameraChoice);
    connect(&m_camera, &CameraController::captureSizeChanged, this,
            &VideoSetupView::followCameraChoice);
    // The virtual camera's enabled state is reread only while the video tab is selected, and again
    // each time the application becomes active on that tab.
    connect(&m_camera.output(), &VirtualCameraOutput::requestingChanged, this, [this] {
        if (m_selectedTab == Tab::video)
            readVirtualCamera();
    });
    connect(qApp, &QGuiApplication::applicationStateChanged, this,
            [this](Qt::ApplicationState state) {
                if (state == Qt::ApplicationActive && m_selectedTab == Tab::video)
                    readVirtualCamera();
            });
    // Seeds the last seen choice, so a selectedIDChanged or captureSizeChanged that leaves the
    // pair unchanged does not restart the camera.
    m_cameraChoice = {m_camera.selectedID(), sizeLabel(m_camera.captureSize())};
    buildTabs();
    watchSession();
}

VideoSetupView::~VideoSetupView() = default;

NativeHostAudioControls *VideoSetupView::audioControls() const {
    return m_audioControls;
}

DumpDelayView *VideoSetupView::delayView() const {
    return m_delayView;
}

// Leaves 100 of the visible height free, capped at tallestSheet, but never below what the content
// needs. Example: a visible height of 700 gives min(600, tallestSheet), at most 600, so a content
// minimum of 650 wins; with no screen height only the cap applies.
int VideoSetupView::sheetHeight(std::optional<int> visibleHeight, int contentMinimum) {
    const int wanted = visibleHeight ? std::min(*visibleHeight - 100, tallestSheet) : tallestSheet;
    return std::max(wanted, contentMinimum);
}

// No chosen size gives an empty string, so the pair compared in followCameraChoice treats
// automatic as a value of its own.
QString VideoSetupView::sizeLabel(const std::optional<CameraCaptureSize> &size) {
    return size ? CameraController::sizeText(*size) : QString();
}

// Equal inputs change nothing. Any other change rebuilds the tabs; only a different audio session
// moves the phase watch and tries device discovery for the new session.
void VideoSetupView::setInputs(Inputs inputs) {
    if (inputs == m_inputs)
        return;
    const bool sessionChanged = inputs.audioSession != m_inputs.audioSession;
    m_inputs = std::move(inputs);
    buildTabs();
    if (sessionChanged) {
        watchSession();
        discoverIdleDevices();
    }
}

void VideoSetupView::selectTab(Tab tab) {
    // Tabs that the current inputs hide are not in m_tabs, so selecting one is ignored.
    const qsizetype index = m_tabs.indexOf(tab);
    if (index >= 0)
        m_tabWidget->setCurrentIndex(int(index));
}

void VideoSetupView::buildTabs() {
    // m_rebuilding keeps tabChanged from acting on the index changes that removing and adding tabs
    // cause.
    m_rebuilding = true;
    const Tab before = m_selectedTab;
    // Each page is deleted as it is removed, destroying every widget of the previous build; the
    // code after this relies on m_cameraPicker being null whenever no video tab is built.
    while (m_tabWidget->count() > 0) {
        QWidget *page = m_tabWidget->widget(0);
        m_tabWidget->removeTab(0);
        delete page;
    }
    m_descriptions.clear();
    m_cameraPicker = nullptr;
    m_tabs.clear();
    // Why the camera and audio tabs are missing, while they are.
    m_videoCallNote->setVisible(m_inputs.videoCallOpen && !m_inputs.screening);
    // A video call drops the audio and video tabs, and screening drops the delay tab; a call while
    // screening leaves no tab at all.
    if (!m_inputs.videoCallOpen) {
        m_tabs.append(Tab::audio);
        m_tabs.append(Tab::video);
    }
    if (!m_inputs.screening)
        m_tabs.append(Tab::delayAndTranscribe);
    for (Tab tab : m_tabs) {
        QWidget *page = tab == Tab::audio   ? makeAudioTab()
                        : tab == Tab::video ? makeVideoTab()
                                            : makeDelayTab();
        m_tabWidget->addTab(page, tabIcon(tab), tabLabel(tab));
    }
    m_rebuilding = false;
    // The sheet opens on the only tab it shows during a video call.
    const qsizetype kept = m_tabs.indexOf(before);
    m_selectedTab = kept >= 0 ? before : (m_tabs.isEmpty() ? Tab::audio : m_tabs.first());
    {
        const QSignalBlocker blocker(m_tabWidget);
        m_tabWidget->setCurrentIndex(int(std::max<qsizetype>(kept, 0)));
    }
    if (m_selectedTab != before)
        tabChanged();
    // refreshVideo fills any new video widgets from the controller, then fitHeight sizes the sheet
    // to the new content.
    refreshVideo();
    fitHeight();
}

QWidget *VideoSetupView::makeAudioTab() {
    QVBoxLayout *column = nullptr;
    QScrollArea *tab = scrollingTab(column);
    // The QPointers are cleared because their widgets went with the old pages; each is built again
    // only when its condition holds.
    m_audioControls.clear();
    m_outputView.clear();
    if (m_inputs.audioSession) {
        m_audioControls = new NativeHostAudioControls(m_inputs.audioSession, m_inputs.screening);
        column->addWidget(m_audioControls);
    }
    if (!m_inputs.screening) {
        m_outputView = new VirtualProgramOutputView(m_inputs.audioSession, m_environment.installer);
        column->addWidget(m_outputView);
    }
    // Every widget in the column is stretched to the tab's width.
    for (int i = 0; i < column->count(); ++i)
        column->itemAt(i)->widget()->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    return tab;
}

QWidget *VideoSetupView::makeVideoTab() {
    QVBoxLayout *column = nullptr;
    QScrollArea *tab = scrollingTab(column);
    QWidget *content = tab->widget();
    column->setAlignment(Qt::AlignTop);

    column->addWidget(
        ViewStyle::label(QStringLiteral("Video"), ViewStyle::Text::headline, content));
    if (!m_inputs.screening) {
        m_descriptions.append(secondary(QStringLiteral("Capture your camera for other apps. Video "
                                                       "is not sent to Varnow."),
                                        ViewStyle::Text::body, content));
        m_descriptions.append(secondary(QStringLiteral("Supports 30 fps pass-through."),
                                        ViewStyle::Text::caption, content));
        for (QLabel *label : m_descriptions)
            column->addWidget(label);
    }

    auto *cameraRow = new QHBoxLayout;
    cameraRow->addWidget(
        ViewStyle::label(QStringLiteral("Camera"), ViewStyle::Text::body, content));
    m_cameraPicker = new QComboBox(content);
    m_cameraPicker->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    m_cameraPicker->setMinimumWidth(260);
    OnAir::declare(m_cameraPicker); // the picture sent to the virtual camera
    // Each picker item carries the camera's id as item data; the placeholder entry's id is empty.
    connect(m_cameraPicker, &QComboBox::activated, this, [this](int index) {
        m_camera.setSelectedID(m_cameraPicker->itemData(index).toString());
        refreshVideo();
    });
    cameraRow->addWidget(m_cameraPicker);
    m_refreshCameras = new QPushButton(QStringLiteral("Refresh"), content);
    m_refreshCameras->setAutoDefault(false);
    connect(m_refreshCameras, &QPushButton::clicked, this, [this] { m_camera.refresh(); });
    cameraRow->addWidget(m_refreshCameras);
    cameraRow->addStretch(1);
    column->addLayout(cameraRow);

    m_sizeRow = new QWidget(content);
    auto *sizeRow = new QHBoxLayout(m_sizeRow);
    sizeRow->setContentsMargins(0, 0, 0, 0);
    sizeRow->addWidget(
        ViewStyle::label(QStringLiteral("Capture Size"), ViewStyle::Text::body, m_sizeRow));
    m_sizePicker = new QComboBox(m_sizeRow);
    m_sizePicker->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    OnAir::declare(m_sizePicker); // a running capture restarts at the new size
    connect(m_sizePicker, &QComboBox::activated, this, [this](int index) {
        const QVariant size = m_sizePicker->itemData(index);
        // The Automatic entry has no data, so its invalid QVariant selects no fixed capture size.
        m_camera.setCaptureSize(size.isValid() ? std::optional(CameraCaptureSize{
                                                     size.toSize().width(), size.toSize().height()})
                                               : std::nullopt);
        refreshVideo();
    });
    sizeRow->addWidget(m_sizePicker);
    sizeRow->addStretch(1);
    column->addWidget(m_sizeRow);

    m_preview = new PictureBox(300, 0.7, content);
    column->addWidget(m_preview);
    m_previewSize = ViewStyle::label(QString(), ViewStyle::Text::caption, content);
    ViewStyle::makeSecondary(m_previewSize);
    column->addWidget(m_previewSize);

    auto *startRow = new QHBoxLayout;
    m_startStop = new QPushButton(content);
    OnAir::declare(m_startStop);
    m_startStop->setAutoDefault(false);
    // Starting asks nothing; stopping goes through stopTheFeed, which hands OnAir::confirm whether
    // the feed is live. The start argument is true unless screening.
    connect(m_startStop, &QPushButton::clicked, this, [this] {
        if (!m_camera.running()) {
            run(m_camera.start(!m_inputs.screening));
            return;
        }
        stopTheFeed(QStringLiteral("Stop the camera?"), QStringLiteral("Stop Camera"),
                    QStringLiteral("The camera goes off the air until you start it again. Your "
                                   "callers stay on the line."),
                    [this] { run(m_camera.stop()); });
    });
    startRow->addWidget(m_startStop);
    m_cameraSpinner = new QProgressBar(content);
    // A 0 to 0 range makes the bar a busy indicator; it is shown only while the controller is
    // busy.
    m_cameraSpinner->setRange(0, 0);
    m_cameraSpinner->setTextVisible(false);
    m_cameraSpinner->setFixedSize(48, 8);
    startRow->addWidget(m_cameraSpinner);
    startRow->addStretch(1);
    column->addLayout(startRow);

    // The send controls exist only outside screening; they are reset first so refreshVideo can
    // test m_send to learn whether they were built.
    m_delayNote = nullptr;
    m_send = nullptr;
    m_sendingNote = nullptr;
    m_notEnabledRow = nullptr;
    m_enableCamera = nullptr;
    m_notIncluded = nullptr;
    if (!m_inputs.screening) {
        m_delayNote = new QGroupBox(QStringLiteral("Synchronized program delay"), content);
        auto *noteColumn = new QVBoxLayout(m_delayNote);
        noteColumn->setContentsMargins(6, 6, 6, 6);
        QLabel *note = ViewStyle::label(
            QStringLiteral("Audio and video outputs share the delay set in Dump Delay. Preview "
                           "and the host call stay live. Outputs fill with silence and black "
                           "during startup."),
            ViewStyle::Text::callout, m_delayNote);
        note->setWordWrap(true);
        noteColumn->addWidget(note);
        column->addWidget(m_delayNote);

        m_send = new QCheckBox(QStringLiteral("Send video to Varnow Camera (Virtual)"), content);
        OnAir::declare(m_send);
        connect(m_send, &QCheckBox::clicked, this, [this](bool on) {
            if (on) {
                run(m_camera.setSending(true));
                refreshVideo(); // shows the stored wish until the controller has stored it
                return;
            }
            stopTheFeed(QStringLiteral("Stop sending video to Varnow Camera (Virtual)?"),
                        QStringLiteral("Stop Sending"),
                        QStringLiteral("The camera goes off the air until you turn it back on. "
                                       "Your callers stay on the line."),
                        [this] {
                            run(m_camera.setSending(false));
                            refreshVideo();
                        });
        });
        column->addWidget(m_send);

        m_sendingNote = secondary(QStringLiteral("Sending video · select Varnow Camera (Virtual) "
                                                 "in your recording or streaming app."),
                                  ViewStyle::Text::callout, content);
        column->addWidget(m_sendingNote);
        m_notEnabledRow = new QWidget(content);
        auto *notEnabled = new QHBoxLayout(m_notEnabledRow);
        notEnabled->setContentsMargins(0, 0, 0, 0);
        notEnabled->setSpacing(12);
        notEnabled->addWidget(ViewStyle::label(QStringLiteral("Virtual Camera not enabled."),
                                               ViewStyle::Text::body, m_notEnabledRow));
        // The camera service needs no approval here: the button enables and starts it.
        m_enableCamera = new QPushButton(QStringLiteral("Enable Virtual Camera"), m_notEnabledRow);
        m_enableCamera->setAutoDefault(false);
        m_enableCamera->setToolTip(
            QStringLiteral("Enable and start Varnow Camera (Virtual) for your user"));
        // Installs the output unless a request is already in progress, then opens its approval
        // settings either way.
        connect(m_enableCamera, &QPushButton::clicked, this, [this] {
            VirtualCameraOutput &output = m_camera.output();
            if (!output.requesting())
                output.install();
            output.openApprovalSettings();
        });
        notEnabled->addWidget(m_enableCamera);
        notEnabled->addStretch(1);
        column->addWidget(m_notEnabledRow);
        m_notIncluded = secondary(
            QStringLiteral("Virtual camera is not included in this build. Camera preview is "
                           "available; install a camera-enabled HostVRN build to send video to "
                           "other apps."),
            ViewStyle::Text::callout, content);
        column->addWidget(m_notIncluded);
    }

    m_cameraError = ViewStyle::errorLabel(content);
    column->addWidget(m_cameraError);
    return tab;
}

QWidget *VideoSetupView::makeDelayTab() {
    auto *tab = new QWidget;
    auto *column = new QVBoxLayout(tab);
    column->setContentsMargins(tabPadding, tabPadding, tabPadding, tabPadding);
    // The delay view uses the environment's timers, which the constructor has made sure are set.
    m_delayView =
        new DumpDelayView(m_camera.program(), m_environment.openWindow, *m_environment.timers, tab);
    column->addWidget(m_delayView);
    return tab;
}

void VideoSetupView::fitHeight() {
    // Activating the layout first makes totalMinimumSize reflect the tabs just built.
    layout()->activate();
    const int minimum = layout()->totalMinimumSize().height();
    // Width is fixed at sheetWidth; height comes from sheetHeight with the current screen height.
    setFixedSize(sheetWidth, sheetHeight(m_environment.screenHeight(), minimum));
}

void VideoSetupView::stopTheFeed(const QString &question, const QString &action,
                                 const QString &consequence, std::function<void()> stop) {
    // The camera's picture is on the air while the host line is connected and the feed runs:
    // it goes only once the host has said so, as the program's send does.
    const std::shared_ptr<HostLineSession> &session = m_inputs.audioSession;
    // Live means sending, outside screening, over a connected host line; an absent session counts
    // as not live.
    const bool live = !m_inputs.screening && m_camera.sending() && session && session->connected();
    if (live)
        refreshVideo(); // the switch shows the feed in force while asked
    // Only one feed question at a time: while m_feedQuestion is set, another request is ignored.
    if (m_feedQuestion)
        return;
    m_feedQuestion = OnAir::confirm(this, live, question, action, consequence, std::move(stop));
}

void VideoSetupView::showEvent(QShowEvent *event) {
    QDialog::showEvent(event);
    // Device discovery waits for the first showing; later shows do nothing here.
    if (m_shownOnce)
        return;
    m_shownOnce = true;
    discoverIdleDevices();
}

void VideoSetupView::tabChanged() {
    // Indexes outside m_tabs, such as -1 when no tab remains, are ignored.
    if (m_rebuilding)
        return;
    const int index = m_tabWidget->currentIndex();
    if (index < 0 || index >= m_tabs.size())
        return;
    m_selectedTab = m_tabs[index];
    // Entering the video tab rereads the virtual camera state and, when the camera is not running,
    // refreshes the source list.
    if (m_selectedTab == Tab::video && !m_inputs.videoCallOpen) {
        readVirtualCamera();
        if (!m_camera.running())
            m_camera.refresh();
    }
}

// The service is asked off the main thread: one that hangs leaves the window free and
// reads as not enabled once its answer times out.
QCoro::Task<void> VideoSetupView::readVirtualCamera() {
    QPointer<VideoSetupView> self(this);
    QCoro::Task<bool> asking = m_camera.output().isEnabled();
    const bool enabled = co_await asking;
    // The dialog can be gone when the answer arrives, so the QPointer is checked before any member
    // is touched.
    if (!self)
        co_return;
    m_virtualCameraEnabled = enabled;
    refreshVideo();
}

void VideoSetupView::refreshVideo() {
    if (!m_cameraPicker)
        return;
    CameraController &camera = m_camera;
    const bool busy = camera.busy();

    // Camera picker: the controller's choice, "No camera found" without cameras.
    QList<std::pair<QString, QString>> entries;
    // Example: no sources give a single entry, "No camera found", with an empty id.
    if (camera.sources().isEmpty())
        entries.append({QStringLiteral("No camera found"), QString()});
    for (const CameraSource &source : camera.sources())
        entries.append({source.name, source.id});
    {
        const QSignalBlocker blocker(m_cameraPicker);
        // The list is rebuilt only when a name or id differs, so refreshes that change nothing
        // else leave the items as they are.
        bool same = m_cameraPicker->count() == entries.size();
        for (int i = 0; same && i < entries.size(); ++i)
            same = m_cameraPicker->itemText(i) == entries[i].first &&
                   m_cameraPicker->itemData(i).toString() == entries[i].second;
        if (!same) {
            m_cameraPicker->clear();
            for (const auto &[name, id] : entries)
                m_cameraPicker->addItem(name, id);
        }
        // The selection follows the controller's selected id; an id missing from the list gives
        // index -1, which selects nothing.
        m_cameraPicker->setCurrentIndex(m_cameraPicker->findData(camera.selectedID()));
    }
    m_cameraPicker->setEnabled(!busy);
    m_refreshCameras->setEnabled(!busy);

    const std::vector<CameraCaptureSize> &sizes = camera.availableCaptureSizes();
    m_sizeRow->setVisible(!sizes.empty());
    {
        const QSignalBlocker blocker(m_sizePicker);
        // Item 0 is Automatic, so a matching list has one more item than sizes and size i sits at
        // item i + 1. Example: sizes 1280x720 and 640x480 give Automatic, then those two.
        bool same = m_sizePicker->count() == int(sizes.size()) + 1;
        for (std::size_t i = 0; same && i < sizes.size(); ++i)
            same = m_sizePicker->itemData(int(i) + 1).toSize() ==
                   QSize(sizes[i].width, sizes[i].height);
        if (!same) {
            m_sizePicker->clear();
            m_sizePicker->addItem(QStringLiteral("Automatic"));
            for (const CameraCaptureSize &size : sizes)
                m_sizePicker->addItem(CameraController::sizeText(size),
                                      QSize(size.width, size.height));
        }
        const std::optional<CameraCaptureSize> chosen = camera.captureSize();
        // No chosen size selects Automatic at index 0.
        m_sizePicker->setCurrentIndex(
            chosen ? m_sizePicker->findData(QSize(chosen->width, chosen->height)) : 0);
    }
    m_sizePicker->setEnabled(!busy);

    refreshPreview();

    m_startStop->setText(camera.running() ? QStringLiteral("Stop Camera")
                                          : QStringLiteral("Start Preview"));
    // Start or stop needs a selected camera and an idle controller.
    m_startStop->setEnabled(!busy && !camera.selectedID().isEmpty());
    m_cameraSpinner->setVisible(busy);

    if (m_send) {
        const VirtualCameraOutput &output = camera.output();
        {
            const QSignalBlocker blocker(m_send);
            // Set with signals blocked from sendingRequested, the request the controller keeps,
            // rather than from whether sending runs.
            m_send->setChecked(camera.sendingRequested());
        }
        m_send->setEnabled(!busy && !camera.selectedID().isEmpty());
        const bool included = output.extensionIncluded();
        m_sendingNote->setVisible(camera.sending());
        // At most one note shows: the sending note while sending; otherwise the not enabled row
        // when the extension is included but reads as disabled, or the not included note when it
        // is missing.
        m_notEnabledRow->setVisible(!camera.sending() && included && !m_virtualCameraEnabled);
        m_notIncluded->setVisible(!camera.sending() && !included);
    }

    m_cameraError->setVisible(camera.error().has_value());
    m_cameraError->setText(camera.error().value_or(QString()));
}

void VideoSetupView::refreshPreview() {
    // Called for every captured frame as well as from refreshVideo, so it touches only the picture
    // and its size label, and returns early with no video tab.
    if (!m_cameraPicker)
        return;
    m_preview->show(m_camera.preview(), QStringLiteral("Camera preview"));
    const std::optional<CameraCaptureSize> &previewSize = m_camera.previewSize();
    m_previewSize->setVisible(previewSize.has_value());
    if (previewSize)
        m_previewSize->setText(QStringLiteral("Preview input ") +
                               CameraController::sizeText(*previewSize));
}

void VideoSetupView::followCameraChoice() {
    // The choice is the selected id with the capture size as text; an unchanged pair means nothing
    // to do.
    const std::pair<QString, QString> now{m_camera.selectedID(), sizeLabel(m_camera.captureSize())};
    if (now == m_cameraChoice)
        return;
    m_cameraChoice = now;
    const CameraController &camera = m_camera;
    // A restart happens only on the video tab, outside a video call, while the camera runs with a
    // selected id.
    if (m_selectedTab != Tab::video || m_inputs.videoCallOpen || !camera.running() ||
        camera.selectedID().isEmpty())
        return;
    // A restart is needed only when the running device or size differs from the selection.
    if (camera.activeID() != camera.selectedID() ||
        camera.activeCaptureSize() != m_camera.captureSize())
        run(m_camera.start(!m_inputs.screening));
}

void VideoSetupView::watchSession() {
    // The previous session's connection is dropped first, so only the current session's phase
    // changes trigger discovery.
    disconnect(m_sessionPhase);
    if (m_inputs.audioSession)
        m_sessionPhase = connect(m_inputs.audioSession.get(), &HostLineSession::phaseChanged, this,
                                 &VideoSetupView::discoverIdleDevices);
}

void VideoSetupView::discoverIdleDevices() {
    const std::shared_ptr<HostLineSession> &session = m_inputs.audioSession;
    // Discovery runs only after the first show, outside a video call, for a local session that is
    // idle, has no inputs yet and is not running a command; each phase change checks these
    // conditions again.
    if (!m_shownOnce || m_inputs.videoCallOpen || !session || !session->isLocal() ||
        session->phase() != QLatin1String("idle") || !session->inputs().isEmpty() ||
        session->isPerformingCommand())
        return;
    SessionCommands::perform(session, QStringLiteral("discover"));
}
