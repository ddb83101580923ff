# On-device speech recognition: the speech engine layer (sherpa-onnx backend loaded at run
# time, fake engine for tests), the model download and the recognizer adapter.
target_sources(HostVRNCore PRIVATE
    Platform/Speech/SpeechEngine.h
    Platform/Speech/SpeechWorkQueue.h
    Platform/Speech/SherpaOnnxApi.h
    Platform/Speech/SherpaOnnxLibrary.h
    Platform/Speech/SherpaOnnxLibrary.cpp
    Platform/Speech/SherpaOnnxEngine.h
    Platform/Speech/SherpaOnnxEngine.cpp
    Platform/Speech/SpeechModelInstaller.h
    Platform/Speech/SpeechModelInstaller.cpp
    Platform/Speech/FakeSpeechEngine.h
    Platform/Speech/FakeSpeechEngine.cpp
    Services/ParakeetRecognizer.h
    Services/ParakeetRecognizer.cpp)
target_link_libraries(HostVRNCore PRIVATE PkgConfig::SOXR PkgConfig::LIBARCHIVE ${CMAKE_DL_LIBS})
# The profanity word list the filter consults.
target_sources(HostVRNCore PRIVATE
    Models/ProfanityWordsList.h
    Models/ProfanityWordsList.cpp)
# What the About window acknowledges for the recognizer: ":/HostVRN/licenses/<file>".
qt_add_resources(HostVRNCore "hostvrn_speech_licenses" PREFIX "/HostVRN/licenses"
                 BASE Resources/licenses
                 FILES Resources/licenses/NOTICE-speech.txt
                       Resources/licenses/sherpa-onnx-Apache-2.0.txt
                       Resources/licenses/onnxruntime-MIT.txt
                       Resources/licenses/parakeet-tdt-0.6b-v2-CC-BY-4.0.txt)

# The prebuilt recognizer libraries that scripts/install-deps fetches. They are loaded at run
# time from (in order) $HOSTVRN_SHERPA_ONNX_DIR, lib/hostvrn/sherpa-onnx of the install
# prefix, and this cache folder; an install ships them in the prefix.
# Same choice as scripts/install-deps.d/20-sherpa-onnx makes.
if(DEFINED ENV{HOSTVRN_SHERPA_ONNX_DIR} AND NOT "$ENV{HOSTVRN_SHERPA_ONNX_DIR}" STREQUAL "")
    set(hostvrn_sherpa_cache "$ENV{HOSTVRN_SHERPA_ONNX_DIR}")
elseif(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
    set(hostvrn_sherpa_cache "$ENV{XDG_CACHE_HOME}/hostvrn/sherpa-onnx-1.13.8")
else()
    set(hostvrn_sherpa_cache "$ENV{HOME}/.cache/hostvrn/sherpa-onnx-1.13.8")
endif()
set(HOSTVRN_SHERPA_ONNX_DIR "${hostvrn_sherpa_cache}" CACHE PATH
    "Folder holding libsherpa-onnx-c-api.so and libonnxruntime.so (sherpa-onnx 1.13.8)")
if(EXISTS "${HOSTVRN_SHERPA_ONNX_DIR}/libsherpa-onnx-c-api.so")
    install(FILES "${HOSTVRN_SHERPA_ONNX_DIR}/libsherpa-onnx-c-api.so"
                  "${HOSTVRN_SHERPA_ONNX_DIR}/libonnxruntime.so"
            DESTINATION lib/hostvrn/sherpa-onnx)
endif()
