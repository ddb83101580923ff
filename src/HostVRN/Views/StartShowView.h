#pragma once

#include "Services/AuthenticatedShowBrowser.h"
#include "Services/BackendClient.h"
#include "Services/HostShow.h"

#include <QPointer>
#include <QWidget>
#include <functional>
#include <optional>

class QLabel;
class QPushButton;
class ShowBrowserView;

// The main window's content while the host starts a show that is not in session: the
// service's start page, and a start button that submits the page's start form.
class StartShowView : public QWidget {
    Q_OBJECT
public:
    struct Actions {
        std::function<void()> onNavigation;
        std::function<void()> onStarted;
        std::function<void()> onDone;
    };

    // Submits the start form: false when the form's own check fails, true once clicked.
    static const QString startScript;

    StartShowView(HostShow show, BackendClient::Server server, QString token, Actions actions,
                  AuthenticatedShowBrowser::Environment environment, QWidget *parent = nullptr);

    const HostShow &show() const { return m_show; }
    bool submitting() const { return m_submitting; }
    const std::optional<QString> &error() const { return m_error; }
    QPushButton *startButton() const { return m_start; }
    QPushButton *closeButton() const { return m_close; }
    QLabel *titleLabel() const { return m_title; }
    QLabel *errorLabel() const { return m_errorLabel; }
    ShowBrowserView *page() const { return m_page; }

private:
    void submitStartShow();
    void setError(std::optional<QString> error);
    void refresh();
    static QCoro::Task<> runStartScript(QPointer<StartShowView> view, WebPage *page);

    HostShow m_show;
    Actions m_actions;
    std::optional<QString> m_error;
    WebPage *m_browser = nullptr;
    bool m_submitting = false;

    QLabel *m_title = nullptr;
    QPushButton *m_start = nullptr;
    QPushButton *m_close = nullptr;
    QLabel *m_errorLabel = nullptr;
    ShowBrowserView *m_page = nullptr;
};
