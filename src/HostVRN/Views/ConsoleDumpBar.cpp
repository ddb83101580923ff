/*
 * Builds the dump bar for the program's delay buffer. Its row holds a disclosure button, the delay
 * picker, a status line and the Dump button. Below it, a collapsible area holds the profanity
 * filter row, an error line and the host and caller waveform lanes. The state shown comes from the
 * program engine, its transcription if there is one, and one expanded flag in user defaults.
 * refresh mirrors that state and is run by a periodic timer, by the model signals and after user
 * actions; it also retunes the timer. Picker choices refresh back first and are applied only when
 * DelayChangeQuestion confirms them.
 */
#include "ConsoleDumpBar.h"

#include "Models/ProgramMediaEngine.h"
#include "Models/ProgramTranscription.h"
#include "Platform/Clock/HostClock.h"
#include "Platform/Settings/UserDefaults.h"
#include "Views/DelayChangeQuestion.h"
#include "Views/DeliberatePicker.h"
#include "Views/DumpBarLane.h"
#include "Views/OnAir.h"
#include "Views/PeriodicRefresh.h"
#include "Views/TranscriptionUnavailableNote.h"
#include "Views/ViewStyle.h"

#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QShortcut>
#include <QSignalBlocker>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

using FilterMode = ProgramTranscription::FilterMode;
using CensorTarget = ProgramTranscription::CensorTarget;

// The lanes move smoothly enough at 15 frames a second; each frame repaints only them.
constexpr double expandedPeriod = 1.0 / 15;
// While only the control row shows, ten refreshes a second still keep the status text moving.
constexpr double collapsedPeriod = 0.1;

// The order of each table is the order of its combo items, so a combo index picks the entry at
// that position.
const std::array<std::pair<FilterMode, const char *>, 3> filterEntries{{
    {FilterMode::none, "Disabled"},
    {FilterMode::audio, "Audio Only"},
    {FilterMode::audioAndVideo, "Audio + Video"},
}};
const std::array<std::pair<CensorTarget, const char *>, 3> censorEntries{{
    {CensorTarget::callers, "Caller(s) Only"},
    {CensorTarget::everyone, "Everyone"},
    {CensorTarget::host, "Local Host"},
}};

// A value not in the table gives index 0, so it shows as the first entry.
template <typename Entries, typename Value> int indexOf(const Entries &entries, Value value) {
    for (int i = 0; i < int(entries.size()); ++i) {
        if (entries[size_t(i)].first == value)
            return i;
    }
    return 0;
}

} // namespace

// The transcription may be absent; every use below checks m_transcription first.
ConsoleDumpBar::ConsoleDumpBar(ProgramMediaEngine &program, UserDefaults &defaults, Inputs inputs,
                               MainThreadTimers &timers, QWidget *parent)
    : QWidget(parent), m_program(program), m_transcription(ProgramTranscription::of(program)),
      m_defaults(defaults), m_inputs(std::move(inputs)) {
    build();
    // refresh sets this timer's period, so the timer must exist before the first refresh. build
    // runs earlier because refresh reads every widget.
    m_refresh = new PeriodicRefresh(
        this, refreshPeriod(), [this] { refresh(); }, timers);

    const auto resync = [this] { refresh(); };
    // Each of these engine changes reruns the whole refresh.
    for (auto signal :
         {&ProgramMediaEngine::dumpDelayEnabledChanged,
          &ProgramMediaEngine::selectedDelaySecondsChanged,
          &ProgramMediaEngine::delayChangePendingChanged, &ProgramMediaEngine::audioRunningChanged,
          &ProgramMediaEngine::errorChanged, &ProgramMediaEngine::dumpDurationChanged,
          &ProgramMediaEngine::dumpRegionsChanged, &ProgramMediaEngine::hostDumpRegionsChanged,
          &ProgramMediaEngine::delayTransitionChanged})
        connect(&m_program, signal, this, resync);
    if (m_transcription) {
        for (auto signal : {&ProgramTranscription::filterProfanityChanged,
                            &ProgramTranscription::pixelateCallerChanged,
                            &ProgramTranscription::censorTargetChanged})
            connect(m_transcription, signal, this, resync);
    }
    // Every bar (console, preview) follows the one stored setting.
    connect(&m_defaults, &UserDefaults::valueChanged, this, [this](const QString &key) {
        // Only the expanded key matters here; other settings changes are ignored.
        if (key == QLatin1String(expandedKey))
            refresh();
    });
    refresh();
}

ConsoleDumpBar::~ConsoleDumpBar() = default;

