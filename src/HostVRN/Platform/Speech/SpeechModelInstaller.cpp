/*
 * Downloads, checks and unpacks the speech model archive into a models folder, and tells whether a
 * usable install is already there. install() drives the whole path: it returns the installed
 * folder at once when the manifest matches, otherwise it checks the address, clears leftovers of
 * interrupted runs, streams the archive into a temporary file while hashing it, unpacks it on a
 * SpeechWorkQueue thread into a temporary folder, checks the required files, writes the manifest
 * and renames the folder into place. The stop token is checked between steps and inside the unpack
 * loops; a stop surfaces as SpeechCancelled, any other failure as SpeechError. The temporary file
 * and folder are removed when their objects go out of scope.
 */
#include "Platform/Speech/SpeechModelInstaller.h"

#include "AppInfo.h"
#include "Platform/Speech/SpeechEngine.h"
#include "Platform/Speech/SpeechWorkQueue.h"

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroNetworkReply>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSaveFile>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <archive.h>
#include <archive_entry.h>
#include <cmath>
#include <memory>
#include <optional>

namespace {

// Why a download failed, as a sentence for the host: the network layer's own text names
// resolver and socket details ("Host … not found") that say nothing to a host.
QString downloadFailure(const QNetworkReply &reply) {
    // Checks in order: an HTTP error status wins over the network error code, then come the
    // certificate and timeout cases, then any code below ContentAccessDenied, which in
    // QNetworkReply's numbering are the network and proxy errors, counts as unreachable. Example:
    // a 404 gives "The speech model could not be downloaded because its server answered HTTP 404.
    // Try again later."
    const QString start = QStringLiteral("The speech model could not be downloaded");
    const int status = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status >= 400)
        return start +
               QStringLiteral(" because its server answered HTTP %1. Try again later.").arg(status);
    switch (reply.error()) {
    case QNetworkReply::SslHandshakeFailedError:
        return start + QStringLiteral(" because its server's certificate was not accepted.");
    case QNetworkReply::OperationCanceledError:
    case QNetworkReply::TimeoutError:
        return start + QStringLiteral(" because its server stopped answering. Try again later.");
    default:
        break;
    }
    if (reply.error() < QNetworkReply::ContentAccessDenied)
        return start + QStringLiteral(" because its server cannot be reached. Check this "
                                      "computer's internet connection, then try again.");
    return start + QStringLiteral(". Try again later.");
}

// Written into a model folder before it moves into place: which archive it came from and the
// size of each file, so that a damaged or replaced install is noticed before loading.
const QString manifestName = QStringLiteral(".installed.json");
// In-progress download files and unpack folders start with these prefixes, which removeLeftovers()
// matches; the leading dot makes them hidden entries.
const QString downloadPrefix = QStringLiteral(".download-");
const QString unpackPrefix = QStringLiteral(".unpack-");
// A stalled transfer fails after this long without data.
constexpr int transferTimeoutMs = 60'000;

// One message for every refused entry or link, whatever the reason.
QString unsafeArchiveMessage() {
    return QStringLiteral("The speech model archive holds an unsafe entry and was not installed.");
}

// The entry's path without "." components; empty for the root itself; none when absolute,
// empty or climbing out.
std::optional<QString> safeRelativePath(const QString &path) {
    // Example: "a/./b//c" gives "a/b/c", "./" gives the empty string (the root itself), and
    // "a/../b" or "/etc" give none.
    if (path.isEmpty() || path.startsWith(QLatin1Char('/'))) {
        return std::nullopt;
    }
    QStringList kept;
    for (const QString &part : path.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        if (part == QLatin1String("..")) {
            return std::nullopt;
        }
        if (part != QLatin1String(".")) {
            kept << part;
        }
    }
    return kept.join(QLatin1Char('/'));
}

