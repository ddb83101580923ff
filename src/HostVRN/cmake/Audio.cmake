# Program audio: host clock, audio layer (PipeWire + in-memory), native program audio,
# virtual audio device installer.
target_sources(HostVRNCore PRIVATE
    Platform/Clock/HostClock.cpp
    Platform/Audio/InMemoryAudioSystem.cpp
    Services/NativeProgramAudio.cpp
)
target_link_libraries(HostVRNCore PUBLIC RoutingCore PkgConfig::PIPEWIRE)