void ConsoleDumpBar::build() {
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    setAutoFillBackground(true);

    auto *controls = new QWidget(this);
    auto *row = new QHBoxLayout(controls);
    row->setContentsMargins(20, 8, 20, 8);
    row->setSpacing(12);

    m_disclosure = new QToolButton(controls);
    m_disclosure->setText(QStringLiteral("Buffering"));
    m_disclosure->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    m_disclosure->setAutoRaise(true);
    // The disclosure and the filter title share controlLabelWidth, so the delay and filter pickers
    // line up in one column.
    m_disclosure->setFixedWidth(m_inputs.controlLabelWidth);
    // The style sheet takes the style's focus frame: the border shows the keyboard focus.
    m_disclosure->setStyleSheet(
        QStringLiteral("QToolButton { text-align: left; border: 1px solid transparent;"
                       " border-radius: 3px; }"
                       "QToolButton:focus { border-color: palette(highlight); }"));
    connect(m_disclosure, &QToolButton::clicked, this, &ConsoleDumpBar::toggleExpanded);
    row->addWidget(m_disclosure);

    m_delay = new QComboBox(controls);
    m_delay->setAccessibleName(QStringLiteral("Program delay"));
    // The first item carries delayOffSeconds; each dump option then shows its seconds truncated to
    // a whole number.
    m_delay->addItem(QStringLiteral("1 sec (dump OFF)"), ProgramMediaEngine::delayOffSeconds);
    for (double option : ProgramMediaEngine::dumpDelayOptions)
        m_delay->addItem(QStringLiteral("%1 seconds").arg(int(option)), option);
    m_delay->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    OnAir::declare(m_delay);
    // activated fires only on a user choice. The refresh puts the picker back on the engine's
    // current delay, and the chosen delay is applied only in the confirm callback, which refreshes
    // again.
    connect(m_delay, &QComboBox::activated, this, [this](int index) {
        const double seconds = m_delay->itemData(index).toDouble();
        refresh();
        DelayChangeQuestion::confirm(this, m_program, m_program.consoleChoiceDelay(seconds),
                                     [this, seconds] {
                                         m_program.selectConsoleDelay(seconds);
                                         refresh();
                                     });
    });
    row->addWidget(m_delay);

    m_status = ViewStyle::label(QString(), ViewStyle::Text::body, controls);
    ViewStyle::makeSecondary(m_status);
    row->addWidget(m_status);
    row->addStretch(1);

    m_dump = new QPushButton(QStringLiteral("Dump (Ctrl+D)"), controls);
    OnAir::declareAct(m_dump);
    m_dump->setStyleSheet(
        QStringLiteral(
            "QPushButton { background: #e5322d; color: white; border: none; border-radius: 6px;"
            " padding: 4px 14px; font-weight: 600; }"
            "QPushButton:disabled { background: rgba(229, 50, 45, 0.35); color: "
            "rgba(255,255,255,0.7); "
            "}"
            "QPushButton:pressed { background: #b8241f; }") +
        ViewStyle::focusRing());
    connect(m_dump, &QPushButton::clicked, this, &ConsoleDumpBar::dump);
    row->addWidget(m_dump);
    column->addWidget(controls);

    // Ctrl+D reaches the bar from anywhere in its window (the console page has the focus).
    m_dumpShortcut = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_D), this);
    m_dumpShortcut->setContext(Qt::WindowShortcut);
    connect(m_dumpShortcut, &QShortcut::activated, this, [this] {
        // Dump is hidden while the dump delay is off and disabled while no audio runs, so Ctrl+D
        // then does nothing.
        if (m_dump->isVisibleTo(this) && m_dump->isEnabled())
            dump();
    });

    m_area = new QWidget(this);
    auto *area = new QVBoxLayout(m_area);
    area->setContentsMargins(20, 0, 20, 8);
    area->setSpacing(4);

    m_filterRow = new QWidget(m_area);
    auto *filter = new QHBoxLayout(m_filterRow);
    filter->setContentsMargins(0, 0, 0, 4);
    filter->setSpacing(12);
    auto *filterTitle =
        ViewStyle::label(QStringLiteral("Profanity Filter"), ViewStyle::Text::body, m_filterRow);
    filterTitle->setFixedWidth(m_inputs.controlLabelWidth);
    filter->addWidget(filterTitle);
    m_filterMode = new QComboBox(m_filterRow);
    m_filterMode->setAccessibleName(QStringLiteral("Profanity Filter"));
    m_filterMode->setToolTip(QStringLiteral("Enable dump delay to use the profanity filter."));
    for (const auto &[mode, text] : filterEntries)
        m_filterMode->addItem(QString::fromUtf8(text));
    m_filterMode->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    OnAir::declare(m_filterMode);
    connect(m_filterMode, &QComboBox::activated, this, [this](int index) {
        const auto mode = filterEntries[size_t(index)].first;
        refresh();
        // Without a transcription the picker only snaps back to "Disabled".
        if (!m_transcription)
            return;
        DelayChangeQuestion::confirm(
            this, m_program, ProgramTranscription::filterModeDelay(mode, m_program), [this, mode] {
                // The transcription is checked again inside the callback because the callback runs
                // later.
                if (m_transcription)
                    m_transcription->setFilterMode(mode, m_program);
                refresh();
            });
    });
    filter->addWidget(m_filterMode);
    m_censorTitle = ViewStyle::label(QStringLiteral("Censor"), ViewStyle::Text::body, m_filterRow);
    filter->addWidget(m_censorTitle);
    m_censor = new QComboBox(m_filterRow);
    m_censor->setAccessibleName(QStringLiteral("Censor"));
    for (const auto &[target, text] : censorEntries)
        m_censor->addItem(QString::fromUtf8(text));
    m_censor->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    OnAir::declare(m_censor);
    connect(m_censor, &QComboBox::activated, this, [this](int index) {
        // A censor choice applies at once, with no confirmation.
        if (m_transcription)
            m_transcription->setCensorTarget(censorEntries[size_t(index)].first);
        refresh();
    });
    filter->addWidget(m_censor);
    m_configure = new QPushButton(QStringLiteral("Configure"), m_filterRow);
    connect(m_configure, &QPushButton::clicked, this, [this] {
        if (m_inputs.configureFilter)
            m_inputs.configureFilter();
    });
    filter->addWidget(m_configure);
    filter->addStretch(1);
    area->addWidget(m_filterRow);
    // The filter row, and the transcription note beside it, exist only when a configure callback
    // is given.
    m_filterRow->setVisible(bool(m_inputs.configureFilter));
    // Beside the filter, why it cannot censor anything.
    if (m_transcription && m_inputs.configureFilter) {
        m_transcriptionNote = TranscriptionUnavailableNote::create(*m_transcription, m_area);
        area->addWidget(m_transcriptionNote);
    }

    m_error = ViewStyle::label(QString(), ViewStyle::Text::caption, m_area);
    ViewStyle::makeSecondary(m_error);
    m_error->setWordWrap(true);
    area->addWidget(m_error);

    // Both lanes share m_dragStartDuration. The host lane's marker follows hostOnly, and the
    // caller lane is hidden in host-only mode.
    m_hostLane = new DumpBarLane(m_program, false, m_inputs.hostOnly, m_dragStartDuration, m_area);
    area->addWidget(m_hostLane);
    m_callersLane = new DumpBarLane(m_program, true, true, m_dragStartDuration, m_area);
    area->addWidget(m_callersLane);
    m_callersLane->setVisible(!m_inputs.hostOnly);
    column->addWidget(m_area);

    auto *divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);
    column->addWidget(divider);
}

