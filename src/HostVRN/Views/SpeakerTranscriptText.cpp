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
    // Escaped: only the speaker's size is ours, never markup from the text. Spaces and
    // line breaks stay as they stand (a caption's lines are joined by two spaces).
    QString html = QStringLiteral("<span style=\"white-space:pre-wrap\">");
    if (!speaker.isEmpty())
        html += QStringLiteral("<span style=\"font-size:small\">%1</span>")
                    .arg(speaker.toHtmlEscaped());
    html += rest.toHtmlEscaped() + QStringLiteral("</span>");
    setText(html);
    setAccessibleName(text);
}
