/*
 * Previews the dump delay in a scrolling page: the live input picture and level, a mute button, a
 * dump bar, transcript lines, and the delayed output picture and level. The preview starts when
 * the view is shown or its window is activated. prepareInputs() then starts the camera, asks for
 * the microphone, and starts the program audio. It records in m_ownsCamera and m_ownsAudio what
 * this view itself started, so stopPreview(), run on hide, window close or destruction, hands back
 * only those. A periodic timer and engine signals call refresh(), which rebuilds every visible
 * state from the engine, the preview, the monitor and the camera.
 */
#include "DumpDelayPreviewView.h"

#include "Models/AudioSetupPreferences.h"
#include "Models/CameraController.h"
#include "Models/ProgramMediaEngine.h"
#include "Models/ProgramPreview.h"
#include "Models/ProgramTranscription.h"
#include "Platform/Clock/HostClock.h"
#include "Platform/Permissions/PermissionService.h"
#include "Services/NativeProgramAudio.h"
#include "Services/PreviewAudioMonitor.h"
#include "UserFacingError.h"
#include "Views/AudioLevelView.h"
#include "Views/CaptionFontSizeControl.h"
#include "Views/ConsoleDumpBar.h"
#include "Views/OnAir.h"
#include "Views/PeriodicRefresh.h"
#include "Views/PictureBox.h"
#include "Views/SpeakerTranscriptText.h"
#include "Views/TranscriptionOptions.h"
#include "Views/TranscriptionUnavailableNote.h"
#include "Views/ViewStyle.h"

#include <QComboBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QHideEvent>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>
#include <cmath>

namespace {

// "Input · words", or the bare name while nothing has been heard (no separator left dangling).
QString labelled(const QString &name, const QString &text) {
    return text.isEmpty() ? name : name + QStringLiteral(" · ") + text;
}

const QColor inputTint(0, 122, 255);

// Transcript texts show at most two lines.
void limitToTwoLines(QLabel *label) {
    label->setWordWrap(true);
    // Caps the height at two line spacings plus 2 points rather than counting lines, so longer
    // text is cut off by the label's height.
    label->setMaximumHeight(label->fontMetrics().lineSpacing() * 2 + 2);
}
const QColor outputTint(52, 199, 89);

// A titled picture box.
class VideoPanel final : public QWidget {
public:
    // A headline title above a PictureBox. refresh() sets the output panel's title text every
    // tick.
    VideoPanel(const QString &title, QWidget *parent) : QWidget(parent) {
        auto *column = new QVBoxLayout(this);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(6);
        m_title = ViewStyle::label(title, ViewStyle::Text::headline, this);
        column->addWidget(m_title);
        m_box = new PictureBox(220, 0.8, this);
        column->addWidget(m_box);
    }
    QLabel *title() const { return m_title; }
    QLabel *placeholder() const { return m_box->placeholder(); }
    PictureBox *picture() const { return m_box; }
    // Shows the image, or the placeholder text when the image is empty.
    void show(const QImage &image, const QString &placeholder) { m_box->show(image, placeholder); }

private:
    QLabel *m_title = nullptr;
    PictureBox *m_box = nullptr;
};

// Every secondary label wraps, so the long hints and notes fit the column width.
QLabel *secondary(const QString &text, ViewStyle::Text style, QWidget *parent) {
    QLabel *label = ViewStyle::label(text, style, parent);
    ViewStyle::makeSecondary(label);
    label->setWordWrap(true);
    return label;
}

// What stands in for the camera when the studio has none: it never sends.
class NoCamera final : public PreviewCameraLink {
public:
    bool sending() const override { return false; }
    QCoro::Task<void> stop() override { co_return; }
};

// A function-local static, made on first use and kept until exit. The view can hand it out as a
// reference wherever a PreviewCameraLink is needed and there is no camera.
NoCamera &noCamera() {
    static NoCamera none;
    return none;
}

} // namespace

