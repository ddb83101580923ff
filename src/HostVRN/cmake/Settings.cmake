# The typed settings store (UserDefaults) and its backends.
target_sources(HostVRNCore PRIVATE
    Platform/Settings/SettingsBackend.h
    Platform/Settings/SettingsBackend.cpp
    Platform/Settings/UserDefaults.h
    Platform/Settings/UserDefaults.cpp)
