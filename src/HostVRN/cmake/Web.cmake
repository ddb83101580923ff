# Embedded pages: the web page layer over Qt WebEngine (only Platform/Web includes it),
# its message-handler shim and the in-memory page for tests.
target_sources(HostVRNCore PRIVATE
    Platform/Web/WebPage.h
    Platform/Web/PendingCall.h
    Platform/Web/WebChannelBridge.h
    Platform/Web/PendingCall.cpp
    Platform/Web/WebEnginePage.cpp
    Platform/Web/DocumentGate.h
    Platform/Web/DocumentGate.cpp
    Platform/Web/EnginePage.h
    Platform/Web/EnginePage.cpp
    Platform/Web/EnginePageContent.cpp
    Platform/Web/EnginePageVerdicts.cpp
    Platform/Web/PermissionsAllowlist.h
    Platform/Web/PermissionsAllowlist.cpp
    Platform/Web/DocumentCharset.h
    Platform/Web/DocumentCharset.cpp
    Platform/Web/ResponsePolicy.h
    Platform/Web/ResponsePolicy.cpp
    Platform/Web/FormSubmission.h
    Platform/Web/FormSubmission.cpp
    Platform/Web/HistoryEntry.h
    Platform/Web/HistoryEntry.cpp
    Platform/Web/PageRequestChecks.h
    Platform/Web/PageRequestChecks.cpp
    Platform/Web/ProfileNetwork.h
    Platform/Web/ProfileNetwork.cpp
    Platform/Web/RefusedWritesUndo.h
    Platform/Web/RefusedWritesUndo.cpp
    Platform/Web/FakeWebPage.h
    Platform/Web/FakeWebPage.cpp
    Platform/Web/LocalPages.h
    Platform/Web/LocalPageScheme.h
    Platform/Web/LocalPages.cpp
    Platform/Web/WebCompositing.h
    Platform/Web/WebCompositing.cpp
    Platform/Process/EngineAudioPriority.h
    Platform/Process/EngineAudioPriority.cpp)
find_package(Qt6 REQUIRED COMPONENTS Quick DBus)
target_link_libraries(HostVRNCore PRIVATE Qt6::WebEngineCore Qt6::WebEngineWidgets
                      Qt6::WebChannel Qt6::Quick Qt6::DBus)
qt_add_resources(HostVRNCore "hostvrn_web_shim" PREFIX "/HostVRN/Web" BASE Platform/Web
                 FILES Platform/Web/MessageHandlerShim.js Platform/Web/PageBridge.js
                       Platform/Web/MeetingNode.js)
# The application's own pages (":/HostVRN/LocalPages/<file>"), served over their scheme.
qt_add_resources(HostVRNCore "hostvrn_local_pages" PREFIX "/HostVRN/LocalPages"
                 BASE Resources/Web
                 FILES Resources/Web/LocalAudioSetup.html
                       Resources/Web/LocalAudioSetup.js)