void ConsoleDumpBar::setIncludeVideo(bool includeVideo) {
    // Changes the Dump tooltip and the first argument given to dump in the caller case.
    m_inputs.includeVideo = includeVideo;
    refresh();
}

// build read hostOnly only once, so the lane marker and the caller lane's visibility are updated
// here.
void ConsoleDumpBar::setHostOnly(bool hostOnly) {
    m_inputs.hostOnly = hostOnly;
    m_hostLane->setShowsMarker(hostOnly);
    m_callersLane->setVisible(!hostOnly);
    refresh();
}

bool ConsoleDumpBar::expanded() const {
    // An unset key reads as collapsed.
    return m_defaults.boolean(QString::fromLatin1(expandedKey)).value_or(false);
}

bool ConsoleDumpBar::waveformAreaShown() const {
    // alwaysExpanded shows the area whatever the stored flag says.
    return expanded() || m_inputs.alwaysExpanded;
}

double ConsoleDumpBar::refreshPeriod() const {
    return waveformAreaShown() ? expandedPeriod : collapsedPeriod;
}

void ConsoleDumpBar::toggleExpanded() {
    // An always-expanded bar leaves the shared flag alone. Otherwise the write triggers
    // valueChanged, and every bar refreshes through it.
    if (m_inputs.alwaysExpanded)
        return;
    m_defaults.setBoolean(QString::fromLatin1(expandedKey), !expanded());
}