DumpDelayPreviewView::DumpDelayPreviewView(ProgramMediaEngine &program, CameraController *camera,
                                           AudioSetupPreferences &preferences,
                                           UserDefaults &defaults,
                                           std::shared_ptr<PermissionService> permissions,
                                           MainThreadTimers &timers, QWidget *parent)
    : QScrollArea(parent), m_program(program), m_camera(camera), m_preferences(preferences),
      m_permissions(std::move(permissions)), m_preview(ProgramPreview::of(program)),
      m_transcription(ProgramTranscription::of(program)),
      m_monitor(std::make_unique<PreviewAudioMonitor>()) {
    // The content keeps a minimum of 760×650. Below that, the scroll area scrolls instead of
    // squeezing the panels.
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    auto *content = new QWidget;
    content->setMinimumSize(760, 650);
    auto *column = new QVBoxLayout(content);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(12);

    auto *header = new QHBoxLayout;
    auto *title =
        ViewStyle::label(QStringLiteral("Dump Delay Preview"), ViewStyle::Text::title2, content);
    ViewStyle::setStyle(title, ViewStyle::Text::title2, true);
    header->addWidget(title);
    header->addStretch(1);
    auto *listenTitle = new QLabel(QStringLiteral("Listen"), content);
    header->addWidget(listenTitle);
    m_listen = new QComboBox(content);
    listenTitle->setBuddy(m_listen);
    m_listen->setAccessibleName(QStringLiteral("Listen"));
    m_listen->setFixedWidth(240);
    // The combo's items are in allModes() order. The activated handler maps an index back through
    // allModes(), while refresh() sets the index from int(mode()), so a mode's integer value must
    // equal its position in that list.
    for (auto mode : PreviewAudioMonitor::allModes())
        m_listen->addItem(PreviewAudioMonitor::rawValue(mode));
    // The computer's own output: on speakers the microphone takes it back onto the air.
    OnAir::declare(m_listen);
    // activated fires only on a user choice, so the index refresh() sets does not re-select the
    // mode. The monitor is given the program audio to play from.
    connect(m_listen, &QComboBox::activated, this, [this](int index) {
        m_monitor->select(PreviewAudioMonitor::allModes()[size_t(index)], &m_program.audio());
        refresh();
    });
    header->addWidget(m_listen);
    column->addLayout(header);
    column->addWidget(secondary(
        QStringLiteral("Listen plays preview audio through this computer. Choose Buffered "
                       "output to hear bleeps; use headphones to prevent feedback."),
        ViewStyle::Text::caption, content));

    m_inputPanel = new VideoPanel(QStringLiteral("Live input"), content);
    column->addWidget(m_inputPanel);
    m_noVideo = secondary(noVideoText, ViewStyle::Text::callout, content);
    m_noVideo->hide();
    column->addWidget(m_noVideo);

    auto *inputRow = new QHBoxLayout;
    inputRow->setSpacing(12);
    m_inputMeter = new AudioLevelView(QStringLiteral("Input audio"), 0, inputTint, content);
    inputRow->addWidget(m_inputMeter);
    m_mute = new QPushButton(content);
    OnAir::declareAct(m_mute);
    m_mute->setToolTip(QStringLiteral("Mute microphone input to the buffered output"));
    // Toggles against the engine's current state rather than the button text, so a stale label
    // cannot send the wrong request.
    connect(m_mute, &QPushButton::clicked, this, [this] {
        m_program.requestMute(!m_program.inputMuted());
        refresh();
    });
    inputRow->addWidget(m_mute);
    inputRow->addStretch(1);
    column->addLayout(inputRow);

    // hostOnly starts from whether a video call is open and follows later changes through the
    // videoCallOpenChanged connection below.
    m_bar = new ConsoleDumpBar(program, defaults,
                               {.includeVideo = false,
                                .alwaysExpanded = true,
                                .hostOnly = !program.videoCallOpen(),
                                .configureFilter = nullptr,
                                .controlLabelWidth = 112},
                               timers, content);
    column->addWidget(m_bar);

    // The transcript section: options, caption size, notes, then the lines.
    auto *transcript = new QWidget(content);
    auto *lines = new QVBoxLayout(transcript);
    lines->setContentsMargins(0, 0, 0, 0);
    lines->setSpacing(4);
    // The options, unavailable note and font-size control exist only when the program has
    // transcription. Otherwise these pointers stay null, and refreshTranscript() returns before it
    // uses them.
    if (m_transcription) {
        m_options = new TranscriptionOptions(program, timers, transcript);
        lines->addWidget(m_options);
        m_unavailable = TranscriptionUnavailableNote::create(*m_transcription, transcript);
        lines->addWidget(m_unavailable);
        m_fontSize = new CaptionFontSizeControl(program, transcript);
        lines->addWidget(m_fontSize);
    }
    m_filterNote = secondary(QStringLiteral("Bleeps apply to buffered output. Select Listen → "
                                            "Buffered output to hear them."),
                             ViewStyle::Text::caption, transcript);
    lines->addWidget(m_filterNote);
    m_hint =
        secondary(QStringLiteral("Enable live transcription to show host and caller text here."),
                  ViewStyle::Text::callout, transcript);
    lines->addWidget(m_hint);
    m_lines = new QWidget(transcript);
    m_linesLayout = new QVBoxLayout(m_lines);
    m_linesLayout->setContentsMargins(0, 0, 0, 0);
    m_linesLayout->setSpacing(4);
    lines->addWidget(m_lines);
    m_inputText = ViewStyle::label(QString(), ViewStyle::Text::callout, transcript);
    m_inputText->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_inputText->setWordWrap(true);
    lines->addWidget(m_inputText);
    m_outputCaption = new SpeakerTranscriptText(QString(), transcript);
    m_outputCaption->setTextInteractionFlags(Qt::TextSelectableByMouse);
    limitToTwoLines(m_inputText);
    limitToTwoLines(m_outputCaption);
    lines->addWidget(m_outputCaption);
    m_status = secondary(QString(), ViewStyle::Text::caption, transcript);
    lines->addWidget(m_status);
    column->addWidget(transcript);

    // The output panel starts untitled; refresh() writes the title with the current delay.
    m_outputPanel = new VideoPanel(QString(), content);
    m_outputTitle = static_cast<VideoPanel *>(m_outputPanel)->title();
    column->addWidget(m_outputPanel);
    m_outputMeter = new AudioLevelView(QStringLiteral("Output audio"), 0, outputTint, content);
    auto *outputRow = new QHBoxLayout;
    outputRow->addWidget(m_outputMeter);
    outputRow->addStretch(1);
    column->addLayout(outputRow);

    m_progress = new QWidget(content);
    auto *progressRow = new QHBoxLayout(m_progress);
    progressRow->setContentsMargins(0, 0, 0, 0);
    auto *spinner = new QProgressBar(m_progress);
    // A range of 0 to 0 makes the progress bar an indeterminate busy indicator.
    spinner->setRange(0, 0);
    spinner->setFixedWidth(80);
    spinner->setTextVisible(false);
    progressRow->addWidget(spinner);
    progressRow->addWidget(new QLabel(QStringLiteral("Starting selected inputs…"), m_progress));
    progressRow->addStretch(1);
    column->addWidget(m_progress);

    m_errorLabel = ViewStyle::errorLabel(content);
    column->addWidget(m_errorLabel);

    m_startInputs = new QPushButton(QStringLiteral("Start Inputs"), content);
    connect(m_startInputs, &QPushButton::clicked, this, [this] {
        // The task is not awaited. prepareInputs() checks through its own QPointer whether the
        // view still exists after each suspension.
        QCoro::Task<> preparing = prepareInputs();
        Q_UNUSED(preparing);
    });
    column->addWidget(m_startInputs, 0, Qt::AlignLeft);
    column->addStretch(1);
    setWidget(content);

    // Refreshes on a 0.1 period. The signal connections below also refresh right away when the
    // audio, the listen mode or the monitor error changes.
    new PeriodicRefresh(
        this, 0.1, [this] { refresh(); }, timers);
    // A listen mode never outlives the program audio that feeds it.
    connect(&m_program, &ProgramMediaEngine::audioRunningChanged, this, [this] {
        if (!m_program.audioRunning())
            m_monitor->stop();
        refresh();
    });
    connect(&m_program, &ProgramMediaEngine::videoCallOpenChanged, this,
            [this] { m_bar->setHostOnly(!m_program.videoCallOpen()); });
    // Both monitor signals lead to the same refresh, so a mode switch or a new error shows without
    // waiting for the timer.
    for (auto signal : {&PreviewAudioMonitor::modeChanged, &PreviewAudioMonitor::errorChanged})
        connect(m_monitor.get(), signal, this, &DumpDelayPreviewView::refresh);
    refresh();
}

