#include "Views/DeliberatePicker.h"

#include <QComboBox>
#include <QEvent>
#include <QKeyEvent>
#include <QPointer>
#include <QVariant>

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

class Guard final : public QObject {
public:
    enum class Kind { picker, focusedWheel };
    Guard(QWidget *control, Kind kind) : QObject(control), m_kind(kind) {}

protected:
    bool eventFilter(QObject *watched, QEvent *event) override {
        switch (event->type()) {
        case QEvent::KeyPress: {
            if (m_kind != Kind::picker)
                return false;
            const auto *key = static_cast<QKeyEvent *>(event);
            if (opensTheList(*key) || !movesTheChoice(*key))
                return false;
            event->accept();
            return true;
        }
        case QEvent::Wheel:
            if (m_kind == Kind::focusedWheel && static_cast<QWidget *>(watched)->hasFocus())
                return false;
            // Ignored: the application hands the turn on to the control's parents.
            event->ignore();
            return true;
        default:
            return QObject::eventFilter(watched, event);
        }
    }

private:
    const Kind m_kind;
};

} // namespace

void DeliberatePicker::attach(QComboBox *picker) {
    // Only the closed picker's events pass the filter: the open list takes its own keys.
    picker->installEventFilter(new Guard(picker, Guard::Kind::picker));
}

void DeliberatePicker::attachFocusedWheel(QWidget *control) {
    // Without wheel focus: a turn that gave the control the focus would then move it.
    control->setFocusPolicy(Qt::StrongFocus);
    control->installEventFilter(new Guard(control, Guard::Kind::focusedWheel));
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
