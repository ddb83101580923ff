# The update check: a signed feed named in AppInfo, verified with libsodium.
target_sources(HostVRNCore PRIVATE
    Services/UpdateController.h
    Services/UpdateController.cpp)
target_link_libraries(HostVRNCore PRIVATE PkgConfig::SODIUM)
