# Transcription and profanity filter: settings and state, censor scheduling, the
# recognition worker, live lines and captions; and the assembly of a whole program engine.
target_sources(HostVRNCore PRIVATE
    Models/RecognitionWorkerControl.h
    Models/ProgramTranscription.h
    Models/ProgramTranscription.cpp
    Models/ProgramTranscriptionCensor.cpp
    Models/ProgramTranscriptionDisplay.cpp
    Models/ProgramTranscriptionWorker.cpp
    Models/ProgramEngineAssembly.h
    Models/ProgramEngineAssembly.cpp)
