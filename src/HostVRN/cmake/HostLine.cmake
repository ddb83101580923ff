# The host line and local audio setup session over an embedded page.
target_sources(HostVRNCore PRIVATE
    Platform/Audio/SamplePlayer.h
    Services/ServiceOrigin.h
    Services/HostLineSession.h
    Services/HostLineSession.cpp)
