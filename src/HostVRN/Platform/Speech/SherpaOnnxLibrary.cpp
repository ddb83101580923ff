/*
 * Finds the sherpa-onnx C library in a fixed list of folders, opens it with dlopen and fills a
 * SherpaOnnxLibrary with its function pointers. load() is the entry point: it serializes callers
 * on a mutex, calls open() until one call succeeds, and from then on returns the same cached
 * object for the rest of the process. open() takes the first folder, in searchFolders() order,
 * that holds the file. It checks the reported version before resolving any other function, and
 * reports every failure as a SpeechError.
 */
#include "Platform/Speech/SherpaOnnxLibrary.h"

#include "Platform/Speech/SpeechEngine.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <dlfcn.h>
#include <memory>
#include <mutex>

namespace {

// The file name looked for in each search folder; dlopen is given the full path, so the system's
// own library search path is not consulted.
constexpr const char *libraryName = "libsherpa-onnx-c-api.so";

// Looks name up with dlsym and casts the result to the pointer type of out, so the cast fixes the
// signature each call will use; a missing symbol gives null and becomes a SpeechError naming it.
template <typename Fn> void resolve(void *handle, const char *name, Fn &out) {
    out = reinterpret_cast<Fn>(dlsym(handle, name));
    if (!out) {
        throw SpeechError(QStringLiteral("The speech recognizer library lacks %1.")
                              .arg(QString::fromLatin1(name)));
    }
}

} // namespace

QStringList SherpaOnnxLibrary::searchFolders() {
    QStringList folders;
    // The installed product's copy first: code from a folder of the user's would make the
    // camera service refuse the application's pictures.
    if (QCoreApplication::instance()) {
        // Added only when a QCoreApplication exists, since applicationDirPath needs one; without
        // it the list starts at the environment folder.
        folders << QDir(QCoreApplication::applicationDirPath())
                       .absoluteFilePath(QStringLiteral("../lib/hostvrn/sherpa-onnx"));
    }
    const QString fromEnvironment = qEnvironmentVariable("HOSTVRN_SHERPA_ONNX_DIR");
    // An unset or empty variable adds no folder.
    if (!fromEnvironment.isEmpty()) {
        folders << fromEnvironment;
    }
    // Only a cache folder named for the pinned version is searched, so a copy unpacked for another
    // version there is not found.
    const QString cache = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
    folders << QDir(cache).absoluteFilePath(
        QStringLiteral("hostvrn/sherpa-onnx-%1")
            .arg(QString::fromLatin1(SherpaOnnx::pinnedVersion)));
    return folders;
}

SherpaOnnxLibrary SherpaOnnxLibrary::open() {
    QString found;
    // The first folder holding a regular file of that name wins; later folders are not examined,
    // even if the chosen file then fails to load or has the wrong version.
    for (const QString &folder : searchFolders()) {
        const QString candidate = QDir(folder).absoluteFilePath(QString::fromLatin1(libraryName));
        if (QFileInfo(candidate).isFile()) {
            found = candidate;
            break;
        }
    }
    if (found.isEmpty()) {
        throw SpeechError(
            QStringLiteral("The speech recognizer is not installed (sherpa-onnx %1 was not found).")
                .arg(QString::fromLatin1(SherpaOnnx::pinnedVersion)));
    }
    // Local symbols: nothing else in the process sees ONNX Runtime's.
    void *handle = dlopen(QFile::encodeName(found).constData(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        throw SpeechError(QStringLiteral("The speech recognizer library could not be loaded: %1")
                              .arg(QString::fromLocal8Bit(dlerror())));
    }
    // The version getter is resolved first because version() needs it for the check that decides
    // whether the other symbols are resolved at all.
    SherpaOnnxLibrary library;
    library.m_path = found;
    try {
        resolve(handle, "SherpaOnnxGetVersionStr", library.getVersionStr);
        // Our structure layouts are those of the pinned version only.
        if (library.version() != QLatin1String(SherpaOnnx::pinnedVersion)) {
            throw SpeechError(
                QStringLiteral("The speech recognizer library has version %1; %2 is needed.")
                    .arg(library.version(), QString::fromLatin1(SherpaOnnx::pinnedVersion)));
        }
        resolve(handle, "SherpaOnnxCreateOfflineRecognizer", library.createOfflineRecognizer);
        resolve(handle, "SherpaOnnxDestroyOfflineRecognizer", library.destroyOfflineRecognizer);
        resolve(handle, "SherpaOnnxCreateOfflineStream", library.createOfflineStream);
        resolve(handle, "SherpaOnnxDestroyOfflineStream", library.destroyOfflineStream);
        resolve(handle, "SherpaOnnxAcceptWaveformOffline", library.acceptWaveformOffline);
        resolve(handle, "SherpaOnnxDecodeOfflineStream", library.decodeOfflineStream);
        resolve(handle, "SherpaOnnxGetOfflineStreamResult", library.getOfflineStreamResult);
        resolve(handle, "SherpaOnnxDestroyOfflineRecognizerResult",
                library.destroyOfflineRecognizerResult);
    } catch (...) {
        // Left loaded: unloading ONNX Runtime is not safe.
        throw;
    }
    return library;
}

// Concurrent first calls wait on the mutex, so open() runs for one caller at a time and never
// again after it has succeeded once.
const SherpaOnnxLibrary &SherpaOnnxLibrary::load() {
    // A failed load is tried again on the next call (the user may install it meanwhile).
    static std::mutex mutex;
    static std::unique_ptr<SherpaOnnxLibrary> loaded;
    std::lock_guard lock(mutex);
    if (!loaded) {
        loaded.reset(new SherpaOnnxLibrary(open()));
    }
    // The reference stays valid for the rest of the process, as the static object is only set,
    // never reset.
    return *loaded;
}

QString SherpaOnnxLibrary::version() const {
    // Empty when the getter is unresolved or returns null.
    const char *text = getVersionStr ? getVersionStr() : nullptr;
    return text ? QString::fromUtf8(text) : QString();
}