// Stops the monitor and hands back any inputs this view started, even when the window never sent a
// close event.
DumpDelayPreviewView::~DumpDelayPreviewView() {
    stopPreview();
}

QLabel *DumpDelayPreviewView::inputPlaceholder() const {
    return static_cast<VideoPanel *>(m_inputPanel)->placeholder();
}

QLabel *DumpDelayPreviewView::outputPlaceholderLabel() const {
    return static_cast<VideoPanel *>(m_outputPanel)->placeholder();
}

bool DumpDelayPreviewView::hasActiveFeed() const {
    if (m_camera)
        return m_program.hasActivePreviewFeed(*m_camera);
    return m_program.hasActivePreviewFeed(noCamera());
}

// Does nothing without a preview or when it is already enabled, so repeated shows and window
// activations don't clear the preview or start a second preparation.
void DumpDelayPreviewView::startPreview() {
    if (!m_preview || m_preview->enabled())
        return;
    m_preview->setEnabled(true);
    m_preview->clear();
    QCoro::Task<> preparing = prepareInputs();
    Q_UNUSED(preparing);
}

// Each step re-checks its conditions because time passes at every co_await. After each await,
// 'self' is checked first: if the view was destroyed while suspended, the coroutine returns
// without touching members. m_preparing keeps a second call from running at the same time, and
// finish() clears it and refreshes so the spinner hides.
QCoro::Task<void> DumpDelayPreviewView::prepareInputs() {
    const QPointer<DumpDelayPreviewView> self(this);
    if (m_preparing || !m_preview || !m_preview->enabled() || hasActiveFeed())
        co_return;
    m_preparing = true;
    m_error.reset();
    refresh();
    const auto finish = [&] {
        m_preparing = false;
        refresh();
    };

    // A camera that isn't running is started only if one is selected. Ownership is marked before
    // the await, so a close during start-up still stops it.
    if (m_camera && !m_camera->running()) {
        m_camera->refresh();
        if (!m_camera->selectedID().isEmpty()) {
            m_ownsCamera = true;
            co_await m_camera->start(false);
            if (!self)
                co_return;
        }
    }
    // Audio starts only if the preview is still on, no other feed is active, and the program audio
    // is not already running. This is checked once before the permission prompt and again after,
    // since any of these can change while the prompt is open.
    const auto mayStartAudio = [&] {
        return m_preview->enabled() && !hasActiveFeed() && !m_program.audioRunning();
    };
    if (!mayStartAudio()) {
        finish();
        co_return;
    }
    const bool allowed = co_await m_permissions->request(PermissionService::Device::microphone);
    if (!self)
        co_return;
    if (!allowed) {
        m_error = microphoneDeniedText;
        finish();
        co_return;
    }
    if (!mayStartAudio()) {
        finish();
        co_return;
    }
    // Ownership is claimed before the await. Both user-facing errors and standard exceptions are
    // turned into a message shown in the error label instead of escaping the coroutine.
    m_ownsAudio = true;
    std::optional<QString> failure;
    try {
        co_await m_program.startAudio(m_preferences.inputName(), false);
    } catch (const UserFacingError &error) {
        failure = error.message();
    } catch (const std::exception &error) {
        failure = QString::fromUtf8(error.what());
    }
    if (!self)
        co_return;
    if (failure) {
        m_error = failure;
        // Nothing was started, so nothing is ours to stop at close.
        m_ownsAudio = false;
    }
    finish();
}