void ConsoleDumpBar::dump() {
    // Host only: the pixelate flag comes from the transcription, and is false without one.
    // Otherwise includeVideo is passed.
    if (m_inputs.hostOnly) {
        const bool pixelate = m_transcription && m_transcription->pixelateCaller();
        m_program.dump(pixelate, 0);
    } else {
        m_program.dump(m_inputs.includeVideo, 2);
    }
    refresh();
}

QString ConsoleDumpBar::statusText(const ProgramMediaEngine &program, double now) {
    // A resume countdown wins over a pending delay change. An empty result hides the status label.
    if (const auto countdown = program.resumeCountdown(now))
        return QStringLiteral("Resuming in %1…").arg(*countdown);
    if (program.delayChangePending())
        return program.pendingBufferCut(now) ? QStringLiteral("Buffer cut queued")
                                             : QStringLiteral("Adjusting buffer…");
    return {};
}

void ConsoleDumpBar::refresh() {
    const double now = HostClock::now();
    const bool shown = waveformAreaShown();
    // The period is set on every refresh, so expanding or collapsing changes the timer's rate
    // straight away.
    m_refresh->setPeriod(refreshPeriod());
    syncControls();

    const QString status = statusText(m_program, now);
    m_status->setText(status);
    m_status->setVisible(!status.isEmpty());

    m_area->setVisible(shown);
    // While collapsed, the error line and the lanes are left as they were.
    if (!shown)
        return;
    QString error;
    // An engine error wins over the missing-audio message.
    if (m_program.error())
        error = *m_program.error();
    else if (!m_program.audioRunning())
        error = QStringLiteral("No program audio is being captured.");
    // Setting a label, even to its own text, lays out the bar and repaints the window.
    if (error != m_error->text())
        m_error->setText(error);
    m_error->setVisible(!error.isEmpty());
    m_hostLane->refresh(now);
    // The caller lane is refreshed only when it is shown.
    if (!m_inputs.hostOnly)
        m_callersLane->refresh(now);
}

void ConsoleDumpBar::syncControls() {
    const bool open = waveformAreaShown();
    // The arrow follows whether the area shows, but the description follows the stored flag. Under
    // alwaysExpanded the two can differ.
    m_disclosure->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
    m_disclosure->setAccessibleDescription(expanded() ? QStringLiteral("Hide audio waveforms")
                                                      : QStringLiteral("Show audio waveforms"));
    m_disclosure->setToolTip(m_disclosure->accessibleDescription());

    const bool enabled = m_program.dumpDelayEnabled();
    const bool pending = m_program.delayChangePending();
    {
        const QSignalBlocker blocker(m_delay);
        // With the dump delay off, the picker selects the item carrying delayOffSeconds. findData
        // gives -1 when no item matches, which leaves the picker empty.
        m_delay->setCurrentIndex(m_delay->findData(enabled ? m_program.selectedDelaySeconds()
                                                           : ProgramMediaEngine::delayOffSeconds));
    }
    // A picker disabled under the host's keyboard never hands it on to Dump.
    DeliberatePicker::setEnabled(m_delay, !pending, m_disclosure);

    // Dump shows only with the dump delay on and is enabled only while program audio runs.
    m_dump->setVisible(enabled);
    m_dump->setEnabled(m_program.audioRunning());
    m_dump->setToolTip(
        m_inputs.hostOnly
            ? QStringLiteral("Dump my buffered audio and optionally pixelate my video")
        : m_inputs.includeVideo ? QStringLiteral("Dump caller audio and video")
                                : QStringLiteral("Dump caller audio"));

    m_filterRow->setVisible(bool(m_inputs.configureFilter));
    const bool filterOn = m_transcription && m_transcription->filterProfanity();
    {
        const QSignalBlocker blocker(m_filterMode);
        m_filterMode->setCurrentIndex(indexOf(
            filterEntries, m_transcription ? m_transcription->filterMode() : FilterMode::none));
    }
    // The filter picker needs a transcription, the dump delay on and no pending delay change.
    DeliberatePicker::setEnabled(m_filterMode, m_transcription && enabled && !pending,
                                 m_disclosure);
    // The censor title and picker show only while the profanity filter is on.
    m_censorTitle->setVisible(filterOn);
    m_censor->setVisible(filterOn);
    if (m_transcription) {
        const QSignalBlocker blocker(m_censor);
        m_censor->setCurrentIndex(indexOf(censorEntries, m_transcription->censorTarget()));
    }
    // The censor picker is enabled whenever the dump delay is on; without a transcription, a
    // choice there only refreshes.
    DeliberatePicker::setEnabled(m_censor, enabled, m_disclosure);
    m_censorTitle->setEnabled(enabled);
}
