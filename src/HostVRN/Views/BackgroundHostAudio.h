#pragma once

#include <QPointer>
#include <QWidget>
#include <memory>

class HostLineSession;

// Keeps one session's page running out of sight in the main window (1 × 1, no clicks) and
// ties the session's end to this holder: when the holder goes, the session is shut down,
// its page stops and lets go of its message handler and delegate.
class BackgroundHostAudio : public QWidget {
    Q_OBJECT
public:
    explicit BackgroundHostAudio(std::shared_ptr<HostLineSession> session,
                                 QWidget *parent = nullptr);
    ~BackgroundHostAudio() override;

    const std::shared_ptr<HostLineSession> &session() const { return m_session; }

private:
    std::shared_ptr<HostLineSession> m_session;
    QPointer<QWidget> m_pageWidget;
};
