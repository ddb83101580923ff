# The system's media-capture permission (granted on Linux; a configurable fake for tests).
target_sources(HostVRNCore PRIVATE
    Platform/Permissions/PermissionService.h
    Platform/Permissions/PermissionService.cpp)
