# Camera path: the camera layer (PipeWire + in-memory) and the capture.
find_library(LIBYUV_LIBRARY yuv REQUIRED)
target_sources(HostVRNCore PRIVATE
    Platform/Camera/InMemoryCameraSystem.cpp
    Platform/Camera/PipeWireCameraSystem.cpp
    Services/CameraCapture.cpp
    Services/CameraJpegShim.cpp
)
target_link_libraries(HostVRNCore PRIVATE ${LIBYUV_LIBRARY} PkgConfig::PIPEWIRE PkgConfig::TURBOJPEG)
