#pragma once

#include "Services/AuthenticatedShowBrowser.h"

#include <QWidget>
#include <functional>

class QLabel;

// The screener's connection window: the screener page, covered by "Connecting…" until the
// browser reveals it. Closing it by hand is reported; the browser's own close is not.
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

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    QWidget *m_view = nullptr;
    QWidget *m_loading = nullptr;
    std::function<void()> m_closedByUser;
};
