#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <stop_token>

// Where a speech model comes from and what a complete install holds.
struct SpeechModelSource {
    QUrl url;
    // The archive's exact size and SHA-256 (lowercase hex); nothing is unpacked without both
    // matching.
    qint64 size = 0;
    QByteArray sha256;
    // The one folder the archive holds; it becomes the installed folder.
    QString folderName;
    QStringList requiredFiles;

    // Parakeet TDT 0.6B v2 with int8 weights, from the address in AppInfo.
    static SpeechModelSource parakeet();
};

// Downloads a model archive on first use, checks it, unpacks it and moves it into place.
// An install either completes or leaves nothing behind; the next call tries again.
class SpeechModelInstaller {
public:
    explicit SpeechModelInstaller(SpeechModelSource source,
                                  QString modelsFolder = defaultModelsFolder());

    // $XDG_DATA_HOME/Varnow/HostVRN/models
    static QString defaultModelsFolder();

    QString installedFolder() const;
    // True when the folder holds the files of this source's archive, each at the size it
    // was unpacked with.
    bool isInstalled() const;

    // The installed folder, after downloading and unpacking when it is missing. Main
    // thread; throws SpeechError, or SpeechCancelled once stop is requested.
    QCoro::Task<QString> install(std::stop_token stop);

    // Unpacks a tar archive into destination, refusing absolute paths, ".." components,
    // entries under a link, links that lead anywhere but down from their own folder and
    // special files. Blocks; throws SpeechError
    // (or SpeechCancelled when stop is requested); may leave partial files in destination.
    static void unpack(const QString &archivePath, const QString &destination,
                       std::stop_token stop);

private:
    void checkAddress() const;
    void removeLeftovers() const;
    void writeManifest(const QString &folder) const;
    QCoro::Task<void> download(const QString &targetPath, std::stop_token stop);

    SpeechModelSource m_source;
    QString m_modelsFolder;
};