// True when a folder on the way to path (below root) is a symbolic link: writing there
// could land outside root, so links may only be leaves.
bool passesThroughLink(const QDir &root, const QString &path) {
    const QStringList parts = path.split(QLatin1Char('/'));
    QString prefix;
    // Tests every proper prefix but not the full path: for "a/b/c" it tests "a" and "a/b". A link
    // standing at the entry's own path is refused where the entry is written.
    for (qsizetype i = 0; i + 1 < parts.size(); ++i) {
        prefix += (i ? QStringLiteral("/") : QString()) + parts[i];
        if (QFileInfo(root.absoluteFilePath(prefix)).isSymLink()) {
            return true;
        }
    }
    return false;
}

// True when a symbolic link's target only leads down from the link's own folder. Judging
// a ".." by the text alone is not enough: a link unpacked earlier or later can stand where
// the text assumes a folder, and climb from wherever it points. A link that only descends
// stays inside however the links it passes through are made, since they descend too.
bool linkOnlyDescends(const QString &target) {
    // Example: "sub/file" and "./file" pass; "../x", "a/../b", "/abs" and an empty target fail.
    if (target.isEmpty() || target.startsWith(QLatin1Char('/'))) {
        return false;
    }
    const QStringList parts = target.split(QLatin1Char('/'));
    return !parts.contains(QStringLiteral(".."));
}

// A file size as the manifest records it; none unless a whole number a file can have.
std::optional<qint64> recordedSize(const QJsonValue &value) {
    // A missing or non-number value becomes -1 and is refused. Example: 1024 gives 1024, while
    // 12.5 and -1 give none, which never equals a real size in isInstalled().
    const double size = value.toDouble(-1);
    // 2^63 itself is the first double past qint64.
    if (!(size >= 0 && size < 0x1p63) || std::trunc(size) != size) {
        return std::nullopt;
    }
    return static_cast<qint64>(size);
}

// Turns a requested stop into SpeechCancelled at each point the long steps check it.
void throwIfStopped(const std::stop_token &stop) {
    if (stop.stop_requested()) {
        throw SpeechCancelled();
    }
}

// Lets unique_ptr free the libarchive reader on every exit from unpack(), including each thrown
// SpeechError.
struct ArchiveCloser {
    void operator()(archive *a) const { archive_read_free(a); }
};

} // namespace

// The URL is read from AppInfo under the HostVRNSpeechModelURL key; size and sha256 are the exact
// byte count and digest download() demands of the archive, and requiredFiles are the names that
// must exist, non-empty, inside folderName once unpacked.
SpeechModelSource SpeechModelSource::parakeet() {
    SpeechModelSource source;
    source.url = QUrl(AppInfo::text(QStringLiteral("HostVRNSpeechModelURL")));
    source.size = 482'468'385;
    source.sha256 = "157c157bc51155e03e37d2466522a3a737dd9c72bb25f36eb18912964161e1ad";
    source.folderName = QStringLiteral("sherpa-onnx-nemo-parakeet-tdt-0.6b-v2-int8");
    source.requiredFiles = {QStringLiteral("encoder.int8.onnx"),
                            QStringLiteral("decoder.int8.onnx"), QStringLiteral("joiner.int8.onnx"),
                            QStringLiteral("tokens.txt")};
    return source;
}

SpeechModelInstaller::SpeechModelInstaller(SpeechModelSource source, QString modelsFolder)
    : m_source(std::move(source)), m_modelsFolder(std::move(modelsFolder)) {}

// Lives under the writable generic data location that QStandardPaths reports for the user.
QString SpeechModelInstaller::defaultModelsFolder() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
           QStringLiteral("/Varnow/HostVRN/models");
}

QString SpeechModelInstaller::installedFolder() const {
    return QDir(m_modelsFolder).absoluteFilePath(m_source.folderName);
}

