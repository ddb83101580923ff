#pragma once

#include "Models/MainThreadTimers.h"

#include <QGroupBox>
#include <QPointer>

class CaptionFontSizeControl;
class ProfanityWordsListView;
class ProgramMediaEngine;
class ProgramTranscription;
class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;
class TranscriptionOptions;

// "Local transcription": live transcription and the filter mode, whose words are
// censored and how, which severities, the word list, and captions in the delayed video.
class TranscriptionControls : public QGroupBox {
    Q_OBJECT
public:
    TranscriptionControls(ProgramMediaEngine &program,
                          MainThreadTimers &timers = MainThreadTimers::qt(),
                          QWidget *parent = nullptr);

    TranscriptionOptions *options() const { return m_options; }
    QWidget *filterGroup() const { return m_group; }
    QComboBox *censorPicker() const { return m_censor; }
    QComboBox *clipPicker() const { return m_clip; }
    QCheckBox *severeSwitch() const { return m_severe; }
    QCheckBox *mildSwitch() const { return m_mild; }
    QCheckBox *veryMildSwitch() const { return m_veryMild; }
    QPushButton *wordsButton() const { return m_words; }
    QCheckBox *captionsSwitch() const { return m_captions; }
    QLabel *unavailableNote() const { return m_unavailable; }
    // Present only while captions are on.
    CaptionFontSizeControl *fontSizeControl() const { return m_fontSize; }
    // The open word list editor, if any.
    ProfanityWordsListView *wordsEditor() const;

private:
    void sync();
    void captionsChanged();
    void showWords();

    ProgramMediaEngine &m_program;
    ProgramTranscription &m_transcription;
    TranscriptionOptions *m_options = nullptr;
    QLabel *m_unavailable = nullptr;
    QWidget *m_group = nullptr;
    QComboBox *m_censor = nullptr;
    QComboBox *m_clip = nullptr;
    QCheckBox *m_severe = nullptr;
    QCheckBox *m_mild = nullptr;
    QCheckBox *m_veryMild = nullptr;
    QPushButton *m_words = nullptr;
    QCheckBox *m_captions = nullptr;
    CaptionFontSizeControl *m_fontSize = nullptr;
    QPointer<ProfanityWordsListView> m_editor;
};
