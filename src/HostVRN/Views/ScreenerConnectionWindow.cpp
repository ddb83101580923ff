/*
 * Shows a web page's view with a "Connecting…" cover stacked over it until reveal() deletes the
 * cover, and polls the page every 500 ms for its call status so that a close by hand can ask the
 * host first while a caller is on the line. The timer starts the status coroutine only when no
 * question is pending, and the coroutine stores whether the page answered "open". releaseContent()
 * drops the page and view and stops the polling. close() clears the user callback first, so a
 * close made by code is neither reported nor held back; closeEvent() either holds a hand close
 * behind a question or accepts it and runs the callback once.
 */
#include "Views/ScreenerConnectionWindow.h"

#include "Views/LiveSessionQuestion.h"
#include "Views/WindowBehaviour.h"

#include <QCloseEvent>
#include <QJsonValue>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QStackedLayout>
#include <QTimer>
#include <QVBoxLayout>

namespace {

// The page's own call object says whether a caller is on the line.
const QString callStatus = QStringLiteral(
    "(() => { try { return String(window.call?.status?.() ?? ''); } catch (e) { return ''; } })()");

} // namespace

ScreenerConnectionWindow::ScreenerConnectionWindow(WebPage &page, const QString &title,
                                                   std::function<void()> closedByUser)
    : m_page(&page), m_closedByUser(std::move(closedByUser)) {
    setWindowTitle(title);
    // Closing only hides the window; it is not deleted, so whoever holds it can still call it
    // afterwards.
    setAttribute(Qt::WA_DeleteOnClose, false);
    resize(900, 700);
    auto *stack = new QStackedLayout(this);
    // Both stay shown, so the page keeps running behind the cover.
    stack->setStackingMode(QStackedLayout::StackAll);
    // The page may hand back no view; only a non-null view is added to the stack.
    m_view = page.createView(this);
    m_loading = new QWidget(this);
    m_loading->setAutoFillBackground(true);
    auto *column = new QVBoxLayout(m_loading);
    column->addStretch();
    auto *spinner = new QProgressBar(m_loading);
    // A range of 0 to 0 turns the bar into a busy indicator with no progress value.
    spinner->setRange(0, 0);
    spinner->setTextVisible(false);
    spinner->setFixedWidth(160);
    auto *text = new QLabel(tr("Connecting…"), m_loading);
    text->setTextFormat(Qt::PlainText);
    column->addWidget(spinner, 0, Qt::AlignHCenter);
    column->addSpacing(12);
    column->addWidget(text, 0, Qt::AlignHCenter);
    column->addStretch();
    if (m_view)
        stack->addWidget(m_view);
    stack->addWidget(m_loading);
    stack->setCurrentWidget(m_loading);
    WindowBehaviour::place(this);
    WindowBehaviour::addCloseKeys(this, false);
    WindowBehaviour::passQuitKey(this); // Ctrl+Q quits from here too, asking while live
    m_callWatch = new QTimer(this);
    m_callWatch->setInterval(500);
    connect(m_callWatch, &QTimer::timeout, this, [this] {
        // Skipping while a question is pending keeps at most one evaluate outstanding; once
        // releaseContent() clears the page, polling asks nothing.
        if (!m_page || m_asking)
            return;
        // The task is not awaited; the coroutine guards itself with the window pointer and the
        // page it was given.
        QCoro::Task<> asking = askCallStatus(this, m_page);
        Q_UNUSED(asking);
    });
    m_callWatch->start();
    show();
    bringToFront();
}

QCoro::Task<> ScreenerConnectionWindow::askCallStatus(QPointer<ScreenerConnectionWindow> window,
                                                      WebPage *page) {
    window->m_asking = true;
    const QJsonValue status = co_await page->evaluate(callStatus);
    // The answer of a page that has gone meanwhile says nothing.
    if (!window || window->m_page != page)
        co_return;
    window->m_asking = false;
    // Only the exact string "open" counts; the script's empty answer on error, or any non-string
    // answer, reads as no caller.
    window->m_callerOnLine = status.toString() == QLatin1String("open");
}

ScreenerConnectionWindow::~ScreenerConnectionWindow() = default;

void ScreenerConnectionWindow::reveal() {
    if (!m_loading)
        return;
    // With the cover gone the view is alone in the stack and revealed() turns true; a second call
    // returns early.
    delete m_loading;
    m_loading = nullptr;
}

void ScreenerConnectionWindow::bringToFront() {
    if (isMinimized())
        showNormal();
    raise();
    activateWindow();
}

void ScreenerConnectionWindow::showAlert(const QString &message, std::function<void()> dismissed) {
    // The box belongs to the window, blocks only this window and deletes itself when closed; the
    // dismissed callback runs whichever way it finishes.
    auto *box = new QMessageBox(QMessageBox::NoIcon, windowTitle(), message, QMessageBox::Ok, this);
    box->setTextFormat(Qt::PlainText);
    box->setWindowModality(Qt::WindowModal);
    box->setAttribute(Qt::WA_DeleteOnClose);
    connect(box, &QMessageBox::finished, this, [dismissed = std::move(dismissed)] {
        if (dismissed)
            dismissed();
    });
    box->open();
}

void ScreenerConnectionWindow::releaseContent() {
    m_page = nullptr;
    m_callerOnLine = false;
    m_callWatch->stop();
    // Only the view is deleted here; the page is not owned by this window, only forgotten.
    delete m_view;
    m_view = nullptr;
}

void ScreenerConnectionWindow::close() {
    // With the callback cleared, closeEvent() neither asks nor reports this close.
    m_closedByUser = nullptr;
    QWidget::close();
}

void ScreenerConnectionWindow::closeEvent(QCloseEvent *event) {
    // Closing by hand drops the caller on the line: the host is asked first, as closing the
    // live video window asks, and the window stays meanwhile. Once the application ends
    // nothing asks again.
    if (m_closedByUser && m_callerOnLine && !m_endConfirmed &&
        !LiveSessionQuestion::applicationEnding()) {
        // Ignoring keeps the window open; a second close attempt while the question is showing
        // opens no second question.
        event->ignore();
        if (!m_question)
            m_question = LiveSessionQuestion::open(
                this, QStringLiteral("End the live session and close this window?"),
                QStringLiteral("Close Window"),
                [this] {
                    // The flag is set before closing so the closeEvent() this triggers passes the
                    // check, accepts and reports the close.
                    m_endConfirmed = true;
                    QWidget::close();
                },
                LiveSessionQuestion::screenerCallerDropped);
        return;
    }
    event->accept();
    // The callback is emptied before it runs, so a further closeEvent(), even one it triggers,
    // reports nothing again.
    if (auto closed = std::exchange(m_closedByUser, nullptr))
        closed();
}
