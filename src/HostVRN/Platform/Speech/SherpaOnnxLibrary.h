#pragma once

#include "Platform/Speech/SherpaOnnxApi.h"

#include <QString>
#include <QStringList>

// The sherpa-onnx C library, loaded at run time so that the application starts and runs
// without it (transcription then reports it missing). Loaded once per process and never
// unloaded: ONNX Runtime does not support being unloaded.
class SherpaOnnxLibrary {
public:
    // The folders searched, in order: lib/hostvrn/sherpa-onnx beside the executable's folder
    // (the installed product's own, root's), $HOSTVRN_SHERPA_ONNX_DIR, and the install-deps
    // cache folder ($XDG_CACHE_HOME/hostvrn/sherpa-onnx-1.13.8).
    static QStringList searchFolders();

    // The loaded library, checked to be the pinned version. Throws SpeechError when it is
    // missing, lacks a function or has another version. Thread-safe.
    static const SherpaOnnxLibrary &load();

    // The version the library reports, as it reports it.
    QString version() const;
    QString path() const { return m_path; }

    SherpaOnnx::GetVersionStrFn getVersionStr = nullptr;
    SherpaOnnx::CreateOfflineRecognizerFn createOfflineRecognizer = nullptr;
    SherpaOnnx::DestroyOfflineRecognizerFn destroyOfflineRecognizer = nullptr;
    SherpaOnnx::CreateOfflineStreamFn createOfflineStream = nullptr;
    SherpaOnnx::DestroyOfflineStreamFn destroyOfflineStream = nullptr;
    SherpaOnnx::AcceptWaveformOfflineFn acceptWaveformOffline = nullptr;
    SherpaOnnx::DecodeOfflineStreamFn decodeOfflineStream = nullptr;
    SherpaOnnx::GetOfflineStreamResultFn getOfflineStreamResult = nullptr;
    SherpaOnnx::DestroyOfflineRecognizerResultFn destroyOfflineRecognizerResult = nullptr;

private:
    SherpaOnnxLibrary() = default;
    static SherpaOnnxLibrary open();

    QString m_path;
};
