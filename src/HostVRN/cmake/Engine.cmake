# Program engine: delay and dumps, censor records, meters and waveform, participant
# registry, the main-thread timers of the models and the alert sound.
target_sources(HostVRNCore PRIVATE
    Models/DelayTransition.cpp
    Models/CensorRecords.cpp
    Models/MainThreadTimers.cpp
    Models/VideoParticipantRegistry.cpp
    Models/ProgramMediaEngine.cpp
    Platform/Audio/AlertSoundInMemory.cpp
    Platform/Audio/AlertSoundPipeWire.cpp
)
target_link_libraries(HostVRNCore PUBLIC RoutingCore PRIVATE PkgConfig::PIPEWIRE)
