/*
 * Builds and styles the shared Qt widgets the views use: labels sized from the application's
 * default font, buttons coloured by style sheets that end in a shared focus ring, scroll bars,
 * error and link labels, and ready-made layouts for a connection bar and a line's sheet. Each
 * creating helper parents its widget to the caller's widget and returns it, so the parent owns it.
 * Text that may hold markup or ampersands goes through plainToolTip or mnemonicSafe before it
 * reaches a tooltip or button. A style sheet set here replaces any the widget had, and a later
 * setStyleSheet call replaces it in turn.
 */
#include "ViewStyle.h"

#include <QDesktopServices>
#include <QFocusEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>

namespace ViewStyle {

// Sizes scale from a fresh QFont's point size, not the label's current font, so restyling a label
// never compounds. When the default font is sized in pixels, pointSizeF is -1 and the base falls
// back to 10. With a 10 pt default, largeTitle is 22 pt and caption 8.5 pt.
void setStyle(QLabel *label, Text style, bool bold) {
    QFont font = label->font();
    const double base = QFont().pointSizeF() > 0 ? QFont().pointSizeF() : 10;
    switch (style) {
    case Text::largeTitle:
        font.setPointSizeF(base * 2.2);
        break;
    case Text::title2:
        font.setPointSizeF(base * 1.6);
        break;
    case Text::headline:
        font.setPointSizeF(base * 1.1);
        font.setWeight(QFont::DemiBold);
        break;
    case Text::subheadline:
        font.setPointSizeF(base * 0.95);
        break;
    case Text::callout:
        font.setPointSizeF(base * 0.97);
        break;
    // Body keeps the label's current size and weight.
    case Text::body:
        break;
    case Text::caption:
        font.setPointSizeF(base * 0.85);
        break;
    }
    // Bold overrides whatever weight the style set, including the headline's DemiBold.
    if (bold)
        font.setWeight(QFont::Bold);
    label->setFont(font);
}

QLabel *label(const QString &text, Text style, QWidget *parent) {
    auto *result = new QLabel(text, parent);
    // Plain text, so text from the service never renders as markup.
    result->setTextFormat(Qt::PlainText);
    setStyle(result, style);
    return result;
}

void setTextColour(QLabel *label, const QColor &colour) {
    // HexArgb keeps the alpha channel, which a plain #rrggbb name would drop.
    label->setStyleSheet(QStringLiteral("QLabel { color: %1; }").arg(colour.name(QColor::HexArgb)));
}

void makeSecondary(QLabel *label) {
    // The colour is read from the label's palette now and frozen into the sheet, so a later
    // palette change does not reach it.
    setTextColour(label, label->palette().color(QPalette::PlaceholderText));
}

const QString &focusRing() {
    static const QString ring =
        QStringLiteral("QPushButton:focus { border: 2px solid palette(text); padding: 2px 12px; }");
    return ring;
}

void makeProminent(QPushButton *button) {
    // The focus ring comes last so its focus rule follows the base rule in the combined sheet.
    button->setStyleSheet(
        QStringLiteral(
            "QPushButton { background: palette(highlight); color: palette(highlighted-text);"
            " border: none; border-radius: 6px; padding: 4px 14px; }"
            "QPushButton:disabled { background: palette(midlight); color: palette(mid); }"
            "QPushButton:pressed { background: palette(dark); }") +
        focusRing());
}

void makeProminentGreen(QPushButton *button) {
    button->setStyleSheet(
        QStringLiteral(
            "QPushButton { background: #28a745; color: white;"
            " border: none; border-radius: 6px; padding: 4px 14px; }"
            "QPushButton:disabled { background: palette(midlight); color: palette(mid); }"
            "QPushButton:pressed { background: #1e7e34; }") +
        focusRing());
}

void makeDestructive(QPushButton *button) {
    // Only the text colour changes; the button keeps the style's own bevel and focus frame.
    button->setStyleSheet(QStringLiteral("QPushButton { color: #d70015; }"
                                         "QPushButton:disabled { color: palette(mid); }"));
}

QWidget *divider(QWidget *parent) {
    auto *line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

void plainScrollBars(QAbstractScrollArea *area) {
    static const QString sheet = QStringLiteral(
        "QScrollBar:vertical { background: palette(base); width: 12px; margin: 0; }"
        "QScrollBar:horizontal { background: palette(base); height: 12px; margin: 0; }"
        "QScrollBar::handle { background: palette(mid); border-radius: 4px; }"
        "QScrollBar::handle:vertical { min-height: 28px; margin: 0 2px; }"
        "QScrollBar::handle:horizontal { min-width: 28px; margin: 2px 0; }"
        "QScrollBar::handle:hover, QScrollBar::handle:pressed { background: palette(dark); }"
        "QScrollBar::add-line, QScrollBar::sub-line { width: 0; height: 0; border: none; }"
        "QScrollBar::add-page, QScrollBar::sub-page { background: none; }");
    // Both bars get one sheet; the zero-sized add-line and sub-line hide the arrow buttons.
    for (QScrollBar *bar : {area->verticalScrollBar(), area->horizontalScrollBar()})
        bar->setStyleSheet(sheet);
}

QLabel *errorLabel(QWidget *parent) {
    auto *result = new QLabel(parent);
    result->setTextFormat(Qt::PlainText);
    result->setWordWrap(true);
    result->setTextInteractionFlags(Qt::TextSelectableByMouse);
    setTextColour(result, QColor(0xd7, 0x00, 0x15));
    result->setVisible(false);
    return result;
}

namespace {

// A label with one link: reached by the keyboard, its link takes the focus at once (so it
// shows and Return opens it), and Tab and Shift+Tab go on to the next control instead of
// looking for further links in the text, which kept Shift+Tab on the label for good.
class LinkLabel final : public QLabel {
public:
    using QLabel::QLabel;

protected:
    void focusInEvent(QFocusEvent *event) override {
        QLabel::focusInEvent(event);
        // QLabel's own focusNextPrevChild moves among the links inside the label: Tab lands on the
        // first link, Shift+Tab (next false) on the last.
        if (event->reason() == Qt::TabFocusReason || event->reason() == Qt::BacktabFocusReason)
            QLabel::focusNextPrevChild(event->reason() == Qt::TabFocusReason);
    }
    // Skipping QLabel's link walk sends Tab and Shift+Tab straight to the next widget in the focus
    // chain.
    bool focusNextPrevChild(bool next) override { return QWidget::focusNextPrevChild(next); }
};

} // namespace

QLabel *link(const QString &text, const QString &address, QWidget *parent) {
    QLabel *result = new LinkLabel(parent);
    result->setTextFormat(Qt::RichText);
    result->setText(
        QStringLiteral("<a href=\"%1\">%2</a>").arg(address.toHtmlEscaped(), text.toHtmlEscaped()));
    result->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    // Links open only through the linkActivated handler below, whose connection ends with the
    // label.
    result->setOpenExternalLinks(false);
    result->setToolTip(plainToolTip(address));
    QObject::connect(result, &QLabel::linkActivated, result,
                     [](const QString &href) { QDesktopServices::openUrl(QUrl(href)); });
    return result;
}

ConnectionBar connectionBar(QWidget *bar) {
    // The bar paints its own window-coloured background instead of showing its parent's.
    bar->setAutoFillBackground(true);
    bar->setBackgroundRole(QPalette::Window);
    ConnectionBar parts;
    parts.column = new QVBoxLayout(bar);
    parts.column->setContentsMargins(0, 0, 0, 0);
    parts.column->setSpacing(0);
    parts.row = new QHBoxLayout;
    parts.row->setContentsMargins(20, 12, 20, 12);
    parts.row->setSpacing(14);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(2);
    parts.title = label(QString(), Text::headline, bar);
    parts.title->setMinimumWidth(40);
    // An Ignored width lets the title shrink to 40 pixels, leaving the row's width to what the
    // caller adds after the spacing.
    parts.title->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    parts.status = label(QString(), Text::caption, bar);
    makeSecondary(parts.status);
    texts->addWidget(parts.title);
    texts->addWidget(parts.status);
    parts.row->addLayout(texts, 1);
    parts.row->addSpacing(8);
    parts.column->addLayout(parts.row);
    return parts;
}

LineSheet lineSheet(QWidget *sheet, const QString &subtitle) {
    constexpr int width = 600;
    constexpr int margin = 28;
    LineSheet parts;
    parts.column = new QVBoxLayout(sheet);
    parts.column->setContentsMargins(margin, margin, margin, margin);
    parts.column->setSpacing(24);
    // SetFixedSize pins the sheet to its layout's size hint, so it grows and shrinks with its
    // rows.
    parts.column->setSizeConstraint(QLayout::SetFixedSize);
    auto *header = new QHBoxLayout;
    auto *titles = new QVBoxLayout;
    titles->setSpacing(5);
    parts.title = label(QString(), Text::title2, sheet);
    setStyle(parts.title, Text::title2, true);
    parts.title->setWordWrap(true);
    parts.subtitle = label(subtitle, Text::body, sheet);
    makeSecondary(parts.subtitle);
    titles->addWidget(parts.title);
    titles->addWidget(parts.subtitle);
    header->addLayout(titles, 1);
    parts.close = new QPushButton(QStringLiteral("Close"), sheet);
    // Without autoDefault, Return in the sheet's rows does not press Close.
    parts.close->setAutoDefault(false);
    header->addWidget(parts.close, 0, Qt::AlignTop);
    parts.column->addLayout(header);
    // The layout fixes the size to its content: the divider holds the width.
    QWidget *line = divider(sheet);
    // 600 − 2 × 28 = 544 for the line, plus the two 28-pixel margins, makes the sheet 600 wide.
    line->setMinimumWidth(width - 2 * margin);
    parts.column->addWidget(line);
    return parts;
}

void setElidedText(QLabel *label, const QString &text) {
    // The label's current width may be tiny before layout, so at least 40 pixels of text is kept.
    label->setText(
        label->fontMetrics().elidedText(text, Qt::ElideRight, std::max(40, label->width())));
    label->setToolTip(plainToolTip(text));
}

} // namespace ViewStyle

QString ViewStyle::plainToolTip(const QString &text) {
    // An empty tooltip stays empty, so no tooltip shows.
    if (text.isEmpty())
        return text;
    // Escaping shows markup literally, for example "<b>x</b>" as typed, and pre-wrap keeps runs of
    // spaces and line breaks.
    return QStringLiteral("<span style=\"white-space:pre-wrap\">%1</span>")
        .arg(text.toHtmlEscaped());
}

QString ViewStyle::mnemonicSafe(const QString &text) {
    QString doubled = text;
    // "R&D" becomes "R&&D", which a button shows as R&D with no mnemonic.
    return doubled.replace(QLatin1Char('&'), QStringLiteral("&&"));
}
