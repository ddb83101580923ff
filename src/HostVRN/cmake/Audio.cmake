# Program audio: host clock, audio layer (PipeWire + in-memory), native program audio,
# virtual audio device installer.
target_sources(HostVRNCore PRIVATE
    Platform/Clock/HostClock.cpp
    Platform/Audio/AudioSystem.cpp
    Platform/Audio/CaptureStamps.cpp
    Platform/Audio/InMemoryAudioSystem.cpp
    Platform/Audio/OutputCycleMonitor.cpp
    Platform/Audio/PipeWireApplicationAudio.cpp
    Platform/Audio/PipeWireAudioSystem.cpp
    Platform/Audio/PipeWireConnection.cpp
    Platform/Process/OwnProcesses.cpp
    Platform/Process/ProcessTable.cpp
    Services/NativeProgramAudio.cpp
    Services/PreviewAudioMonitor.cpp
    Services/DriftResampler.cpp
    Services/MicrophoneStreamFollower.cpp
    Services/OutputClockFollower.cpp
    Services/PageStreamFollower.cpp
    Services/PreviewAudioRenderer.cpp
    Services/ProgramOutputTiming.cpp
    Services/SystemAudioCapture.cpp
    Services/VirtualAudioInstaller.cpp
)
target_link_libraries(HostVRNCore PUBLIC RoutingCore PkgConfig::PIPEWIRE)

# The virtual audio device's installer package.
set_source_files_properties(Resources/VirtualAudio/VarnowAudioMix.conf
                            PROPERTIES QT_RESOURCE_ALIAS "Varnow Audio Mix.conf")
qt_add_resources(HostVRNCore "hostvrn_virtual_audio" PREFIX "/HostVRN/VirtualAudio"
                 BASE Resources/VirtualAudio
                 FILES Resources/VirtualAudio/VarnowAudioMix.conf)
