#include "SpeakerTranscriptText.h"

SpeakerTranscriptText::SpeakerTranscriptText(const QString &text, QWidget *parent)
    : QLabel(parent) {
    setWordWrap(true);
    setTextFormat(Qt::RichText);
    setTextInteractionFlags(Qt::NoTextInteraction);
    setTranscript(text);
}

std::pair<QString, QString> SpeakerTranscriptText::split(const QString &text) {
    const qsizetype colon = text.indexOf(QLatin1Char(':'));
    if (colon < 0)
        return {QString(), text};
    return {text.left(colon + 1), text.mid(colon + 1)};
}

void SpeakerTranscriptText::setTranscript(const QString &text) {
    m_text = text;
    const auto [speaker, rest] = split(text);
    // Escaped: only the speaker's size is ours, never markup from the text.
    const auto escaped = [](const QString &plain) {
        return plain.toHtmlEscaped().replace(QLatin1Char('\n'), QLatin1String("<br>"));
    };
    QString html;
    if (!speaker.isEmpty())
        html = QStringLiteral("<span style=\"font-size:small\">%1</span>").arg(escaped(speaker));
    html += escaped(rest);
    setText(html);
    setAccessibleName(text);
}
