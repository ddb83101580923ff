#include "Views/DeliberatePicker.h"

#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QComboBox>
#include <QEvent>
#include <QKeyEvent>
#include <QKeySequence>
#include <QPointer>
#include <QVariant>
#include <QWheelEvent>
#include <cstdlib>

namespace {

constexpr const char *parkedProperty = "hostvrnFocusParked";

bool opensTheList(const QKeyEvent &key) {
    const Qt::KeyboardModifiers modifiers = key.modifiers() & ~Qt::KeypadModifier;
    switch (key.key()) {
    case Qt::Key_Space:
    case Qt::Key_Select:
        return true;
    case Qt::Key_F4:
        return modifiers == Qt::NoModifier;
    case Qt::Key_Down:
        return modifiers == Qt::AltModifier;
    default:
        return false;
    }
}

bool movesTheChoice(const QKeyEvent &key) {
    switch (key.key()) {
    case Qt::Key_Up:
    case Qt::Key_Down:
    case Qt::Key_Left:
    case Qt::Key_Right:
    case Qt::Key_Home:
    case Qt::Key_End:
    case Qt::Key_PageUp:
    case Qt::Key_PageDown:
        return true;
    default:
        // A closed picker jumps to the entry a typed letter begins.
        return !key.text().isEmpty() && key.text().at(0).isPrint();
    }
}

// A key that would move a focused slider or spin box by more than one step, or type a value
// into a spin box.
bool jumps(const QKeyEvent &key, bool spinBox) {
    switch (key.key()) {
    case Qt::Key_Home:
    case Qt::Key_End:
    case Qt::Key_PageUp:
    case Qt::Key_PageDown:
        return true;
    case Qt::Key_Backspace:
    case Qt::Key_Delete:
        return spinBox;
    default:
        break;
    }
    if (!spinBox)
        return false;
    for (auto edit :
         {QKeySequence::Paste, QKeySequence::Cut, QKeySequence::Undo, QKeySequence::Redo,
          QKeySequence::DeleteEndOfWord, QKeySequence::DeleteStartOfWord})
        if (key.matches(edit))
            return true;
    return !key.text().isEmpty() && key.text().at(0).isPrint();
}

class Guard final : public QObject {
public:
    enum class Kind { picker, focusedStep };
    Guard(QWidget *control, Kind kind) : QObject(control), m_control(control), m_kind(kind) {}

protected:
    bool eventFilter(QObject *watched, QEvent *event) override {
        switch (event->type()) {
        case QEvent::KeyPress: {
            const auto *key = static_cast<QKeyEvent *>(event);
            const bool taken =
                m_kind == Kind::picker
                    ? !opensTheList(*key) && movesTheChoice(*key)
                    : jumps(*key, qobject_cast<QAbstractSpinBox *>(m_control) != nullptr);
            if (!taken)
                return false;
            event->accept();
            return true;
        }
        case QEvent::Wheel: {
            if (m_kind == Kind::focusedStep && m_control->hasFocus()) {
                step(m_control, *static_cast<QWheelEvent *>(event));
                event->accept();
                return true;
            }
            // Ignored: the application hands the turn on to the control's parents.
            event->ignore();
            return true;
        }
        default:
            return QObject::eventFilter(watched, event);
        }
    }

private:
    // One step per whole notch, whatever the modifiers; a slider's own wheel would move by
    // several steps (or a page) at once.
    void step(QWidget *control, const QWheelEvent &turn) {
        const QPoint angle = turn.angleDelta();
        int delta = angle.y() != 0 ? angle.y() : angle.x();
        if (turn.inverted())
            delta = -delta;
        m_turned += delta;
        const int notches = m_turned / notch;
        m_turned -= notches * notch;
        for (int i = 0; i < std::abs(notches); ++i) {
            if (auto *slider = qobject_cast<QAbstractSlider *>(control)) {
                const bool up = (notches > 0) != slider->invertedControls();
                slider->triggerAction(up ? QAbstractSlider::SliderSingleStepAdd
                                         : QAbstractSlider::SliderSingleStepSub);
            } else if (auto *spinBox = qobject_cast<QAbstractSpinBox *>(control)) {
                spinBox->stepBy(notches > 0 ? 1 : -1);
            }
        }
    }

    static constexpr int notch = 120;
    QWidget *const m_control;
    const Kind m_kind;
    int m_turned = 0;
};

} // namespace

void DeliberatePicker::attach(QComboBox *picker) {
    // Only the closed picker's events pass the filter: the open list takes its own keys.
    picker->installEventFilter(new Guard(picker, Guard::Kind::picker));
}

void DeliberatePicker::attachFocusedStep(QWidget *control) {
    // Without wheel focus: a turn that gave the control the focus would then move it.
    control->setFocusPolicy(Qt::StrongFocus);
    control->installEventFilter(new Guard(control, Guard::Kind::focusedStep));
    // A spin box's own text field takes the typed keys first.
    if (auto *spinBox = qobject_cast<QAbstractSpinBox *>(control)) {
        for (QObject *child : spinBox->children())
            if (child->isWidgetType())
                child->installEventFilter(new Guard(control, Guard::Kind::focusedStep));
    }
}

void DeliberatePicker::setEnabled(QWidget *control, bool enabled, QWidget *harbour) {
    QWidget *focused = control->window()->focusWidget();
    const bool holdsFocus = focused && (focused == control || control->isAncestorOf(focused));
    if (!enabled && control->isEnabled() && holdsFocus && harbour && harbour->isVisible()) {
        harbour->setFocus(Qt::OtherFocusReason);
        control->setProperty(parkedProperty, QVariant::fromValue(QPointer<QWidget>(focused)));
    }
    control->setEnabled(enabled);
    const QVariant parked = control->property(parkedProperty);
    if (enabled && parked.isValid()) {
        control->setProperty(parkedProperty, QVariant());
        const auto widget = parked.value<QPointer<QWidget>>();
        if (widget && harbour && control->window()->focusWidget() == harbour)
            widget->setFocus(Qt::OtherFocusReason);
    }
}
