/*
 * Shows the service's start page for one show under a header holding the title, a start button and
 * Close, and drives the page's start form from that button. When the browser view reports ready
 * through onReady, the page is stored and the button comes alive. A press marks the view as
 * submitting, runs startScript on the page in a coroutine, and either gives the button back or
 * leaves "Starting…" showing once the form went through. Script failures and the browser's own
 * error signal both reach the error label through setError.
 */
#include "StartShowView.h"

#include "ShowBrowserView.h"
#include "ViewStyle.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

// Picks the form's first submit input whose value is not 'Cancel', so a cancel button is never
// clicked. A missing form or button throws instead of returning a value, and a failing
// reportValidity returns false without submitting.
const QString StartShowView::startScript = QStringLiteral(R"js(
const form = document.forms.namedItem('startshow');
const submit = form
    ? Array.from(form.getElementsByTagName('input'))
          .find((input) => input.type === 'submit' && input.value !== 'Cancel')
    : undefined;
if (!submit)
    throw new Error('The start form is not ready.');
if (!form.reportValidity())
    return false;
submit.click();
return true;
)js");

StartShowView::StartShowView(HostShow show, BackendClient::Server server, QString token,
                             Actions actions, AuthenticatedShowBrowser::Environment environment,
                             QWidget *parent)
    : QWidget(parent), m_show(std::move(show)), m_actions(std::move(actions)) {
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto *header = new QHBoxLayout;
    header->setContentsMargins(16, 12, 16, 12);
    header->setSpacing(10);
    m_title = ViewStyle::label(m_show.title, ViewStyle::Text::largeTitle, this);
    m_title->setToolTip(ViewStyle::plainToolTip(m_show.title));
    // The Ignored horizontal policy lets a long title shrink instead of widening the header; the
    // tooltip keeps the full title readable.
    m_title->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    m_title->setMinimumWidth(80);
    header->addWidget(m_title, 1);
    m_start = new QPushButton(this);
    ViewStyle::makeProminentGreen(m_start);
    connect(m_start, &QPushButton::clicked, this, &StartShowView::submitStartShow);
    header->addWidget(m_start);
    m_close = new QPushButton(QStringLiteral("Close"), this);
    m_close->setShortcut(QKeySequence(Qt::Key_Escape));
    connect(m_close, &QPushButton::clicked, this, [this] {
        if (m_actions.onDone)
            m_actions.onDone();
    });
    header->addWidget(m_close);
    column->addLayout(header);
    column->addWidget(ViewStyle::divider(this));

    m_errorLabel = ViewStyle::errorLabel(this);
    m_errorLabel->setContentsMargins(16, 12, 16, 12);
    column->addWidget(m_errorLabel);

    // The browser callbacks can run after this view is destroyed, so they hold a QPointer and do
    // nothing once it is null.
    QPointer<StartShowView> self(this);
    AuthenticatedShowBrowser::Callbacks callbacks;
    callbacks.onNavigation = [self] {
        if (self && self->m_actions.onNavigation)
            self->m_actions.onNavigation();
    };
    callbacks.onStartCompleted = [self] {
        if (self && self->m_actions.onStarted)
            self->m_actions.onStarted();
    };
    // A ready page also ends any pending submit, so a start page that loads again gives the button
    // back.
    callbacks.onReady = [self](WebPage &page) {
        if (!self)
            return;
        self->m_browser = &page;
        self->m_submitting = false;
        self->refresh();
    };
    m_page = new ShowBrowserView({.destination = AuthenticatedShowBrowser::Destination::start,
                                  .showID = m_show.id,
                                  .baseAddress = BackendClient::rawValue(server),
                                  .token = std::move(token),
                                  .showTitle = QString()},
                                 std::move(callbacks), std::move(environment), this);
    connect(&m_page->browser(), &AuthenticatedShowBrowser::errorChanged, this,
            [this] { setError(m_page->browser().error()); });
    column->addWidget(m_page, 1);
    refresh();
}

void StartShowView::setError(std::optional<QString> error) {
    m_error = std::move(error);
    // Any failure gives the start button back.
    if (m_error)
        m_submitting = false;
    refresh();
}

void StartShowView::refresh() {
    const QString kind = m_show.isMeeting() ? QStringLiteral("Meeting") : QStringLiteral("Show");
    m_start->setText(m_submitting ? QStringLiteral("Starting…") : QStringLiteral("Start ") + kind);
    // The button works only once a page is ready and no submit is running, which also stops a
    // second click from running the script twice.
    m_start->setEnabled(m_browser && !m_submitting);
    m_errorLabel->setVisible(m_error.has_value());
    m_errorLabel->setText(m_error.value_or(QString()));
}

void StartShowView::submitStartShow() {
    if (!m_browser || m_submitting)
        return;
    m_submitting = true;
    m_error.reset();
    refresh();
    QCoro::Task<> running = runStartScript(this, m_browser);
    Q_UNUSED(running);
}

// Static and given a QPointer because the view can be destroyed while the page call is awaited;
// every use after the await checks it first.
QCoro::Task<> StartShowView::runStartScript(QPointer<StartShowView> view, WebPage *page) {
    std::optional<QString> failure;
    QJsonValue result;
    try {
        result = co_await page->call(startScript, {});
    } catch (const WebPageError &error) {
        failure = error.message();
    }
    if (!view)
        co_return;
    if (failure) {
        view->setError(failure);
        co_return;
    }
    // True: the page goes on to the session; "Starting…" stays until it reports back.
    if (!(result.isBool() && result.toBool())) {
        view->m_submitting = false;
        view->refresh();
    }
}
