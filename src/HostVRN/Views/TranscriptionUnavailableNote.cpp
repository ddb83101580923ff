#include "Views/TranscriptionUnavailableNote.h"

#include "Models/ProgramTranscription.h"
#include "Views/ViewStyle.h"

#include <QLabel>

QLabel *TranscriptionUnavailableNote::create(ProgramTranscription &transcription, QWidget *parent) {
    QLabel *note = ViewStyle::errorLabel(parent);
    // The model's one sentence, kept while a retry loads: the note does not come and go with
    // the status.
    const auto follow = [note, &transcription] {
        note->setText(transcription.unavailableReason());
        note->setVisible(transcription.unavailable());
    };
    QObject::connect(&transcription, &ProgramTranscription::unavailableReasonChanged, note, follow);
    follow();
    return note;
}
