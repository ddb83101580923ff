# The account: service records and client, session vault, studio model.
target_sources(HostVRNCore PRIVATE
    Services/HostShow.h
    Services/HostShow.cpp
    Services/BackendClient.h
    Services/BackendClient.cpp
    Services/StandInTrust.h
    Services/StandInTrust.cpp
    Services/BoundedBody.h
    Services/BoundedBody.cpp
    Platform/Secrets/SecretStore.h
    Platform/Secrets/SecretStore.cpp
    Platform/Secrets/KeyringSecretStore.h
    Platform/Secrets/KeyringSecretStore.cpp
    Services/SessionVault.h
    Services/SessionVault.cpp)
target_link_libraries(HostVRNCore PRIVATE Qt6Keychain::Qt6Keychain)
target_sources(HostVRNCore PRIVATE
    Models/SystemAudioMode.h
    Models/AudioSetupPreferences.h
    Models/AudioSetupPreferences.cpp
    Models/HostAudioSnapshot.h
    Models/HostAudioSnapshot.cpp)
target_sources(HostVRNCore PRIVATE
    Models/StudioModel.h
    Models/StudioModel.cpp
    Models/ProgramSessions.h
    Models/ProgramSessions.cpp)
