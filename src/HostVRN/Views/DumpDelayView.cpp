/*
 * Builds the dump-delay settings page as stacked boxes (the delay switch and length, transcription
 * controls when the engine has a transcription, the dump length and replacement audio with a
 * status line) plus a preview button, and keeps them in step with the engine. User choices go to
 * ProgramMediaEngine, and the widgets are then redrawn from the engine's state rather than from
 * what was clicked, so a change that is still waiting shows as the engine has it. refresh runs
 * periodically and on the engine's change signals, redrawing the delay rows, the dump rows
 * (through syncDumpRows) and the status line. Dump-length and beep changes only redraw the dump
 * rows. Stepping keeps the dump length between 1 s and the selected delay, and showing the page or
 * changing the delay while visible trims the dump length down to the delay.
 */
#include "DumpDelayView.h"

#include "Models/ProgramMediaEngine.h"
#include "Models/ProgramTranscription.h"
#include "Platform/Clock/HostClock.h"
#include "Views/DelayChangeQuestion.h"
#include "Views/DeliberatePicker.h"
#include "Views/DumpLaneGeometry.h"
#include "Views/OnAir.h"
#include "Views/PeriodicRefresh.h"
#include "Views/TranscriptionControls.h"
#include "Views/TranscriptionOptions.h"
#include "Views/ViewStyle.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QShowEvent>
#include <QSignalBlocker>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

namespace {

// At least 1: a stretch that is about to end still reads "1 s".
int wholeSecondsLeft(double seconds) {
    // std::ceil rounds any fraction up, so 2.1 s left reads "3" and 0 s left still reads "1".
    return std::max(1, int(std::ceil(seconds)));
}

// The box is untitled and owned by parent; the caller gives it its layout.
QGroupBox *section(QWidget *parent) {
    auto *box = new QGroupBox(parent);
    return box;
}

} // namespace

