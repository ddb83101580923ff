# Program video: the JPEG codec shared by the camera path, the video bridge and the preview;
# the frame renderers (pixelation, caption burn-in).
target_sources(HostVRNCore PRIVATE
    Services/JpegCodec.h
    Services/JpegCodec.cpp
    Services/VideoCaptionLayout.h
    Services/VideoCaptionLayout.cpp
    Services/VideoCaptionRenderer.h
    Services/VideoCaptionRenderer.cpp
    Services/ProgramVideoRenderer.h
    Services/ProgramVideoRenderer.cpp
    Models/FrameRegions.h
    Models/ProgramPreview.h
    Models/ProgramPreview.cpp)
target_link_libraries(HostVRNCore PRIVATE PkgConfig::TURBOJPEG)

# The caption faces ship inside the application (Debian's fonts-inter), so captions look
# the same whatever fonts a machine has: ":/HostVRN/fonts/<file>".
set(HOSTVRN_INTER_FONT_DIR "/usr/share/fonts/opentype/inter" CACHE PATH
    "Folder holding Inter-SemiBold.otf and Inter-Medium.otf (Debian package fonts-inter)")
foreach(face Inter-SemiBold.otf Inter-Medium.otf)
    if(NOT EXISTS "${HOSTVRN_INTER_FONT_DIR}/${face}")
        message(FATAL_ERROR "${face} not found in ${HOSTVRN_INTER_FONT_DIR}: install fonts-inter "
                            "(scripts/install-deps) or set HOSTVRN_INTER_FONT_DIR")
    endif()
    set_source_files_properties("${HOSTVRN_INTER_FONT_DIR}/${face}"
                                PROPERTIES QT_RESOURCE_ALIAS ${face})
endforeach()
qt_add_resources(HostVRNCore "hostvrn_caption_fonts" PREFIX "/HostVRN/fonts"
                 FILES "${HOSTVRN_INTER_FONT_DIR}/Inter-SemiBold.otf"
                       "${HOSTVRN_INTER_FONT_DIR}/Inter-Medium.otf")
qt_add_resources(HostVRNCore "hostvrn_caption_font_licenses" PREFIX "/HostVRN/licenses"
                 BASE Resources/licenses
                 FILES Resources/licenses/Inter-OFL-1.1.txt)