void DumpDelayPreviewView::stopPreview() {
    // The listen monitor stops on every call, even when the preview is already off, so no audio
    // keeps playing through the computer.
    m_monitor->stop();
    if (!m_preview || !m_preview->enabled())
        return;
    m_preview->setEnabled(false);
    m_preview->clear();
    const bool ownsAudio = std::exchange(m_ownsAudio, false);
    const bool ownsCamera = std::exchange(m_ownsCamera, false);
    PreviewCameraLink &camera = m_camera ? static_cast<PreviewCameraLink &>(*m_camera)
                                         : static_cast<PreviewCameraLink &>(noCamera());
    QCoro::Task<> stopping = m_program.stopPreviewInputs(camera, ownsAudio, ownsCamera);
    Q_UNUSED(stopping);
}

// watchWindow runs on every show because the view may now sit in a different top-level window. It
// installs the filter before starting, so that window's later activate and close events are
// caught.
void DumpDelayPreviewView::showEvent(QShowEvent *event) {
    QScrollArea::showEvent(event);
    watchWindow();
    startPreview();
}

void DumpDelayPreviewView::hideEvent(QHideEvent *event) {
    QScrollArea::hideEvent(event);
    // Minimising hides the window too; the preview and its inputs keep running until the
    // window closes.
    if (event->spontaneous() || window()->isMinimized())
        return;
    stopPreview();
}

void DumpDelayPreviewView::watchWindow() {
    QWidget *top = window();
    // Moves the filter from the old window to the new one, so events from a window the view left
    // no longer start or stop the preview.
    if (top == m_watchedWindow)
        return;
    if (m_watchedWindow)
        m_watchedWindow->removeEventFilter(this);
    m_watchedWindow = top;
    top->installEventFilter(this);
}