DumpDelayView::DumpDelayView(ProgramMediaEngine &program, OpenWindowAction openWindow,
                             MainThreadTimers &timers, QWidget *parent)
    : QWidget(parent), m_program(program), m_openWindow(std::move(openWindow)) {
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);

    auto *delayBox = section(this);
    auto *delayColumn = new QVBoxLayout(delayBox);
    m_delayRows = new QWidget(delayBox);
    auto *delayForm = new QFormLayout(m_delayRows);
    delayForm->setContentsMargins(0, 0, 0, 0);
    delayForm->setFieldGrowthPolicy(QFormLayout::FieldsStayAtSizeHint);
    m_enable = new QCheckBox(QStringLiteral("Enable Dump Delay"), m_delayRows);
    OnAir::declare(m_enable);
    // The engine is changed only inside the callback handed to confirm. Turning on asks about the
    // selected delay, and turning off asks about the engine's off value. Until the callback runs,
    // the box stays as refresh set it.
    connect(m_enable, &QCheckBox::clicked, this, [this](bool on) {
        refresh(); // the engine's state until the change is made
        DelayChangeQuestion::confirm(
            this, m_program, on ? m_program.selectedDelaySeconds() : m_program.delayOffSeconds,
            [this, on] {
                m_program.setDumpDelayEnabled(on);
                refresh();
            });
    });
    delayForm->addRow(m_enable);
    m_delay = new QComboBox(m_delayRows);
    // Each item keeps the exact delay as item data and shows it cut to whole seconds. refresh
    // finds the current item with findData, so a selected delay that is not in this list leaves no
    // item selected.
    for (double option : ProgramMediaEngine::dumpDelayOptions)
        m_delay->addItem(QStringLiteral("%1 seconds").arg(int(option)), option);
    OnAir::declare(m_delay);
    // activated comes only from a user choice, not from refresh's setCurrentIndex. The question
    // gets the new length only while the delay is on; while it is off it gets nullopt.
    connect(m_delay, &QComboBox::activated, this, [this](int index) {
        const double seconds = m_delay->itemData(index).toDouble();
        refresh();
        DelayChangeQuestion::confirm(
            this, m_program, m_program.dumpDelayEnabled() ? std::optional(seconds) : std::nullopt,
            [this, seconds] {
                m_program.changeDelay(seconds);
                refresh();
            });
    });
    delayForm->addRow(QStringLiteral("Program delay"), m_delay);
    delayColumn->addWidget(m_delayRows);
    column->addWidget(delayBox);

    // An engine built without a transcription has no block to show.
    if (ProgramTranscription::of(program)) {
        // Without a transcription m_transcription stays null, and transcriptionControls() returns
        // null.
        m_transcription = new TranscriptionControls(program, timers, this);
        column->addWidget(m_transcription);
    }

    auto *dumpBox = section(this);
    auto *dumpColumn = new QVBoxLayout(dumpBox);
    m_dumpRows = new QWidget(dumpBox);
    auto *dumpForm = new QFormLayout(m_dumpRows);
    dumpForm->setContentsMargins(0, 0, 0, 0);
    dumpForm->setFieldGrowthPolicy(QFormLayout::FieldsStayAtSizeHint);
    auto *stepper = new QWidget(m_dumpRows);
    auto *stepperRow = new QHBoxLayout(stepper);
    stepperRow->setContentsMargins(0, 0, 0, 0);
    stepperRow->setSpacing(8);
    m_dumpLength = new QLabel(stepper);
    stepperRow->addWidget(m_dumpLength);
    m_stepDown = new QToolButton(stepper);
    m_stepDown->setArrowType(Qt::DownArrow);
    m_stepDown->setAccessibleName(QStringLiteral("Shorter dump"));
    // step moves the dump length by one second and clamps it to 1 ... selected delay.
    connect(m_stepDown, &QToolButton::clicked, this, [this] { step(-1); });
    m_stepUp = new QToolButton(stepper);
    m_stepUp->setArrowType(Qt::UpArrow);
    m_stepUp->setAccessibleName(QStringLiteral("Longer dump"));
    connect(m_stepUp, &QToolButton::clicked, this, [this] { step(1); });
    for (QToolButton *button : {m_stepDown, m_stepUp}) {
        OnAir::declareAct(button); // what the next dump cuts
        stepperRow->addWidget(button);
    }
    stepperRow->addStretch(1);
    dumpForm->addRow(stepper);
    m_replace = new QComboBox(m_dumpRows);
    // syncDumpRows selects index 0 for beep and 1 otherwise, so these two items must stay in this
    // order.
    m_replace->addItem(QStringLiteral("Beep"), true);
    m_replace->addItem(QStringLiteral("Silence"), false);
    OnAir::declare(m_replace);
    connect(m_replace, &QComboBox::activated, this, [this](int index) {
        m_program.setBeep(m_replace->itemData(index).toBool());
        syncDumpRows();
    });
    dumpForm->addRow(QStringLiteral("Replace audio with"), m_replace);
    dumpColumn->addWidget(m_dumpRows);
    m_status = ViewStyle::label(QString(), ViewStyle::Text::body, dumpBox);
    ViewStyle::makeSecondary(m_status);
    m_status->setWordWrap(true);
    dumpColumn->addWidget(m_status);
    column->addWidget(dumpBox);

    m_preview = new QPushButton(QIcon::fromTheme(QStringLiteral("media-playback-start")),
                                QStringLiteral("Preview"), this);
    QFont headline = m_preview->font();
    headline.setWeight(QFont::DemiBold);
    m_preview->setFont(headline);
    m_preview->setMinimumSize(144, 32);
    ViewStyle::makeProminent(m_preview);
    // Opens the preview window by its id through the action given at construction; with no action
    // the click does nothing.
    connect(m_preview, &QPushButton::clicked, this, [this] {
        if (m_openWindow)
            m_openWindow(QString::fromLatin1(previewWindow));
    });
    column->addWidget(m_preview, 0, Qt::AlignHCenter);
    column->addStretch(1);

    // The periodic redraw keeps the second counts in the status line moving between engine
    // signals.
    new PeriodicRefresh(
        this, 0.2, [this] { refresh(); }, timers);
    for (auto signal :
         {&ProgramMediaEngine::dumpDelayEnabledChanged,
          &ProgramMediaEngine::delayChangePendingChanged, &ProgramMediaEngine::audioRunningChanged,
          &ProgramMediaEngine::lastDumpChanged})
        connect(&m_program, signal, this, &DumpDelayView::refresh);
    // The trim runs before refresh, so the dump row already shows the shortened length. A hidden
    // page trims in showEvent instead.
    connect(&m_program, &ProgramMediaEngine::selectedDelaySecondsChanged, this, [this] {
        if (isVisible())
            keepDumpWithinDelay();
        refresh();
    });
    // These two values appear only in the dump rows, so a full refresh is not needed.
    for (auto signal : {&ProgramMediaEngine::dumpDurationChanged, &ProgramMediaEngine::beepChanged})
        connect(&m_program, signal, this, &DumpDelayView::syncDumpRows);
    refresh();
}

void DumpDelayView::showEvent(QShowEvent *event) {
    QWidget::showEvent(event);
    // Spontaneous show events come from the window system, for example on restoring a minimised
    // window. Only shows driven by the application trim the dump length.
    if (!event->spontaneous())
        keepDumpWithinDelay();
}

