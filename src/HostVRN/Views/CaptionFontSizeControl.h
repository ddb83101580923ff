#pragma once

#include <QWidget>

class ProgramMediaEngine;
class ProgramTranscription;
class QSlider;

// "Font size (px)": the size of the captions burnt into the program video, 8 to 128.
// A change redraws the program frame on display at the new size.
class CaptionFontSizeControl : public QWidget {
    Q_OBJECT
public:
    explicit CaptionFontSizeControl(ProgramMediaEngine &program, QWidget *parent = nullptr);

    QSlider *slider() const { return m_slider; }
    // A slider position as stored: rounded half away from zero, within 8 ... 128.
    static int storedSize(double value);
    // Moves the slider as a drag would, to a position that may lie between steps.
    void setSliderValue(double value);

private:
    void sync();

    ProgramMediaEngine &m_program;
    ProgramTranscription &m_transcription;
    QSlider *m_slider = nullptr;
};