bool DumpDelayPreviewView::eventFilter(QObject *watched, QEvent *event) {
    // The window's activation and close stand in for the key and will-close notices.
    if (watched == m_watchedWindow) {
        if (event->type() == QEvent::WindowActivate)
            startPreview();
        else if (event->type() == QEvent::Close)
            stopPreview();
    }
    // Only observes: the event is always passed on, never consumed.
    return QScrollArea::eventFilter(watched, event);
}

QImage DumpDelayPreviewView::freshInput(double now) const {
    // Shows the live picture only if it is less than 1 second old. A frame from 10.2 is shown at
    // 11.1 but dropped at 11.3. A NaN age fails the < test and is also dropped.
    if (!m_preview || !m_preview->inputTime() || !(now - *m_preview->inputTime() < 1))
        return {};
    return m_preview->input();
}

QImage DumpDelayPreviewView::freshOutput(double now) const {
    // The delayed picture may be up to the delay plus 1 second old. With a 5-second delay and a
    // frame from 20, it still shows at 25.5 (5.5 < 6).
    if (!m_preview || !m_preview->outputTime() ||
        !(now - *m_preview->outputTime() < m_program.playbackDelay(now) + 1))
        return {};
    return m_preview->output();
}

// Chooses the first case that applies: the resume countdown, then no first frame yet, then the
// time left to fill the buffer. First frame at 10, delay 5, now 11.2: left is 3.8, rounded up to
// "4 seconds". At 15.1, left is −0.1, which rounds up to 0, so the text is "Waiting for buffered
// video…".
QString DumpDelayPreviewView::outputPlaceholder(double now) const {
    if (const auto countdown = m_program.resumeCountdown(now))
        return QStringLiteral("Resuming in %1…").arg(*countdown);
    if (!m_preview || !m_preview->firstFrameAt())
        return QStringLiteral("Waiting for video input…");
    const double left = *m_preview->firstFrameAt() + m_program.playbackDelay(now) - now;
    const int k = int(std::ceil(left));
    if (k < 1)
        return QStringLiteral("Waiting for buffered video…");
    return QStringLiteral("Filling buffer · %1 seconds").arg(k);
}

double DumpDelayPreviewView::inputLevel(double now) const {
    if (m_program.inputMuted())
        return 0;
    VRNMediaTimeline *timeline = m_program.audio().timeline();
    // The last write position is in frames at 48 kHz, divided to give seconds. A source that
    // hasn't written within 0.25 s of now reads as silent, so the meter doesn't freeze on its last
    // value.
    const double lastWrite = double(VRNMediaTimelineLastWrite(timeline, 0)) / 48000.0;
    if (!(std::fabs(now - lastWrite) < 0.25))
        return 0;
    // Negative levels are clamped to 0 before the square root. A level of 0.25 shows as 0.5.
    return std::sqrt(std::max(0.0f, VRNMediaTimelineSourceLevel(timeline, 0)));
}

void DumpDelayPreviewView::refresh() {
    const double now = HostClock::now();
    const bool running = m_program.audioRunning();
    {
        // Blocks the combo's signals while it is synced to the monitor's mode, so setting the
        // index doesn't notify as a change.
        const QSignalBlocker blocker(m_listen);
        m_listen->setCurrentIndex(int(m_monitor->mode()));
    }
    // Listening and muting both need the program audio, so they are only enabled while it runs.
    m_listen->setEnabled(running);

    // An audio-only show on air with no camera running has no picture to wait for.
    const bool noVideo = !m_program.videoCallOpen() && m_program.hostCallActive() &&
                         !(m_camera && m_camera->running());
    m_inputPanel->setVisible(!noVideo);
    static_cast<VideoPanel *>(m_outputPanel)->picture()->setVisible(!noVideo);
    m_noVideo->setVisible(noVideo);
    const QImage input = freshInput(now);
    static_cast<VideoPanel *>(m_inputPanel)
        ->show(input, m_program.videoCallOpen() ? QStringLiteral("Waiting for video connection…")
                                                : QStringLiteral("Waiting for camera…"));
    m_inputMeter->setLevel(inputLevel(now));
    const bool muted = m_program.inputMuted();
    // A button given an icon repaints and lays its window out again: only on a change.
    if (m_shownMuted != muted) {
        m_shownMuted = muted;
        m_mute->setText(muted ? QStringLiteral("Unmute") : QStringLiteral("Mute"));
        m_mute->setIcon(QIcon::fromTheme(muted ? QStringLiteral("microphone-sensitivity-muted")
                                               : QStringLiteral("audio-input-microphone")));
    }
    m_mute->setEnabled(running);
    // The bar includes video only while a fresh input picture exists.
    m_bar->setIncludeVideo(!input.isNull());

    refreshTranscript(now);

    const double delay = m_program.playbackDelay(now);
    m_outputTitle->setText(
        QStringLiteral("Buffered output · %1 seconds").arg(qint64(std::trunc(delay))));
    static_cast<VideoPanel *>(m_outputPanel)->show(freshOutput(now), outputPlaceholder(now));
    m_outputMeter->setLevel(m_program.level());

    m_progress->setVisible(m_preparing);
    // Only one error is shown: the view's own preparation error first, then the monitor's, then
    // the camera's.
    std::optional<QString> shown = m_error;
    if (!shown && !m_monitor->error().isEmpty())
        shown = m_monitor->error();
    if (!shown && m_camera && m_camera->error())
        shown = m_camera->error();
    m_errorLabel->setText(shown.value_or(QString()));
    m_errorLabel->setVisible(shown.has_value());
    const bool bothRun = running && m_camera && m_camera->running();
    // Start Inputs is hidden while preparing, while any feed is active, and while both audio and
    // camera already run.
    m_startInputs->setVisible(!m_preparing && !hasActiveFeed() && !bothRun);
}

