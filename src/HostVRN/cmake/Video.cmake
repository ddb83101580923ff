# Program video: the JPEG codec shared by the camera path, the video bridge and the preview.
target_sources(HostVRNCore PRIVATE
    Services/JpegCodec.h
    Services/JpegCodec.cpp)
target_link_libraries(HostVRNCore PRIVATE PkgConfig::TURBOJPEG)
