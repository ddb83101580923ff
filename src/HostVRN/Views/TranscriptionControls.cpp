/*
 * Builds the local transcription group: the options row, the unavailability note, and a filter
 * group with censor and clip pickers, three severity switches, the word list button, the captions
 * switch and the caption font size. Pickers and severity switches write straight to the program's
 * ProgramTranscription and then call sync, and the model's change signals call sync as well, so
 * the widgets mirror the model. The filter group is enabled only while the program's dump delay is
 * on. The captions switch goes through DelayChangeQuestion, and a change in captions can move the
 * console delay.
 */
#include "TranscriptionControls.h"

#include "Models/ProgramMediaEngine.h"
#include "Models/ProgramTranscription.h"
#include "Views/CaptionFontSizeControl.h"
#include "Views/DelayChangeQuestion.h"
#include "Views/OnAir.h"
#include "Views/ProfanityWordsListView.h"
#include "Views/TranscriptionOptions.h"
#include "Views/TranscriptionUnavailableNote.h"
#include "Views/ViewStyle.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

TranscriptionControls::TranscriptionControls(ProgramMediaEngine &program, MainThreadTimers &timers,
                                             QWidget *parent)
    : QGroupBox(QStringLiteral("Local transcription"), parent), m_program(program),
      m_transcription(*ProgramTranscription::of(program)) {
    auto *column = new QVBoxLayout(this);
    column->setSpacing(10);
    m_options = new TranscriptionOptions(program, timers, this);
    column->addWidget(m_options);
    // Where the host turns transcription on, why it cannot run.
    m_unavailable = TranscriptionUnavailableNote::create(m_transcription, this);
    column->addWidget(m_unavailable);

    m_group = new QWidget(this);
    auto *form = new QFormLayout(m_group);
    form->setContentsMargins(0, 0, 0, 0);
    form->setFieldGrowthPolicy(QFormLayout::FieldsStayAtSizeHint);

    m_censor = new QComboBox(m_group);
    // Items are added in allCensorTargets order, so an activated index maps back to a target by
    // position, while sync selects by the target's integer value; these two orders must agree.
    for (auto target : ProgramTranscription::allCensorTargets)
        m_censor->addItem(ProgramTranscription::rawValue(target));
    OnAir::declare(m_censor);
    connect(m_censor, &QComboBox::activated, this, [this](int index) {
        m_transcription.setCensorTarget(ProgramTranscription::allCensorTargets[size_t(index)]);
        sync();
    });
    form->addRow(QStringLiteral("Censor"), m_censor);

    m_clip = new QComboBox(m_group);
    for (auto mode : allProfanityClipModes)
        m_clip->addItem(rawValue(mode));
    OnAir::declare(m_clip);
    connect(m_clip, &QComboBox::activated, this, [this](int index) {
        m_transcription.setClipMode(allProfanityClipModes[size_t(index)]);
        sync();
    });
    form->addRow(QStringLiteral("Clip profanity"), m_clip);

    auto *types = new QWidget(m_group);
    auto *typeRow = new QHBoxLayout(types);
    typeRow->setContentsMargins(0, 0, 0, 0);
    typeRow->setSpacing(16);
    // Each severity box calls its own setter through the member pointer, so all three switches
    // share one wiring.
    const auto severitySwitch = [&](const QString &text, void (ProgramTranscription::*set)(bool)) {
        auto *box = new QCheckBox(text, types);
        OnAir::declareAct(box); // which words are bleeped
        connect(box, &QCheckBox::clicked, this, [this, set](bool on) {
            (m_transcription.*set)(on);
            sync();
        });
        typeRow->addWidget(box);
        return box;
    };
    m_severe = severitySwitch(QStringLiteral("Severe"), &ProgramTranscription::setFilterSevere);
    m_mild = severitySwitch(QStringLiteral("Mild"), &ProgramTranscription::setFilterMild);
    m_veryMild =
        severitySwitch(QStringLiteral("Very Mild"), &ProgramTranscription::setFilterVeryMild);
    form->addRow(QStringLiteral("Type"), types);

    m_words = new QPushButton(QStringLiteral("Profanity Words List"), m_group);
    connect(m_words, &QPushButton::clicked, this, &TranscriptionControls::showWords);
    auto *wordsRow = new QHBoxLayout;
    wordsRow->addWidget(m_words);
    wordsRow->addStretch(1);
    form->addRow(wordsRow);

    m_captions = new QCheckBox(QStringLiteral("Add captions to buffered video output"), m_group);
    // Captions are the host's act; what they cost the delay is asked at its door.
    OnAir::declareAct(m_captions);
    // The click first puts the box back to the model's value with sync; the box shows the new
    // value only after the confirm callback has stored it.
    connect(m_captions, &QCheckBox::clicked, this, [this](bool on) {
        sync(); // the setting until the change is made
        DelayChangeQuestion::confirm(
            this, m_program, ProgramTranscription::captionsDelay(on, m_program), [this, on] {
                m_transcription.setVideoCaptions(on);
                sync();
            });
    });
    form->addRow(m_captions);
    m_fontSize = new CaptionFontSizeControl(program, m_group);
    form->addRow(m_fontSize);
    column->addWidget(m_group);

    // These settings only need the widgets redrawn; captions get their own handler below.
    for (auto signal :
         {&ProgramTranscription::censorTargetChanged, &ProgramTranscription::clipModeChanged,
          &ProgramTranscription::filterSevereChanged, &ProgramTranscription::filterMildChanged,
          &ProgramTranscription::filterVeryMildChanged})
        connect(&m_transcription, signal, this, &TranscriptionControls::sync);
    connect(&m_transcription, &ProgramTranscription::videoCaptionsChanged, this,
            &TranscriptionControls::captionsChanged);
    connect(&m_program, &ProgramMediaEngine::dumpDelayEnabledChanged, this,
            &TranscriptionControls::sync);
    sync();
}

