/*
 * Ties a slider to the stored caption font size of the program's transcription. A slider move goes
 * to setSliderValue, which rounds and clamps the value through storedSize and stores it. The
 * store's change signal then syncs the slider again and refreshes the program preview. sync sets
 * the slider under a signal blocker, so writing the stored value back never re-enters
 * setSliderValue.
 */
#include "CaptionFontSizeControl.h"

#include "Models/ProgramMediaEngine.h"
#include "Models/ProgramPreview.h"
#include "Models/ProgramTranscription.h"
#include "Views/AccessibleValue.h"
#include "Views/OnAir.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QSignalBlocker>
#include <QSlider>
#include <algorithm>
#include <cmath>

namespace {

// A class of its own so that its accessible value reads "27 pixels", not a bare number.
class CaptionSizeSlider final : public QSlider, public AccessibleValue::Adjustable {
    Q_OBJECT
public:
    explicit CaptionSizeSlider(QWidget *parent) : QSlider(Qt::Horizontal, parent) {
        AccessibleValue::attach(this, QAccessible::Slider);
    }
    // The accessibility actions go through triggerAction as single steps, just as a key press
    // would, so they also emit valueChanged.
    void accessibilityIncrement() override { triggerAction(SliderSingleStepAdd); }
    void accessibilityDecrement() override { triggerAction(SliderSingleStepSub); }
};

} // namespace

CaptionFontSizeControl::CaptionFontSizeControl(ProgramMediaEngine &program, QWidget *parent)
    : QWidget(parent), m_program(program), m_transcription(*ProgramTranscription::of(program)) {
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    row->addWidget(new QLabel(QStringLiteral("Font size (px)"), this));
    m_slider = new CaptionSizeSlider(this);
    m_slider->setRange(ProgramTranscription::minimumCaptionFontSize,
                       ProgramTranscription::maximumCaptionFontSize);
    m_slider->setSingleStep(1);
    m_slider->setMinimumWidth(100);
    m_slider->setMaximumWidth(220);
    m_slider->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    // The 180-pixel width lies within the 100 to 220 bounds; the layout may still change it.
    m_slider->resize(180, m_slider->sizeHint().height());
    m_slider->setAccessibleName(QStringLiteral("Caption font size in pixels"));
    OnAir::declare(m_slider); // the captions on the camera
    row->addWidget(m_slider);
    row->addStretch(1);
    connect(m_slider, &QSlider::valueChanged, this, [this](int value) { setSliderValue(value); });
    connect(&m_transcription, &ProgramTranscription::storedCaptionFontSizeChanged, this, [this] {
        sync();
        if (ProgramPreview *preview = ProgramPreview::of(m_program))
            preview->refreshOutput(m_program);
    });
    sync();
}

int CaptionFontSizeControl::storedSize(double value) {
    // NaN and the infinities fall to the minimum. Otherwise 27.5 rounds to 28, and a value above
    // the maximum becomes the maximum.
    if (!std::isfinite(value))
        return ProgramTranscription::minimumCaptionFontSize;
    return int(std::clamp(std::round(value), double(ProgramTranscription::minimumCaptionFontSize),
                          double(ProgramTranscription::maximumCaptionFontSize)));
}

void CaptionFontSizeControl::setSliderValue(double value) {
    m_transcription.setStoredCaptionFontSize(storedSize(value));
    // Syncing here shows the rounded, clamped value on the slider without waiting for the store's
    // signal.
    sync();
}

void CaptionFontSizeControl::sync() {
    const int size = m_transcription.storedCaptionFontSize();
    {
        const QSignalBlocker blocker(m_slider);
        m_slider->setValue(size);
    }
    // For a size of 27, the slider is read as "27 pixels".
    AccessibleValue::setText(m_slider, QStringLiteral("%1 pixels").arg(size));
}

#include "CaptionFontSizeControl.moc"
