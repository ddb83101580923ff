# Video connection: the video page's messages and the external video application.
target_sources(HostVRNCore PRIVATE
    Services/VideoPageMessages.h
    Services/VideoPageMessages.cpp
    Services/ExternalVideoApplication.h
    Services/ExternalVideoApplication.cpp)
target_sources(HostVRNCore PRIVATE
    Services/HostVideoConnection.h
    Services/HostVideoConnection.cpp)