// A usable install needs a readable manifest whose archive digest equals the source's and, for
// each required file, a non-empty regular file whose size equals the recorded one. A missing
// manifest, a folder from another archive or a truncated file all answer false, which sends
// install() back to downloading.
bool SpeechModelInstaller::isInstalled() const {
    const QDir folder(installedFolder());
    QFile manifestFile(folder.absoluteFilePath(manifestName));
    if (!manifestFile.open(QIODevice::ReadOnly)) {
        return false;
    }
    // Unreadable or non-object JSON yields an empty object, so the digest check below fails.
    const QJsonObject manifest = QJsonDocument::fromJson(manifestFile.readAll()).object();
    if (manifest.value(QLatin1String("archiveSha256")).toString() !=
        QString::fromLatin1(m_source.sha256.toLower())) {
        return false;
    }
    const QJsonObject sizes = manifest.value(QLatin1String("files")).toObject();
    for (const QString &name : m_source.requiredFiles) {
        const QFileInfo file(folder.absoluteFilePath(name));
        if (!file.isFile() || file.size() == 0 || recordedSize(sizes.value(name)) != file.size()) {
            return false;
        }
    }
    return true;
}

// Records the lowercased digest and each required file's current size as JSON numbers, which
// recordedSize reads back; QSaveFile replaces the manifest only when the whole write succeeded, so
// a failed write leaves no half-written manifest.
void SpeechModelInstaller::writeManifest(const QString &folder) const {
    QJsonObject sizes;
    for (const QString &name : m_source.requiredFiles) {
        sizes.insert(name, double(QFileInfo(QDir(folder).absoluteFilePath(name)).size()));
    }
    const QJsonObject manifest{
        {QStringLiteral("archiveSha256"), QString::fromLatin1(m_source.sha256.toLower())},
        {QStringLiteral("files"), sizes}};
    QSaveFile file(QDir(folder).absoluteFilePath(manifestName));
    if (!file.open(QIODevice::WriteOnly) || file.write(QJsonDocument(manifest).toJson()) < 0 ||
        !file.commit()) {
        throw SpeechError(
            QStringLiteral("The speech model could not be saved: %1").arg(file.errorString()));
    }
}

void SpeechModelInstaller::checkAddress() const {
    const QUrl &url = m_source.url;
    const bool secure = url.scheme() == QLatin1String("https");
    // Plain HTTP only to this machine, where tests serve their own archives.
    const bool loopback =
        url.scheme() == QLatin1String("http") &&
        (url.host() == QLatin1String("localhost") || QHostAddress(url.host()).isLoopback());
    if (!url.isValid() || url.host().isEmpty() || !(secure || loopback)) {
        throw SpeechError(QStringLiteral("The speech model address must be an HTTPS address."));
    }
}

void SpeechModelInstaller::removeLeftovers() const {
    // Pieces of an install that a crash or a power cut interrupted.
    QDir folder(m_modelsFolder);
    const auto entries =
        folder.entryInfoList({downloadPrefix + QLatin1Char('*'), unpackPrefix + QLatin1Char('*')},
                             QDir::AllEntries | QDir::Hidden | QDir::System);
    for (const QFileInfo &entry : entries) {
        // isDir follows links, so a link to a folder is tested first and only unlinked, never
        // emptied.
        if (entry.isDir() && !entry.isSymLink()) {
            QDir(entry.absoluteFilePath()).removeRecursively();
        } else {
            QFile::remove(entry.absoluteFilePath());
        }
    }
}

