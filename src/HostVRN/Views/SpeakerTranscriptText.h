#pragma once

#include <QLabel>
#include <QString>
#include <utility>

// One transcript line whose part up to the first colon names the speaker, set smaller.
// The text is shown as given (names and words come from pages and people).
class SpeakerTranscriptText : public QLabel {
    Q_OBJECT
public:
    explicit SpeakerTranscriptText(const QString &text = {}, QWidget *parent = nullptr);

    void setTranscript(const QString &text);
    QString transcript() const { return m_text; }

    // The speaker part (through the first colon) and the rest; no colon: all in the rest.
    static std::pair<QString, QString> split(const QString &text);

private:
    QString m_text;
};
