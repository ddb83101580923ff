# Signed-in show pages: the browser coordinator, its screener window and the page scripts
# of the show pages and the video connection.
target_sources(HostVRNCore PRIVATE
    Services/PageOrigin.h
    Services/PageScripts.h
    Services/PageScripts.cpp
    Services/AuthenticatedShowBrowser.h
    Services/AuthenticatedShowBrowser.cpp)
qt_add_resources(HostVRNCore "hostvrn_show_page_scripts" PREFIX "/HostVRN/PageScripts"
                 BASE Resources/PageScripts
                 FILES Resources/PageScripts/DevicePicking.js
                       Resources/PageScripts/EndShowFlow.js
                       Resources/PageScripts/ConsoleChrome.js
                       Resources/PageScripts/StartShowChrome.js
                       Resources/PageScripts/ConnectVideo.js
                       Resources/PageScripts/ScreenerAudioConnect.js
                       Resources/PageScripts/ScreenerVideoConnect.js
                       Resources/PageScripts/VideoPresentationBridge.js
                       Resources/PageScripts/ParticipantAudioCapture.js
                       Resources/PageScripts/HostVideoBridge.js)
