#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QObject>
#include <QPointer>
#include <QProcessEnvironment>
#include <QString>
#include <optional>

class QProcess;

// Where the external video application is and how to start it.
struct ExternalVideoLaunch {
    QString executable;
    std::optional<QString> script;

    bool operator==(const ExternalVideoLaunch &) const = default;
};

// Splits a byte stream into newline-ended lines. A line that grows past the limit without a
// newline is thrown away, and so is everything up to the next newline: the reader then
// starts clean on the line after it instead of buffering without bound.
class BoundedLineBuffer {
public:
    explicit BoundedLineBuffer(qsizetype maximumLineBytes) : m_limit(maximumLineBytes) {}

    void append(QByteArrayView bytes);
    // The next whole line without its newline, or none until more bytes arrive.
    std::optional<QByteArray> next();
    void clear();
    qsizetype pendingBytes() const { return m_pending.size() - m_read; }

private:
    void dropOverlongLine();

    qsizetype m_limit;
    QByteArray m_pending;
    qsizetype m_read = 0;
    bool m_skippingToNewline = false;
};

// The external video application as a child process: its first standard-input line carries
// the session (never an argument, never logged), later lines are short commands, and each
// line of its standard output is one JSON message. Main thread only.
class ExternalVideoApplication : public QObject {
    Q_OBJECT
public:
    static constexpr qsizetype maximumLineBytes = 1024 * 1024;
    // The exit notice follows the exit this late, so output still in the pipe is read first.
    static constexpr int exitNoticeDelayMilliseconds = 250;

    // The application installed beside this one (prefix/lib/hostvrn/video/hostvrn-video,
    // started without a script) wins; else both HOSTVRN_ELECTRON_EXECUTABLE and
    // HOSTVRN_ELECTRON_LIVE_SCRIPT name one; else there is none.
    static std::optional<ExternalVideoLaunch> locate(const QString &installPrefix,
                                                     const QProcessEnvironment &environment);
    // The folder above the one holding this executable.
    static QString installPrefix();

    explicit ExternalVideoApplication(QObject *parent = nullptr);
    ~ExternalVideoApplication() override;

    // Launches the application and writes the start line (a newline is appended). Throws
    // UserFacingError with the failure's description; the application is then let go.
    void start(const ExternalVideoLaunch &launch, const QByteArray &startLine);
    bool running() const { return m_process != nullptr; }
    // One command line; a failed write is ignored.
    void send(QByteArrayView line);
    // Closes its standard input and stops listening. The child is never signalled: the
    // process object lives on until the child exits by itself.
    void letGo();

signals:
    // One output line without its newline. A slot may let go; the rest then stays unread.
    void lineReceived(const QByteArray &line);
    // The output ended or the process exited.
    void ended();

private:
    void readOutput();

    QPointer<QProcess> m_process;
    BoundedLineBuffer m_lines{maximumLineBytes};
};