// Returns at once when isInstalled() holds, without checking the address or touching the network.
QCoro::Task<QString> SpeechModelInstaller::install(std::stop_token stop) {
    if (isInstalled()) {
        co_return installedFolder();
    }
    checkAddress();
    if (!QDir().mkpath(m_modelsFolder)) {
        throw SpeechError(
            QStringLiteral("The speech model folder %1 could not be created.").arg(m_modelsFolder));
    }
    // Runs before this run's temporary names are made, so it only removes entries left by earlier
    // runs.
    removeLeftovers();

    // QTemporaryFile replaces the X's with a unique suffix; the file is opened only to create it
    // and get its name, then closed so download() can reopen it, and it is deleted when archive
    // goes out of scope.
    QTemporaryFile archive(
        QDir(m_modelsFolder).absoluteFilePath(downloadPrefix + QStringLiteral("XXXXXX")));
    if (!archive.open()) {
        throw SpeechError(
            QStringLiteral("The speech model could not be saved: %1").arg(archive.errorString()));
    }
    archive.close();
    const QString archivePath = archive.fileName();
    QCoro::Task<void> downloaded = download(archivePath, stop);
    co_await std::move(downloaded);
    // Catches a stop that arrived after download() returned, before the long unpack starts.
    throwIfStopped(stop);

    // Made inside the models folder, so the final rename of the staged folder stays on one file
    // system.
    QTemporaryDir unpacked(
        QDir(m_modelsFolder).absoluteFilePath(unpackPrefix + QStringLiteral("XXXXXX")));
    if (!unpacked.isValid()) {
        throw SpeechError(QStringLiteral("The speech model could not be unpacked: %1")
                              .arg(unpacked.errorString()));
    }
    // Unpacking half a gigabyte takes a while: off the main thread.
    auto queue = std::make_unique<SpeechWorkQueue>();
    // The paths and the stop token are captured by value, since the job runs on the queue's thread
    // while this coroutine is suspended.
    auto job = [path = archivePath, destination = unpacked.path(), stop] {
        unpack(path, destination, stop);
    };
    const QFuture<void> unpacking = queue->run(std::move(job));
    co_await unpacking;
    throwIfStopped(stop);

    // Only the top folder named folderName is moved into place; anything else the archive held
    // stays in the temporary folder and is removed with it.
    const QString staged = QDir(unpacked.path()).absoluteFilePath(m_source.folderName);
    // Moved into place by name: a link there would move without what it points to.
    if (QFileInfo(staged).isSymLink()) {
        throw SpeechError(unsafeArchiveMessage());
    }
    for (const QString &name : m_source.requiredFiles) {
        const QFileInfo file(QDir(staged).absoluteFilePath(name));
        // isFile follows links, so isSymLink is tested too: a link standing for a model file would
        // be moved without its target.
        if (!file.isFile() || file.isSymLink() || file.size() == 0) {
            throw SpeechError(QStringLiteral("The speech model archive lacks %1.").arg(name));
        }
    }
    // Written into the staged folder before the rename, so the installed folder never appears
    // without its manifest.
    writeManifest(staged);
    const QString target = installedFolder();
    const QFileInfo existing(target);
    if (existing.isSymLink() || existing.isFile()) {
        QFile::remove(target); // only the link: never what it points to
    } else if (existing.exists()) {
        // A damaged or older install; the checked one replaces it.
        QDir(target).removeRecursively();
    }
    // One rename of the complete folder: readers see all of it or nothing.
    if (!QDir().rename(staged, target)) {
        throw SpeechError(
            QStringLiteral("The speech model could not be moved into %1.").arg(target));
    }
    co_return target;
}

