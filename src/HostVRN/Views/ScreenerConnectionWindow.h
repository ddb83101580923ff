#pragma once

#include "Services/AuthenticatedShowBrowser.h"

#include <QPointer>
#include <QWidget>
#include <functional>
#include <qcoro/qcorotask.h>

class QLabel;
class QMessageBox;
class QTimer;

// The screener's connection window: the screener page, covered by "Connecting…" until the
// browser reveals it. Closing it by hand is reported; the browser's own close is not. While
// a caller is on the screener's line, closing by hand asks first; Ctrl+Q quits as the main
// window's Quit does.
class ScreenerConnectionWindow final : public QWidget, public ScreenerWindow {
    Q_OBJECT
public:
    ScreenerConnectionWindow(WebPage &page, const QString &title,
                             std::function<void()> closedByUser);
    ~ScreenerConnectionWindow() override;

    void reveal() override;
    void bringToFront() override;
    void showAlert(const QString &message, std::function<void()> dismissed) override;
    void releaseContent() override;
    void close() override;

    bool revealed() const { return m_loading == nullptr; }
    // The page's call is open: a caller is on the screener's line (as the page last said).
    bool callerOnLine() const override { return m_callerOnLine; }

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    static QCoro::Task<> askCallStatus(QPointer<ScreenerConnectionWindow> window, WebPage *page);

    WebPage *m_page = nullptr; // null once the content has gone
    QWidget *m_view = nullptr;
    QWidget *m_loading = nullptr;
    std::function<void()> m_closedByUser;
    QTimer *m_callWatch = nullptr;
    bool m_asking = false; // one call status question to the page at a time
    bool m_callerOnLine = false;
    bool m_endConfirmed = false; // the host chose to drop the caller
    QPointer<QMessageBox> m_question;
};