void TranscriptionControls::sync() {
    // Every control under the filter group depends on the dump delay being on.
    m_group->setEnabled(m_program.dumpDelayEnabled());
    const auto select = [](QComboBox *picker, int index) {
        const QSignalBlocker blocker(picker);
        picker->setCurrentIndex(index);
    };
    select(m_censor, int(m_transcription.censorTarget()));
    select(m_clip, int(m_transcription.clipMode()));
    // setChecked does not emit clicked, so refreshing the switches never writes back to the model.
    m_severe->setChecked(m_transcription.filterSevere());
    m_mild->setChecked(m_transcription.filterMild());
    m_veryMild->setChecked(m_transcription.filterVeryMild());
    m_captions->setChecked(m_transcription.videoCaptions());
    // The font size control is hidden, not removed, while captions are off.
    m_fontSize->setVisible(m_transcription.videoCaptions());
}

void TranscriptionControls::captionsChanged() {
    sync();
    // Only while the block is on screen: elsewhere nobody asked for this.
    if (!isVisible())
        return;
    // The console delay follows captionsDelay only when it gives a value; with no value the delay
    // is left alone, and the transcription is updated against the program either way.
    if (const auto delay =
            ProgramTranscription::captionsDelay(m_transcription.videoCaptions(), m_program))
        m_program.selectConsoleDelay(*delay);
    m_transcription.update(m_program);
}

void TranscriptionControls::showWords() {
    // Only one editor exists at a time: a second press brings the open one forward. The QPointer
    // clears itself when WA_DeleteOnClose destroys a closed editor, so the next press builds a new
    // one.
    if (m_editor) {
        m_editor->raise();
        m_editor->activateWindow();
        return;
    }
    m_editor = new ProfanityWordsListView(m_transcription.profanityWords(), this);
    m_editor->setAttribute(Qt::WA_DeleteOnClose);
    m_editor->setWindowModality(Qt::WindowModal);
    m_editor->open();
}

ProfanityWordsListView *TranscriptionControls::wordsEditor() const {
    return m_editor;
}