// Streams the reply into targetPath as data arrives, counting and hashing every byte, and aborts
// the transfer as soon as more than the expected size has come or a write fails. After the reply
// finishes, failures are reported in this order: stop, write error, oversize, network error, short
// length, wrong digest.
QCoro::Task<void> SpeechModelInstaller::download(const QString &targetPath, std::stop_token stop) {
    QFile file(targetPath);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        throw SpeechError(
            QStringLiteral("The speech model could not be saved: %1").arg(file.errorString()));
    }
    QNetworkAccessManager network;
    QNetworkRequest request(m_source.url);
    request.setTransferTimeout(transferTimeoutMs);
    // The reply is owned here and deleted when the coroutine ends; the manager, too, lives only
    // for this call.
    std::unique_ptr<QNetworkReply> reply(network.get(request));

    QCryptographicHash hash(QCryptographicHash::Sha256);
    qint64 received = 0;
    bool tooLarge = false;
    QString writeError;
    // Called on each readyRead and once more after the reply finishes. Once tooLarge or writeError
    // is set, later chunks are read and dropped. Example: with an expected size of 100, chunks of
    // 60 and 50 give 110 at the second, which is aborted before being hashed or written.
    auto take = [&] {
        const QByteArray chunk = reply->readAll();
        if (chunk.isEmpty() || tooLarge || !writeError.isEmpty()) {
            return;
        }
        received += chunk.size();
        if (received > m_source.size) {
            tooLarge = true;
            reply->abort();
            return;
        }
        hash.addData(chunk);
        if (file.write(chunk) != chunk.size()) {
            writeError = file.errorString();
            reply->abort();
        }
    };
    // The reply is the connection's context object, so the connection ends when the reply is
    // deleted.
    QObject::connect(reply.get(), &QNetworkReply::readyRead, reply.get(), take);
    // The stop may come from another thread; the reply is aborted on its own.
    std::stop_callback onStop(stop, [r = reply.get()] {
        QMetaObject::invokeMethod(r, &QNetworkReply::abort, Qt::QueuedConnection);
    });
    if (!reply->isFinished()) {
        auto awaitable = qCoro(reply.get());
        QCoro::Task<bool> finished = awaitable.waitForFinished();
        co_await std::move(finished);
    }
    // Drains data that arrived with or after the last readyRead.
    take();
    file.close();

    // Checked first, so a reply aborted by a stop reports cancellation rather than a network
    // failure.
    throwIfStopped(stop);
    if (!writeError.isEmpty()) {
        throw SpeechError(
            QStringLiteral("The speech model could not be saved: %1").arg(writeError));
    }
    if (tooLarge) {
        throw SpeechError(
            QStringLiteral("The speech model download is larger than expected and was discarded."));
    }
    if (reply->error() != QNetworkReply::NoError)
        throw SpeechError(downloadFailure(*reply));
    // A transfer that ended early without any network error still fails here. Example: 400,000,000
    // bytes received of 482,468,385 expected.
    if (received != m_source.size) {
        throw SpeechError(
            QStringLiteral("The speech model download is incomplete (%1 of %2 bytes). "
                           "It will be downloaded again next time.")
                .arg(received)
                .arg(m_source.size));
    }
    // toHex produces lowercase digits, so the expected digest is lowercased to match.
    if (hash.result().toHex() != m_source.sha256.toLower()) {
        throw SpeechError(
            QStringLiteral("The downloaded speech model is damaged (its checksum does "
                           "not match). It will be downloaded again next time."));
    }
}

