#pragma once

class ProgramTranscription;
class QLabel;
class QWidget;

// Why local transcription cannot run, in the transcription's own sentence
// (`ProgramTranscription::unavailableReason`), shown in red only while it cannot: the same
// words wherever the host turns on something that needs it, steady while a retry loads.
// Main thread only.
namespace TranscriptionUnavailableNote {

QLabel *create(ProgramTranscription &transcription, QWidget *parent);

} // namespace TranscriptionUnavailableNote
