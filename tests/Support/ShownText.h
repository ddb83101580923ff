#pragma once

#include <QString>
#include <QTextDocument>

// What Qt draws for the text of a button, menu item, tab or group title: "&" marks the
// next character as a mnemonic and is not drawn, "&&" draws one "&".
inline QString shownMnemonicText(const QString &text) {
    QString shown;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] == QLatin1Char('&') && ++i == text.size())
            break;
        shown.append(text[i]);
    }
    return shown;
}

// What a tooltip or an automatic-format label shows: a text that looks like markup is
// rendered as rich text.
inline QString shownRichText(const QString &text) {
    if (!Qt::mightBeRichText(text))
        return text;
    QTextDocument document;
    document.setHtml(text);
    return document.toPlainText();
}