// Reads a tar archive, under any compression filter libarchive supports, entry by entry into
// destination. Each path is normalized and refused when absolute, climbing or passing under a
// link; hard links become copies of an already unpacked regular file; symbolic links are kept only
// when they descend; folders and regular files are written; any other entry type is refused. A
// refusal throws and leaves what was written for the caller's temporary folder to remove.
void SpeechModelInstaller::unpack(const QString &archivePath, const QString &destination,
                                  std::stop_token stop) {
    std::unique_ptr<archive, ArchiveCloser> reader(archive_read_new());
    archive_read_support_filter_all(reader.get());
    archive_read_support_format_tar(reader.get());
    archive_read_support_format_gnutar(reader.get());
    // The archive file is read in blocks of 65,536 bytes.
    if (archive_read_open_filename(reader.get(), QFile::encodeName(archivePath).constData(),
                                   1 << 16) != ARCHIVE_OK) {
        throw SpeechError(QStringLiteral("The speech model archive could not be opened: %1")
                              .arg(QString::fromLocal8Bit(archive_error_string(reader.get()))));
    }
    const QDir root(destination);
    archive_entry *entry = nullptr;
    int status = ARCHIVE_OK;
    while ((status = archive_read_next_header(reader.get(), &entry)) == ARCHIVE_OK) {
        throwIfStopped(stop);
        // The UTF-8 name is preferred; the raw name is used when libarchive gives none, and a null
        // name becomes empty and is refused.
        const char *rawPath = archive_entry_pathname_utf8(entry);
        if (!rawPath) {
            rawPath = archive_entry_pathname(entry);
        }
        const std::optional<QString> checked =
            safeRelativePath(QString::fromUtf8(rawPath ? rawPath : ""));
        if (checked && checked->isEmpty()) {
            continue; // "./" itself
        }
        if (!checked || passesThroughLink(root, *checked)) {
            throw SpeechError(unsafeArchiveMessage());
        }
        const QString &path = *checked;
        const QString outPath = root.absoluteFilePath(path);
        // An existing link at the entry's own path is refused, so a later entry cannot write
        // through a link an earlier one made; mkpath creates the missing parent folders.
        if (QFileInfo(outPath).isSymLink() || !QDir().mkpath(QFileInfo(outPath).absolutePath())) {
            throw SpeechError(unsafeArchiveMessage());
        }

        // A hard link is copied from its source rather than linked; the source must be a regular
        // file already unpacked under root.
        if (const char *hardlink = archive_entry_hardlink(entry)) {
            const std::optional<QString> linked = safeRelativePath(QString::fromUtf8(hardlink));
            const QFileInfo source(linked ? root.absoluteFilePath(*linked) : QString());
            if (!linked || linked->isEmpty() || passesThroughLink(root, *linked) ||
                !source.isFile() || source.isSymLink() ||
                !QFile::copy(source.absoluteFilePath(), outPath)) {
                throw SpeechError(unsafeArchiveMessage());
            }
            continue;
        }
        switch (archive_entry_filetype(entry)) {
        case AE_IFDIR:
            if (!QDir().mkpath(outPath)) {
                throw SpeechError(
                    QStringLiteral("The speech model could not be unpacked into %1.").arg(outPath));
            }
            break;
        case AE_IFLNK: {
            const QString target = QString::fromUtf8(archive_entry_symlink(entry));
            // The link is made with the target text exactly as checked.
            if (!linkOnlyDescends(target) || !QFile::link(target, outPath)) {
                throw SpeechError(unsafeArchiveMessage());
            }
            break;
        }
        case AE_IFREG: {
            QFile out(outPath);
            if (!out.open(QIODevice::WriteOnly)) {
                throw SpeechError(unsafeArchiveMessage());
            }
            const void *block = nullptr;
            size_t size = 0;
            la_int64_t offset = 0;
            int read = ARCHIVE_OK;
            // Each block carries its own offset, so it is written where it belongs; seeking past
            // the end leaves a gap that reads as zeros, which is how sparse entries are restored.
            while ((read = archive_read_data_block(reader.get(), &block, &size, &offset)) ==
                   ARCHIVE_OK) {
                throwIfStopped(stop);
                if (!out.seek(offset) ||
                    out.write(static_cast<const char *>(block), qint64(size)) != qint64(size)) {
                    throw SpeechError(QStringLiteral("The speech model could not be unpacked: %1")
                                          .arg(out.errorString()));
                }
            }
            // Any status other than ARCHIVE_EOF, a warning included, counts as damage.
            if (read != ARCHIVE_EOF) {
                throw SpeechError(
                    QStringLiteral("The speech model archive is damaged: %1")
                        .arg(QString::fromLocal8Bit(archive_error_string(reader.get()))));
            }
            break;
        }
        default:
            throw SpeechError(unsafeArchiveMessage());
        }
    }
    // The header loop stops at the end of the archive or at any other status; only the end of the
    // archive counts as success.
    if (status != ARCHIVE_EOF) {
        throw SpeechError(QStringLiteral("The speech model archive is damaged: %1")
                              .arg(QString::fromLocal8Bit(archive_error_string(reader.get()))));
    }
}
