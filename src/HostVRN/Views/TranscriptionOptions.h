#pragma once

#include "Models/MainThreadTimers.h"

#include <QWidget>

class ProgramMediaEngine;
class ProgramTranscription;
class QCheckBox;
class QComboBox;

// The "Live transcription" switch and the "Profanity Auto Filter" mode picker; the
// filter needs the dump delay on and no change of delay pending.
class TranscriptionOptions : public QWidget {
    Q_OBJECT
public:
    TranscriptionOptions(ProgramMediaEngine &program,
                         MainThreadTimers &timers = MainThreadTimers::qt(),
                         QWidget *parent = nullptr);

    void refresh();
    QCheckBox *liveSwitch() const { return m_live; }
    QComboBox *filterPicker() const { return m_filter; }

private:
    ProgramMediaEngine &m_program;
    ProgramTranscription &m_transcription;
    QCheckBox *m_live = nullptr;
    QComboBox *m_filter = nullptr;
};
