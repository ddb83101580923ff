# The host line and local audio setup session over an embedded page.
target_sources(HostVRNCore PRIVATE
    Platform/Audio/SamplePlayer.h
    Platform/Audio/AudioSamplePlayer.h
    Platform/Audio/AudioSamplePlayer.cpp
    Services/ServiceOrigin.h
    Services/HostLineSession.h
    Services/HostLineSession.cpp)
# Its page scripts (":/HostVRN/PageScripts/<name>.js").
qt_add_resources(HostVRNCore "hostvrn_host_line_scripts" PREFIX "/HostVRN/PageScripts"
                 BASE Resources/PageScripts
                 FILES Resources/PageScripts/PageAudioTap.js
                       Resources/PageScripts/HostProgramOutput.js
                       Resources/PageScripts/SystemAudioSend.js
                       Resources/PageScripts/HostLineBridge.js
                       Resources/PageScripts/LocalAudioBridge.js
                       Resources/PageScripts/ChosenMicrophone.js)
