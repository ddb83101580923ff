/*
 * Builds the row holding the live transcription switch and the profanity filter mode picker, both
 * bound to the program's ProgramTranscription. refresh copies the model into the widgets with
 * their signals blocked and enables the picker only while the dump delay is on and no delay change
 * is pending. It runs on model and engine signals, on a periodic refresh driven by the given
 * timers, and after each user change.
 */
#include "TranscriptionOptions.h"

#include "Models/ProgramMediaEngine.h"
#include "Models/ProgramTranscription.h"
#include "Views/DelayChangeQuestion.h"
#include "Views/OnAir.h"
#include "Views/PeriodicRefresh.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QSignalBlocker>

TranscriptionOptions::TranscriptionOptions(ProgramMediaEngine &program, MainThreadTimers &timers,
                                           QWidget *parent)
    : QWidget(parent), m_program(program), m_transcription(*ProgramTranscription::of(program)) {
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(20);

    m_live = new QCheckBox(QStringLiteral("Live transcription"), this);
    OnAir::declareAct(m_live); // the bleeps and captions run on it
    // A change of live transcription applies at once; update then lets the model act on the new
    // setting against the program.
    connect(m_live, &QCheckBox::clicked, this, [this](bool on) {
        m_transcription.setLiveTranscription(on);
        m_transcription.update(m_program);
        refresh();
    });
    row->addWidget(m_live);

    auto *filterRow = new QHBoxLayout;
    filterRow->setSpacing(6);
    auto *title = new QLabel(QStringLiteral("Profanity Auto Filter"), this);
    filterRow->addWidget(title);
    m_filter = new QComboBox(this);
    title->setBuddy(m_filter);
    m_filter->setAccessibleName(title->text());
    m_filter->setToolTip(QStringLiteral(
        "Choose unfiltered output, audio bleeps, or audio bleeps with video pixelation."));
    for (auto mode : ProgramTranscription::allFilterModes)
        m_filter->addItem(ProgramTranscription::rawValue(mode));
    m_filter->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    OnAir::declare(m_filter);
    // The picker is put back to the stored mode before asking, so it shows the chosen mode only
    // after the confirm callback has set it.
    connect(m_filter, &QComboBox::activated, this, [this](int index) {
        const auto mode = ProgramTranscription::allFilterModes[size_t(index)];
        refresh();
        DelayChangeQuestion::confirm(
            this, m_program, ProgramTranscription::filterModeDelay(mode, m_program), [this, mode] {
                m_transcription.setFilterMode(mode, m_program);
                refresh();
            });
    });
    filterRow->addWidget(m_filter);
    row->addLayout(filterRow);
    row->addStretch(1);

    new PeriodicRefresh(
        this, 0.2, [this] { refresh(); }, timers);
    for (auto signal : {&ProgramTranscription::liveTranscriptionChanged,
                        &ProgramTranscription::filterProfanityChanged,
                        &ProgramTranscription::pixelateCallerChanged})
        connect(&m_transcription, signal, this, &TranscriptionOptions::refresh);
    for (auto signal : {&ProgramMediaEngine::dumpDelayEnabledChanged,
                        &ProgramMediaEngine::delayChangePendingChanged})
        connect(&m_program, signal, this, &TranscriptionOptions::refresh);
    refresh();
}

void TranscriptionOptions::refresh() {
    {
        const QSignalBlocker blocker(m_live);
        m_live->setChecked(m_transcription.liveTranscription());
    }
    {
        const QSignalBlocker blocker(m_filter);
        m_filter->setCurrentIndex(int(m_transcription.filterMode()));
    }
    // Example: with the dump delay on but a delay change pending, the picker stays disabled until
    // delayChangePendingChanged reports the change settled and refreshes it.
    m_filter->setEnabled(m_program.dumpDelayEnabled() && !m_program.delayChangePending());
}
