# Keys the display server sends to a window of ours that has just gone (X11).
target_sources(HostVRNCore PRIVATE
    Platform/Keyboard/VanishedWindowKeys.h
    Platform/Keyboard/VanishedWindowKeys.cpp)
