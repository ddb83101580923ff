#include "Views/TranscriptionUnavailableNote.h"

#include "Models/ProgramTranscription.h"
#include "Views/ViewStyle.h"

#include <QLabel>

QLabel *TranscriptionUnavailableNote::create(ProgramTranscription &transcription, QWidget *parent) {
    QLabel *note = ViewStyle::errorLabel(parent);
    const auto follow = [note, &transcription] {
        const bool unavailable = transcription.unavailable();
        note->setText(unavailable ? transcription.status() : QString());
        note->setVisible(unavailable);
    };
    QObject::connect(&transcription, &ProgramTranscription::statusChanged, note, follow);
    follow();
    return note;
}
