# Camera path: the camera layer (PipeWire + in-memory) and the capture.
find_library(LIBYUV_LIBRARY yuv REQUIRED)
target_sources(HostVRNCore PRIVATE
    Platform/Camera/InMemoryCameraSystem.cpp
    Platform/Camera/PipeWireCameraBuffer.cpp
    Platform/Camera/PipeWireCameraSystem.cpp
    Services/CameraCapture.cpp
)
target_link_libraries(HostVRNCore PRIVATE ${LIBYUV_LIBRARY} PkgConfig::PIPEWIRE CodeIntegrity)

# The virtual camera output: the feed socket, the systemd user manager, the countdown face.
target_sources(HostVRNCore PRIVATE
    Platform/Camera/CameraServiceCheck.cpp
    Platform/Camera/FakeCameraFeed.cpp
    Platform/Camera/SocketCameraFeed.cpp
    Platform/Camera/SystemdCameraServiceManager.cpp
    Services/VirtualCameraOutput.cpp
)
set_source_files_properties(Services/VirtualCameraOutput.cpp PROPERTIES
    COMPILE_DEFINITIONS HOSTVRN_INSTALL_PREFIX="${CMAKE_INSTALL_PREFIX}")

# "Helvetica-Bold" of the countdown is Liberation Sans Bold (metric-compatible), shipped
# inside the application from Debian's fonts-liberation2: ":/HostVRN/fonts/<file>".
set(HOSTVRN_LIBERATION_FONT_DIR "/usr/share/fonts/truetype/liberation2" CACHE PATH
    "Folder holding LiberationSans-Bold.ttf (Debian package fonts-liberation2)")
if(NOT EXISTS "${HOSTVRN_LIBERATION_FONT_DIR}/LiberationSans-Bold.ttf")
    message(FATAL_ERROR "LiberationSans-Bold.ttf not found in ${HOSTVRN_LIBERATION_FONT_DIR}: "
                        "install fonts-liberation2 (scripts/install-deps) or set "
                        "HOSTVRN_LIBERATION_FONT_DIR")
endif()
set_source_files_properties("${HOSTVRN_LIBERATION_FONT_DIR}/LiberationSans-Bold.ttf"
                            PROPERTIES QT_RESOURCE_ALIAS LiberationSans-Bold.ttf)
qt_add_resources(HostVRNCore "hostvrn_countdown_font" PREFIX "/HostVRN/fonts"
                 FILES "${HOSTVRN_LIBERATION_FONT_DIR}/LiberationSans-Bold.ttf")
qt_add_resources(HostVRNCore "hostvrn_countdown_font_license" PREFIX "/HostVRN/licenses"
                 BASE Resources/licenses
                 FILES Resources/licenses/LiberationSans-OFL-1.1.txt)

# The camera controller: preview, delayed program video and the feed.
target_sources(HostVRNCore PRIVATE Models/CameraController.cpp)
