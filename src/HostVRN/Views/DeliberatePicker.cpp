#include "Views/DeliberatePicker.h"

#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QEvent>
#include <QKeyEvent>
#include <QKeySequence>
#include <QMouseEvent>
#include <QPointer>
#include <QSlider>
#include <QStyle>
#include <QStyleOptionSlider>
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

bool isArrow(int key) {
    return key == Qt::Key_Up || key == Qt::Key_Down || key == Qt::Key_Left || key == Qt::Key_Right;
}

// The slider as its style draws it (QSlider's own option is protected).
QStyleOptionSlider styleOption(const QSlider &slider) {
    QStyleOptionSlider option;
    option.initFrom(&slider);
    option.subControls = QStyle::SC_None;
    option.activeSubControls = QStyle::SC_None;
    option.orientation = slider.orientation();
    option.minimum = slider.minimum();
    option.maximum = slider.maximum();
    option.sliderPosition = slider.sliderPosition();
    option.sliderValue = slider.value();
    option.singleStep = slider.singleStep();
    option.pageStep = slider.pageStep();
    option.tickPosition = slider.tickPosition();
    option.tickInterval = slider.tickInterval();
    option.upsideDown = slider.orientation() == Qt::Horizontal
                            ? slider.invertedAppearance() != (option.direction == Qt::RightToLeft)
                            : !slider.invertedAppearance();
    if (slider.orientation() == Qt::Horizontal)
        option.state |= QStyle::State_Horizontal;
    return option;
}

QRect handleRect(const QSlider &slider) {
    const QStyleOptionSlider option = styleOption(slider);
    return slider.style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderHandle,
                                          &slider);
}

// Whether the slider's value grows rightwards (or downwards) on screen.
bool growsAlongTheAxis(const QSlider &slider) {
    return !styleOption(slider).upsideDown;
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
            // A held arrow's repeats are not taken: one press, one step.
            const bool taken =
                m_kind == Kind::picker
                    ? !opensTheList(*key) && movesTheChoice(*key)
                    : jumps(*key, qobject_cast<QAbstractSpinBox *>(m_control) != nullptr) ||
                          (key->isAutoRepeat() && isArrow(key->key()));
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
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonDblClick:
        case QEvent::MouseMove:
        case QEvent::MouseButtonRelease:
            return m_kind == Kind::focusedStep &&
                   pointer(watched, *static_cast<QMouseEvent *>(event));
        case QEvent::ContextMenu:
        case QEvent::DragEnter:
            // A spin box's menu pastes and deletes, a dropped text is a typed value.
            if (m_kind != Kind::focusedStep || !qobject_cast<QAbstractSpinBox *>(m_control))
                return false;
            event->ignore();
            return true;
        case QEvent::Timer:
            // A spin box's arrow held down would repeat its step.
            return m_kind == Kind::focusedStep && m_held && watched == m_control &&
                   qobject_cast<QAbstractSpinBox *>(m_control);
        default:
            return QObject::eventFilter(watched, event);
        }
    }

private:
    // A click of any button moves a slider one step at most, towards the pointer; only the
    // left button on the handle grabs it for a drag. A spin box's arrows step once per click;
    // its text field takes the left button only (the middle one pastes). Controls of our own
    // take the pointer as they say.
    bool pointer(QObject *watched, const QMouseEvent &mouse) {
        auto *slider = qobject_cast<QSlider *>(m_control);
        const bool spinBox = qobject_cast<QAbstractSpinBox *>(m_control) != nullptr;
        const bool left = mouse.button() == Qt::LeftButton;
        switch (mouse.type()) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonDblClick:
            if (slider) {
                if (left && mouse.buttons() == Qt::LeftButton &&
                    handleRect(*slider).contains(mouse.position().toPoint()))
                    return false;
                m_held = true;
                if (slider->focusPolicy() & Qt::ClickFocus)
                    slider->setFocus(Qt::MouseFocusReason);
                if (left || mouse.button() == Qt::MiddleButton)
                    stepTowards(*slider, mouse.position().toPoint());
                return true;
            }
            if (spinBox && watched == m_control) {
                m_held = left;
                return !left;
            }
            return spinBox && !left;
        case QEvent::MouseMove:
            return slider && m_held;
        case QEvent::MouseButtonRelease: {
            const bool held = m_held;
            if (mouse.buttons() == Qt::NoButton)
                m_held = false;
            if (slider)
                return held;
            return spinBox && watched != m_control && !left;
        }
        default:
            return false;
        }
    }

    static void stepTowards(QSlider &slider, QPoint at) {
        const QRect handle = handleRect(slider);
        const bool horizontal = slider.orientation() == Qt::Horizontal;
        const int along = horizontal ? at.x() : at.y();
        const int first = horizontal ? handle.left() : handle.top();
        const int last = horizontal ? handle.right() : handle.bottom();
        if (along >= first && along <= last)
            return;
        const bool add = (along > last) == growsAlongTheAxis(slider);
        slider.triggerAction(add ? QAbstractSlider::SliderSingleStepAdd
                                 : QAbstractSlider::SliderSingleStepSub);
    }

    // One step per whole notch, whatever the modifiers; a slider's own wheel would move by
    // several steps (or a page) at once. A turn up or to the right raises (a turn to the right
    // reports a negative x); on a horizontal slider drawn reversed, to the right moves its
    // handle to the right. A control of our own takes the notch as the arrow key it matches.
    void step(QWidget *control, const QWheelEvent &turn) {
        const QPoint angle = turn.angleDelta();
        const bool sideways = angle.y() == 0;
        int delta = sideways ? -angle.x() : angle.y();
        if (turn.inverted())
            delta = -delta;
        m_turned += delta;
        const int notches = m_turned / notch;
        m_turned -= notches * notch;
        for (int i = 0; i < std::abs(notches); ++i) {
            bool up = notches > 0;
            if (auto *slider = qobject_cast<QAbstractSlider *>(control)) {
                auto *drawn = qobject_cast<QSlider *>(control);
                if (sideways && drawn && drawn->orientation() == Qt::Horizontal)
                    up = up == growsAlongTheAxis(*drawn);
                else
                    up = up != slider->invertedControls();
                slider->triggerAction(up ? QAbstractSlider::SliderSingleStepAdd
                                         : QAbstractSlider::SliderSingleStepSub);
            } else if (auto *spinBox = qobject_cast<QAbstractSpinBox *>(control)) {
                spinBox->stepBy(up ? 1 : -1);
            } else {
                const Qt::Key key = sideways ? (up ? Qt::Key_Right : Qt::Key_Left)
                                             : (up ? Qt::Key_Up : Qt::Key_Down);
                QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
                QCoreApplication::sendEvent(control, &press);
            }
        }
    }

    static constexpr int notch = 120;
    QWidget *const m_control;
    const Kind m_kind;
    int m_turned = 0;
    // A button down on a slider off its handle (its press kept from the slider), or on a spin
    // box's arrow; until every button is up.
    bool m_held = false;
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
