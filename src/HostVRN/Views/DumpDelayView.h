#pragma once

#include "Models/MainThreadTimers.h"
#include "Views/ViewActions.h"

#include <QWidget>

class ProgramMediaEngine;
class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;
class QToolButton;
class TranscriptionControls;

// The settings page of the broadcast delay: on or off and its length, how far back the
// dump button reaches and what replaces dumped audio, what the delay is doing now, local
// transcription, and the preview window. Reads and writes the engine only.
class DumpDelayView : public QWidget {
    Q_OBJECT
public:
    static constexpr const char *previewWindow = "dump-delay-preview";

    DumpDelayView(ProgramMediaEngine &program, OpenWindowAction openWindow,
                  MainThreadTimers &timers = MainThreadTimers::qt(), QWidget *parent = nullptr);

    // The status line at a host-clock time; empty when no rule gives a text.
    static QString statusText(const ProgramMediaEngine &program, double now);
    // "Dump Button: last D seconds" for the engine's current values.
    static QString dumpLengthText(const ProgramMediaEngine &program);
    // Rebuilds the delay rows and the status line at the host clock's time.
    void refresh();

    QWidget *delayRows() const { return m_delayRows; }
    QCheckBox *enableSwitch() const { return m_enable; }
    QComboBox *delayPicker() const { return m_delay; }
    TranscriptionControls *transcriptionControls() const { return m_transcription; }
    QWidget *dumpRows() const { return m_dumpRows; }
    QLabel *dumpLengthLabel() const { return m_dumpLength; }
    QToolButton *stepUpButton() const { return m_stepUp; }
    QToolButton *stepDownButton() const { return m_stepDown; }
    QComboBox *replacePicker() const { return m_replace; }
    QLabel *statusLabel() const { return m_status; }
    QPushButton *previewButton() const { return m_preview; }

protected:
    void showEvent(QShowEvent *event) override;

private:
    void keepDumpWithinDelay();
    void step(double by);
    void syncDumpRows();

    ProgramMediaEngine &m_program;
    OpenWindowAction m_openWindow;
    QWidget *m_delayRows = nullptr;
    QCheckBox *m_enable = nullptr;
    QComboBox *m_delay = nullptr;
    TranscriptionControls *m_transcription = nullptr;
    QWidget *m_dumpRows = nullptr;
    QLabel *m_dumpLength = nullptr;
    QToolButton *m_stepUp = nullptr;
    QToolButton *m_stepDown = nullptr;
    QComboBox *m_replace = nullptr;
    QLabel *m_status = nullptr;
    QPushButton *m_preview = nullptr;
};
