/*
 * Runs the external video application as a child process and splits its standard output into
 * lines. start launches the process, writes the start line, and connects its output to readOutput,
 * which feeds a BoundedLineBuffer and emits each whole line. The end of output and the process
 * exit each emit ended, but only while that process is still the attached one. letGo detaches the
 * process object so the child can finish by itself: its output is drained, and the object deletes
 * itself once the child stops or fails to start.
 */
#include "Services/ExternalVideoApplication.h"

#include "UserFacingError.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QTimer>

// Bytes already handed out by next are removed only here, so next just advances m_read and the
// buffer compacts once per append.
void BoundedLineBuffer::append(QByteArrayView bytes) {
    if (m_read > 0) {
        m_pending.remove(0, m_read);
        m_read = 0;
    }
    m_pending.append(bytes);
    dropOverlongLine();
}

void BoundedLineBuffer::dropOverlongLine() {
    // Skipping starts when the unread bytes hold no newline yet exceed the limit; while skipping,
    // newline-free bytes are cleared as they come, and reading resumes after the next newline.
    // Example: limit 4, unread "abcdefg" is cleared; a later "xy\nz" leaves only "z".
    if (!m_skippingToNewline && m_pending.indexOf('\n', m_read) < 0 && pendingBytes() > m_limit) {
        m_skippingToNewline = true;
    }
    if (!m_skippingToNewline)
        return;
    const qsizetype newline = m_pending.indexOf('\n', m_read);
    if (newline < 0) {
        m_pending.clear();
        m_read = 0;
        return;
    }
    m_read = newline + 1;
    m_skippingToNewline = false;
}

std::optional<QByteArray> BoundedLineBuffer::next() {
    const qsizetype newline = m_pending.indexOf('\n', m_read);
    if (newline < 0) {
        dropOverlongLine();
        return std::nullopt;
    }
    // A line that arrived whole together with its newline but is longer than the limit is skipped,
    // and the search moves on to the next line.
    if (newline - m_read > m_limit) {
        m_read = newline + 1;
        return next();
    }
    QByteArray line = m_pending.mid(m_read, newline - m_read);
    m_read = newline + 1;
    return line;
}

void BoundedLineBuffer::clear() {
    m_pending.clear();
    m_read = 0;
    m_skippingToNewline = false;
}

std::optional<ExternalVideoLaunch>
ExternalVideoApplication::locate(const QString &installPrefix,
                                 const QProcessEnvironment &environment) {
    // The bundled folder counts only with a non-empty prefix; an empty one would resolve the
    // folder relative to the working directory.
    const QDir bundled(QDir(installPrefix).filePath(QStringLiteral("lib/hostvrn/video")));
    if (!installPrefix.isEmpty() && bundled.exists())
        return ExternalVideoLaunch{bundled.filePath(QStringLiteral("hostvrn-video")), std::nullopt};
    const auto executable = QStringLiteral("HOSTVRN_ELECTRON_EXECUTABLE");
    const auto script = QStringLiteral("HOSTVRN_ELECTRON_LIVE_SCRIPT");
    if (environment.contains(executable) && environment.contains(script))
        return ExternalVideoLaunch{environment.value(executable), environment.value(script)};
    return std::nullopt;
}

QString ExternalVideoApplication::installPrefix() {
    return QDir::cleanPath(QCoreApplication::applicationDirPath() + QStringLiteral("/.."));
}

ExternalVideoApplication::ExternalVideoApplication(QObject *parent) : QObject(parent) {}

ExternalVideoApplication::~ExternalVideoApplication() {
    letGo();
}

void ExternalVideoApplication::start(const ExternalVideoLaunch &launch,
                                     const QByteArray &startLine) {
    // Any earlier process is let go first, so at most one is attached.
    letGo();
    auto *process = new QProcess(this);
    process->setProgram(launch.executable);
    process->setArguments(launch.script ? QStringList{*launch.script} : QStringList{});
    // The child's standard error goes straight to this process's, leaving standard output for
    // messages alone.
    process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process->setReadChannel(QProcess::StandardOutput);
    m_process = process;

    connect(process, &QProcess::readyReadStandardOutput, this,
            &ExternalVideoApplication::readOutput);
    // Both notices compare m_process with the process they captured, so a process already let go
    // or replaced stays silent. ended can fire twice, once when output ends and once after the
    // exit.
    connect(process, &QProcess::readChannelFinished, this, [this, process] {
        if (m_process == process)
            emit ended();
    });
    connect(process, &QProcess::finished, this, [this, process] {
        QTimer::singleShot(exitNoticeDelayMilliseconds, this, [this, process] {
            if (m_process == process)
                emit ended();
        });
    });

    // Unbuffered, so writes reach the pipe at once; waitForStarted blocks until the child runs or
    // fails to start.
    process->start(QIODevice::ReadWrite | QIODevice::Unbuffered);
    if (!process->waitForStarted()) {
        const QString reason = process->errorString();
        letGo();
        throw UserFacingError(reason);
    }
    QByteArray line = startLine;
    line.append('\n');
    // A short write counts as a failure, because the start line must reach the child whole.
    if (process->write(line) != line.size()) {
        const QString reason = process->errorString();
        letGo();
        throw UserFacingError(reason);
    }
}

void ExternalVideoApplication::send(QByteArrayView line) {
    if (!m_process)
        return;
    QByteArray bytes = line.toByteArray();
    bytes.append('\n');
    // Qt writes to child pipes without raising SIGPIPE; an application that closed its
    // input only makes the write fail.
    m_process->write(bytes);
}

void ExternalVideoApplication::readOutput() {
    // The process is captured so that a slot letting go during lineReceived ends the loop; letGo
    // has already cleared the remaining lines.
    QProcess *process = m_process;
    if (!process)
        return;
    m_lines.append(process->readAllStandardOutput());
    while (m_process == process) {
        auto line = m_lines.next();
        if (!line)
            break;
        emit lineReceived(*line);
    }
}

void ExternalVideoApplication::letGo() {
    // m_process and the buffer are cleared first, so guarded notices and readOutput see no process
    // from here on.
    QProcess *process = m_process;
    m_process = nullptr;
    m_lines.clear();
    if (!process)
        return;
    // Cutting every connection to this object stops readOutput and the ended notices; a delayed
    // exit timer already running still fires, but finds m_process changed.
    disconnect(process, nullptr, this, nullptr);
    process->closeWriteChannel();
    // Destroying a running QProcess kills its child; the child must end on its own, so the
    // process object outlives us and goes when the child exits. Its output is still read
    // and thrown away so the child never blocks on a full pipe.
    process->setParent(nullptr);
    connect(process, &QProcess::readyReadStandardOutput, process,
            [process] { process->readAllStandardOutput(); });
    // A process that is not running is deleted at once. A running one is deleted when it finishes,
    // and one that fails to start is deleted on that error.
    if (process->state() == QProcess::NotRunning) {
        process->deleteLater();
        return;
    }
    connect(process, &QProcess::finished, process, &QObject::deleteLater);
    connect(process, &QProcess::errorOccurred, process, [process](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart)
            process->deleteLater();
    });
}
