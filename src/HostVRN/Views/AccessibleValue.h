#pragma once

#include <QAccessible>
#include <QString>

class QWidget;

// Widgets whose accessible value is a text of their own ("50 percent", "3.0 seconds
// back"), optionally adjustable by the increment and decrement actions.
namespace AccessibleValue {

// What an adjustable widget does on the two actions.
class Adjustable {
public:
    virtual ~Adjustable() = default;
    virtual void accessibilityIncrement() = 0;
    virtual void accessibilityDecrement() = 0;
};

// Marks the widget; call before anything asks for its accessible interface. A widget
// that also derives from Adjustable offers the two actions.
void attach(QWidget *widget, QAccessible::Role role);
void setText(QWidget *widget, const QString &value);
QString text(QWidget *widget);

} // namespace AccessibleValue
