#pragma once

#include "Models/MainThreadTimers.h"

#include <QWidget>
#include <functional>
#include <optional>

class DumpBarLane;
class PeriodicRefresh;
class ProgramMediaEngine;
class ProgramTranscription;
class QComboBox;
class QLabel;
class QPushButton;
class QShortcut;
class QToolButton;
class UserDefaults;

// The host's strip for the broadcast delay: the delay in effect and its picker, the dump
// button (Ctrl+D anywhere in its window), what a change of delay is doing, and, expanded,
// the profanity filter row and the waveform lanes. Program state stays in the engine; the
// bar keeps its disclosure setting and a marker drag's start.
class ConsoleDumpBar : public QWidget {
    Q_OBJECT
public:
    static constexpr const char *expandedKey = "console.bufferExpanded";

    struct Inputs {
        // A callers' dump also pixelates video.
        bool includeVideo = false;
        // The lanes are always shown; the disclosure does nothing.
        bool alwaysExpanded = false;
        // The host's microphone only: dumps source 0, no callers lane.
        bool hostOnly = false;
        // Present: the expanded area shows the filter row with "Configure".
        std::function<void()> configureFilter = nullptr;
        int controlLabelWidth = 112;
    };

    ConsoleDumpBar(ProgramMediaEngine &program, UserDefaults &defaults, Inputs inputs,
                   MainThreadTimers &timers = MainThreadTimers::qt(), QWidget *parent = nullptr);
    ~ConsoleDumpBar() override;

    void setIncludeVideo(bool includeVideo);
    void setHostOnly(bool hostOnly);
    const Inputs &inputs() const { return m_inputs; }

    bool expanded() const;
    bool waveformAreaShown() const;
    // The control row's status line at a host-clock time; empty when none applies.
    static QString statusText(const ProgramMediaEngine &program, double now);
    // Rebuilds from the engine at the host clock's current time.
    void refresh();

    QToolButton *disclosureButton() const { return m_disclosure; }
    QComboBox *delayPicker() const { return m_delay; }
    QLabel *statusLabel() const { return m_status; }
    QPushButton *dumpButton() const { return m_dump; }
    QComboBox *filterModePicker() const { return m_filterMode; }
    QComboBox *censorPicker() const { return m_censor; }
    QPushButton *configureButton() const { return m_configure; }
    QWidget *filterRow() const { return m_filterRow; }
    QLabel *errorLabel() const { return m_error; }
    // Only with the filter row: why transcription cannot run, while it cannot.
    QLabel *transcriptionNote() const { return m_transcriptionNote; }
    DumpBarLane *hostLane() const { return m_hostLane; }
    DumpBarLane *callersLane() const { return m_callersLane; }
    QWidget *waveformArea() const { return m_area; }
    const std::optional<double> &dragStartDuration() const { return m_dragStartDuration; }
    double refreshPeriod() const;

private:
    void build();
    void toggleExpanded();
    void dump();
    void syncControls();

    ProgramMediaEngine &m_program;
    ProgramTranscription *m_transcription;
    UserDefaults &m_defaults;
    Inputs m_inputs;
    std::optional<double> m_dragStartDuration;
    PeriodicRefresh *m_refresh = nullptr;

    QToolButton *m_disclosure = nullptr;
    QComboBox *m_delay = nullptr;
    QLabel *m_status = nullptr;
    QPushButton *m_dump = nullptr;
    QShortcut *m_dumpShortcut = nullptr;
    QWidget *m_area = nullptr;
    QWidget *m_filterRow = nullptr;
    QComboBox *m_filterMode = nullptr;
    QLabel *m_censorTitle = nullptr;
    QComboBox *m_censor = nullptr;
    QPushButton *m_configure = nullptr;
    QLabel *m_error = nullptr;
    QLabel *m_transcriptionNote = nullptr;
    DumpBarLane *m_hostLane = nullptr;
    DumpBarLane *m_callersLane = nullptr;
};
