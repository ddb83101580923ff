#include "BackgroundHostAudio.h"

#include "Services/HostLineSession.h"

#include <QVBoxLayout>

namespace {

// Runs after the holder is gone; the session lives until its tear-down has finished.
QCoro::Task<> tearDown(std::shared_ptr<HostLineSession> session) {
    co_await session->shutdown();
    WebPage &page = session->page();
    page.stop();
    page.removeMessageHandler(HostLineSession::messageHandlerName);
    page.setDelegate(nullptr);
}

} // namespace

BackgroundHostAudio::BackgroundHostAudio(std::shared_ptr<HostLineSession> session, QWidget *parent)
    : QWidget(parent), m_session(std::move(session)) {
    setFixedSize(1, 1);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    // The page the session already loads moves in here; nothing new is made.
    m_pageWidget = m_session->page().createView(this);
    if (m_pageWidget)
        column->addWidget(m_pageWidget);
}

BackgroundHostAudio::~BackgroundHostAudio() {
    // The page's widget goes now; the page itself stays with its session.
    delete m_pageWidget;
    QCoro::Task<> tearing = tearDown(std::move(m_session));
    Q_UNUSED(tearing);
}
