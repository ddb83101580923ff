/*
 * Gives marked widgets an accessible interface whose value text is a dynamic property of the
 * widget. attach() installs a single factory for the whole process and stores the role on the
 * widget. The factory then answers only for widgets that carry that role, and setText() updates
 * the value and tells assistive tools about the change.
 */
#include "AccessibleValue.h"

#include <QAccessibleWidget>
#include <QWidget>

namespace {

constexpr const char *valueProperty = "hostvrnAccessibleValue";
constexpr const char *roleProperty = "hostvrnAccessibleRole";

class ValueAccessible final : public QAccessibleWidget {
public:
    ValueAccessible(QWidget *widget, QAccessible::Role role) : QAccessibleWidget(widget, role) {}

    // A widget whose value was never set reports an empty value.
    QString text(QAccessible::Text kind) const override {
        if (kind == QAccessible::Value)
            return widget()->property(valueProperty).toString();
        return QAccessibleWidget::text(kind);
    }
    QStringList actionNames() const override {
        QStringList names = QAccessibleWidget::actionNames();
        if (adjustable())
            names << increaseAction() << decreaseAction();
        return names;
    }
    void doAction(const QString &name) override {
        AccessibleValue::Adjustable *target = adjustable();
        if (target && name == increaseAction())
            target->accessibilityIncrement();
        else if (target && name == decreaseAction())
            target->accessibilityDecrement();
        else
            QAccessibleWidget::doAction(name);
    }

private:
    // Decided on each call by the widget's dynamic type, so the increase and decrease actions
    // exist only for widgets that also derive from Adjustable.
    AccessibleValue::Adjustable *adjustable() const {
        return dynamic_cast<AccessibleValue::Adjustable *>(widget());
    }
};

QAccessibleInterface *makeInterface(const QString &, QObject *object) {
    auto *widget = qobject_cast<QWidget *>(object);
    // Returning null for unmarked widgets leaves them to Qt's other factories and its default
    // interfaces.
    if (!widget || !widget->property(roleProperty).isValid())
        return nullptr;
    return new ValueAccessible(widget, QAccessible::Role(widget->property(roleProperty).toInt()));
}

} // namespace

namespace AccessibleValue {

void attach(QWidget *widget, QAccessible::Role role) {
    // The local static's initialisation runs the installation once, on the first attach().
    static const bool installed = [] {
        QAccessible::installFactory(&makeInterface);
        return true;
    }();
    Q_UNUSED(installed);
    widget->setProperty(roleProperty, int(role));
}

void setText(QWidget *widget, const QString &value) {
    // Setting the same text again changes nothing and sends no value-change event.
    if (widget->property(valueProperty).toString() == value)
        return;
    widget->setProperty(valueProperty, value);
    if (QAccessible::isActive()) {
        QAccessibleValueChangeEvent event(widget, value);
        QAccessible::updateAccessibility(&event);
    }
}

QString text(QWidget *widget) {
    return widget->property(valueProperty).toString();
}

} // namespace AccessibleValue
