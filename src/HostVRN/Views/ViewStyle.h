#pragma once

#include <QColor>
#include <QString>

class QHBoxLayout;
class QLabel;
class QVBoxLayout;
class QPushButton;
class QWidget;

// The few text styles the views share.
class QAbstractScrollArea;

namespace ViewStyle {

enum class Text { largeTitle, title2, headline, subheadline, callout, body, caption };

// A label of the given style; plain text unless the caller switches it.
QLabel *label(const QString &text, Text style, QWidget *parent = nullptr);
void setStyle(QLabel *label, Text style, bool bold = false);
// Secondary (explanatory) text colour.
void makeSecondary(QLabel *label);
// A failure text: red, wrapping, selectable, plain text (it may come from the service).
QLabel *errorLabel(QWidget *parent = nullptr);
// Text in a fixed colour (style sheets survive reparenting into item views).
void setTextColour(QLabel *label, const QColor &colour);
// Keyboard focus on a filled button (4 by 14 points of padding) whose style sheet replaces
// the style's bevel and with it the focus frame: a ring in the text colour.
const QString &focusRing();
// A filled accent button for the confirming action.
void makeProminent(QPushButton *button);
// The same in green, for the button that puts a show on air.
void makeProminentGreen(QPushButton *button);
// Red text for a button that ends something.
void makeDestructive(QPushButton *button);
// A thin horizontal line between sections.
QWidget *divider(QWidget *parent = nullptr);

// Scroll bars whose thumb reads as the thumb: a darker handle on a light track (the plain
// style draws a light handle in a darker groove, which reads the wrong way round).
void plainScrollBars(QAbstractScrollArea *area);

// A tooltip that shows the text as it stands: tooltips take anything that looks like
// markup as rich text, and show titles and names come from the service or a page.
QString plainToolTip(const QString &text);
// Text for a button, menu item, tab or group title, which read "&" as a mnemonic marker:
// every ampersand of the text shows as it stands.
QString mnemonicSafe(const QString &text);

// A connection bar across the window: in its column a row (margins set) that starts with
// a headline over a secondary caption, which take the free width.
struct ConnectionBar {
    QVBoxLayout *column = nullptr;
    QHBoxLayout *row = nullptr;
    QLabel *title = nullptr;
    QLabel *status = nullptr;
};
ConnectionBar connectionBar(QWidget *bar);
// One line of text cut with an ellipsis at the label's width; the whole text as tooltip.
void setElidedText(QLabel *label, const QString &text);

// A line's sheet, 600 wide with its height following its content: the title over a
// secondary line, a Close button beside them, a divider, then the sheet's own rows.
struct LineSheet {
    QVBoxLayout *column = nullptr;
    QLabel *title = nullptr;
    QLabel *subtitle = nullptr;
    QPushButton *close = nullptr;
};
LineSheet lineSheet(QWidget *sheet, const QString &subtitle);

// A link label that opens its address in the default browser.
QLabel *link(const QString &text, const QString &address, QWidget *parent = nullptr);

} // namespace ViewStyle