void DumpDelayView::keepDumpWithinDelay() {
    // This only shortens: dump 8 with delay 5 becomes 5, and dump 3 stays 3.
    m_program.setDumpDuration(std::min(m_program.selectedDelaySeconds(), m_program.dumpDuration()));
}

void DumpDelayView::step(double by) {
    const double value = m_program.dumpDuration() + by;
    // With delay 5, dump 5 plus 1 clamps back to 5, and dump 1 minus 1 clamps to 1. std::max keeps
    // the upper bound at least 1, because std::clamp needs its low bound not above its high one: a
    // delay of 0.5 gives the range 1 ... 1.
    m_program.setDumpDuration(
        std::clamp(value, 1.0, std::max(m_program.selectedDelaySeconds(), 1.0)));
    syncDumpRows();
}

QString DumpDelayView::dumpLengthText(const ProgramMediaEngine &program) {
    // The smaller value is shown, so dump 8 under delay 5 reads "last 5 seconds" even before it is
    // trimmed.
    const double shown = std::min(program.selectedDelaySeconds(), program.dumpDuration());
    return QStringLiteral("Dump Button: last %1 seconds").arg(DumpLaneGeometry::seconds(shown));
}

QString DumpDelayView::statusText(const ProgramMediaEngine &program, double now) {
    // The rules are checked in order and the first match wins: resume countdown, pending change,
    // delay off, filling, dump progress.
    if (const auto countdown = program.resumeCountdown(now))
        return QStringLiteral("Resuming in %1…").arg(*countdown);
    if (program.delayChangePending()) {
        if (program.pendingBufferCut(now))
            return QStringLiteral("Buffer cut queued. Playback will continue at the shorter "
                                  "delay when the marker reaches output.");
        return QStringLiteral("Adjusting buffer…");
    }
    if (!program.dumpDelayEnabled())
        return QStringLiteral("Standard program delay · 1 second");
    // This is the delay being played at now, which can differ from the selected delay.
    const double delay = program.playbackDelay(now);
    if (!program.lastDump()) {
        if (!program.audioRunning() || !program.audioStartedAt())
            return {};
        // With delay 5 and audio started 2 s ago, remaining is 3 and reads "3 s left"; 2.3 also
        // reads "3". At zero or below the text becomes "Delay active".
        const double remaining = delay - (now - *program.audioStartedAt());
        if (remaining > 0)
            return QStringLiteral("Filling delay · %1 s left").arg(int(std::ceil(remaining)));
        return QStringLiteral("Delay active");
    }
    const CaptureTimeRange dump = *program.lastDump();
    // airing is the capture time now leaving the delay. With now 100 and delay 5, airing is 95. A
    // dump of [97, 99] then "reaches output in 2 s". At now 103, airing is 98 and the dump reads
    // "going out · 1 s left". Past 99 it is complete.
    const double airing = now - delay;
    if (airing < dump.lower)
        return QStringLiteral("Dump reaches output in %1 s")
            .arg(wholeSecondsLeft(dump.lower - airing));
    if (airing <= dump.upper)
        return QStringLiteral("Dump going out · %1 s left")
            .arg(wholeSecondsLeft(dump.upper - airing));
    return QStringLiteral("Dump complete");
}

void DumpDelayView::refresh() {
    const double now = HostClock::now();
    const bool enabled = m_program.dumpDelayEnabled();
    // The focus waits on the page while a change runs (not on whatever follows the rows),
    // and comes back to them after.
    DeliberatePicker::setEnabled(m_delayRows, !m_program.delayChangePending(), this);
    {
        // The blockers keep these programmatic updates from emitting the widgets' change signals.
        const QSignalBlocker blocker(m_enable);
        m_enable->setChecked(enabled);
    }
    {
        const QSignalBlocker blocker(m_delay);
        m_delay->setCurrentIndex(m_delay->findData(m_program.selectedDelaySeconds()));
    }
    // The picker is usable only while the delay is on. The whole row block is also locked while a
    // change is pending.
    m_delay->setEnabled(enabled);
    syncDumpRows();
    m_status->setText(statusText(m_program, now));
}

void DumpDelayView::syncDumpRows() {
    // The dump controls are usable only while the delay is on.
    m_dumpRows->setEnabled(m_program.dumpDelayEnabled());
    m_dumpLength->setText(dumpLengthText(m_program));
    const double value = m_program.dumpDuration();
    // The limits match step's clamp. Down is off at 1, and up is off once the dump reaches the
    // selected delay, for example delay 5 with dump 5.
    m_stepDown->setEnabled(value > 1);
    m_stepUp->setEnabled(value < m_program.selectedDelaySeconds());
    const QSignalBlocker blocker(m_replace);
    m_replace->setCurrentIndex(m_program.beep() ? 0 : 1);
}
