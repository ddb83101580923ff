#include "Platform/Settings/SettingsBackend.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QSaveFile>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcSettings, "com.varnow.host.settings")

JsonFileSettingsBackend::JsonFileSettingsBackend(QString path) : m_path(std::move(path)) {}

namespace {

// Far beyond any real store; a larger file is not read into memory.
constexpr qint64 maximumFileBytes = 16 * 1024 * 1024;

// The whole file, or none unless it is a regular file within the size limit. Opened
// without blocking, so a FIFO or a device in its place cannot hang the start.
std::optional<QByteArray> readRegularFile(const QString &path) {
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) ||
        status.st_size > maximumFileBytes) {
        ::close(fd);
        return std::nullopt;
    }
    QFile file;
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return std::nullopt;
    }
    // One byte more than allowed tells a file that grew since fstat.
    QByteArray bytes = file.read(maximumFileBytes + 1);
    if (file.error() != QFileDevice::NoError || bytes.size() > maximumFileBytes)
        return std::nullopt;
    return bytes;
}

} // namespace

QJsonObject JsonFileSettingsBackend::load() {
    if (!QFile::exists(m_path))
        return {};
    QJsonParseError parseError{};
    QJsonDocument document;
    const std::optional<QByteArray> bytes = readRegularFile(m_path);
    if (bytes)
        document = QJsonDocument::fromJson(*bytes, &parseError);
    if (bytes && parseError.error == QJsonParseError::NoError && document.isObject())
        return document.object();

    // Keep the bad file for the user and start empty.
    const QString stamp =
        QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-HHmmss-zzz"));
    const QString aside = m_path + QStringLiteral(".corrupt-") + stamp;
    if (QFile::rename(m_path, aside)) {
        m_setAsidePath = aside;
        qCWarning(lcSettings) << "Settings file could not be read; kept as" << aside;
    } else {
        m_writable = false;
        qCWarning(lcSettings) << "Settings file could not be read nor set aside;"
                              << "settings will not be saved this run:" << m_path;
    }
    return {};
}

bool JsonFileSettingsBackend::save(const QJsonObject &values) {
    if (!m_writable)
        return false;
    QDir().mkpath(QFileInfo(m_path).absolutePath());
    QSaveFile file(m_path);
    if (!file.open(QIODevice::WriteOnly)) {
        qCWarning(lcSettings) << "Settings file could not be written:" << file.errorString();
        return false;
    }
    file.write(QJsonDocument(values).toJson(QJsonDocument::Indented));
    if (!file.commit()) {
        qCWarning(lcSettings) << "Settings file could not be written:" << file.errorString();
        return false;
    }
    return true;
}