void DumpDelayPreviewView::refreshTranscript(double now) {
    // Without transcription, the lines, caption, note and status are hidden.
    if (!m_transcription) {
        m_filterNote->hide();
        m_lines->hide();
        m_inputText->hide();
        m_outputCaption->hide();
        m_status->hide();
        return;
    }
    ProgramTranscription &transcription = *m_transcription;
    m_fontSize->setVisible(transcription.videoCaptions());
    m_fontSize->setEnabled(m_program.dumpDelayEnabled());
    const bool filterActive = transcription.profanityFilterActive();
    m_filterNote->setVisible(filterActive);
    const bool anything =
        filterActive || transcription.liveTranscription() || transcription.videoCaptionsActive();
    m_hint->setVisible(!anything);
    // Transcription that cannot run shows why (its note), not empty lines.
    const bool lines = anything && !transcription.unavailable();
    m_lines->setVisible(lines && m_program.videoCallOpen());
    m_inputText->setVisible(lines && !m_program.videoCallOpen());
    m_outputCaption->setVisible(lines);
    m_status->setVisible(lines);
    if (!lines)
        return;

    if (m_program.videoCallOpen()) {
        const QList<ProgramTranscription::LiveSpeakerLine> live = transcription.liveLines(now);
        // Reuses the per-speaker widgets: extras are removed from the end, existing ones get new
        // text in place, and missing ones are appended. With 3 widgets and 2 lines, the last
        // widget is deleted; with 2 widgets and 3 lines, both are updated and one is added.
        while (m_linesLayout->count() > live.size()) {
            QLayoutItem *item = m_linesLayout->takeAt(m_linesLayout->count() - 1);
            delete item->widget();
            delete item;
        }
        for (qsizetype i = 0; i < live.size(); ++i) {
            // The label and ": " are always added, so the text passed on is never empty and the "
            // · " separator always shows, e.g. "Input · Host: hello".
            const QString text = labelled(QStringLiteral("Input"),
                                          live[i].label + QStringLiteral(": ") + live[i].text);
            if (i < m_linesLayout->count()) {
                static_cast<SpeakerTranscriptText *>(m_linesLayout->itemAt(int(i))->widget())
                    ->setTranscript(text);
            } else {
                auto *line = new SpeakerTranscriptText(text, m_lines);
                line->setTextInteractionFlags(Qt::TextSelectableByMouse);
                limitToTwoLines(line);
                m_linesLayout->addWidget(line);
            }
        }
    } else {
        m_inputText->setText(labelled(QStringLiteral("Input"), transcription.liveText(0, now)));
    }
    // The caption is taken for the time of the output frame on screen, or for now minus the delay
    // when there is no frame.
    const double at = m_preview && m_preview->outputTime() ? *m_preview->outputTime()
                                                           : now - m_program.playbackDelay(now);
    QString caption = transcription.caption(at, false, !m_program.videoCallOpen());
    // Newlines become two spaces so the caption reads as one run of text inside the two-line cap.
    caption.replace(QLatin1Char('\n'), QStringLiteral("  "));
    m_outputCaption->setTranscript(labelled(QStringLiteral("Output"), caption));
    m_status->setText(transcription.status());
}
