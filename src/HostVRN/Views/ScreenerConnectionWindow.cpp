#include "Views/ScreenerConnectionWindow.h"

#include "Views/WindowBehaviour.h"

#include <QCloseEvent>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QStackedLayout>
#include <QVBoxLayout>

ScreenerConnectionWindow::ScreenerConnectionWindow(WebPage &page, const QString &title,
                                                   std::function<void()> closedByUser)
    : m_closedByUser(std::move(closedByUser)) {
    setWindowTitle(title);
    setAttribute(Qt::WA_DeleteOnClose, false);
    resize(900, 700);
    auto *stack = new QStackedLayout(this);
    // Both stay shown, so the page keeps running behind the cover.
    stack->setStackingMode(QStackedLayout::StackAll);
    m_view = page.createView(this);
    m_loading = new QWidget(this);
    m_loading->setAutoFillBackground(true);
    auto *column = new QVBoxLayout(m_loading);
    column->addStretch();
    auto *spinner = new QProgressBar(m_loading);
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
    show();
    bringToFront();
}

ScreenerConnectionWindow::~ScreenerConnectionWindow() = default;

void ScreenerConnectionWindow::reveal() {
    if (!m_loading)
        return;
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
    delete m_view;
    m_view = nullptr;
}

void ScreenerConnectionWindow::close() {
    m_closedByUser = nullptr;
    QWidget::close();
}

void ScreenerConnectionWindow::closeEvent(QCloseEvent *event) {
    event->accept();
    if (auto closed = std::exchange(m_closedByUser, nullptr))
        closed();
}
