/*
 * Plays the engine's page in tests: the code under test's calls are recorded in public fields, and
 * the test's own calls reach the delegate as the engine would. Each document gets a string key,
 * and what it asks passes DocumentGate under that key until respond() or finishLoad() judges it.
 * Page calls answer through PendingCall, at once from responder or later when the test settles the
 * stored Call.
 */
#include "Platform/Web/FakeWebPage.h"

#include <QVBoxLayout>
#include <QWidget>

FakeWebPage::FakeWebPage() {
    // Document "1" is accepted from the start, so what it asks before any load reaches the
    // delegate at once.
    m_gate.judge(m_document, DocumentGate::Verdict::accepted);
}

FakeWebPage::~FakeWebPage() {
    *m_alive = false;
    if (opener)
        std::erase(opener->windowPages, this);
    for (FakeWebPage *window : windowPages)
        window->opener = nullptr;
    // Calls still pending fail, so their awaiting coroutines resume with an error; calls already
    // settled ignore this.
    for (Call &call : calls)
        call.reply.fail(QStringLiteral("The page went away."));
}

void FakeWebPage::addUserScript(const QString &name, const QString &source) {
    scriptNames.append(name);
    scriptSources.append(source);
}

void FakeWebPage::addDocumentStartScript(const QString &name, const QString &) {
    startScriptNames.append(name);
}

std::unique_ptr<WebPage> FakeWebPage::createWindowPage() {
    auto window = std::make_unique<FakeWebPage>();
    window->handlers = handlers;
    window->opener = this;
    windowPages.push_back(window.get());
    return window;
}

void FakeWebPage::finishLoad(const QUrl &url) {
    startDocument(url);
    m_gate.judge(m_document, DocumentGate::Verdict::accepted); // nothing held yet
    if (m_delegate)
        m_delegate->loadFinished(url);
}

void FakeWebPage::startDocument(const QUrl &url) {
    if (m_delegate)
        m_delegate->loadStarted();
    currentUrl = url;
    // The counter starts at 1 to match m_document, so the first new document is "2"; the new key
    // has no verdict until respond() or finishLoad() judges it.
    m_document = QString::number(++m_documentCount);
}

bool FakeWebPage::respond(int httpStatus) {
    const bool accepted = !m_delegate || m_delegate->allowResponse(currentUrl, httpStatus);
    const std::shared_ptr<bool> alive = m_alive;
    m_gate.judge(m_document,
                 accepted ? DocumentGate::Verdict::accepted : DocumentGate::Verdict::refused);
    // What the document asked may have ended the page.
    if (*alive && accepted && m_delegate)
        m_delegate->loadFinished(currentUrl);
    return accepted;
}

bool FakeWebPage::navigate(const WebNavigation &navigation) {
    if (m_delegate && m_delegate->allowNavigation(navigation))
        return true;
    m_gate.pass(m_document, [this, navigation] {
        if (m_delegate)
            m_delegate->navigationRefused(navigation);
    });
    return false;
}

WebPage *FakeWebPage::requestWindow(const WebNavigation &navigation) {
    // Opened at once for an accepted document, later for one whose verdict is open.
    const auto opened = std::make_shared<WebPage *>(nullptr);
    m_gate.pass(m_document, [this, navigation, opened] {
        if (!m_delegate)
            return;
        if (!m_delegate->allowNavigation(navigation))
            m_delegate->navigationRefused(navigation);
        else
            *opened = m_delegate->openWindow(navigation);
    });
    return *opened;
}

void FakeWebPage::alert(const QString &message) {
    m_gate.pass(m_document, [this, message] {
        if (m_delegate)
            m_delegate->alert(message);
    });
}

void FakeWebPage::closeWindow() {
    m_gate.pass(m_document, [this] {
        if (m_delegate)
            m_delegate->closeRequested();
    });
}

void FakeWebPage::addMessageHandler(const QString &name) {
    if (!handlers.contains(name))
        handlers.append(name);
}

void FakeWebPage::removeMessageHandler(const QString &name) {
    handlers.removeAll(name);
}

void FakeWebPage::load(const WebRequest &request) {
    loads.push_back(request);
    currentUrl = request.url;
}

QCoro::Task<QJsonValue> FakeWebPage::call(QString functionBody, QJsonObject arguments) {
    // A deque keeps the reference below valid as later calls are appended.
    calls.push_back({std::move(functionBody), std::move(arguments), PendingCall()});
    Call &made = calls.back();
    if (!responder)
        made.reply.resolve(QJsonValue());
    else if (auto answer = responder(made))
        made.reply.resolve(*answer);
    // The task shares its state with the stored reply, so a later resolve or fail by the test
    // reaches the waiter.
    return made.reply.result();
}

QCoro::Task<QJsonValue> FakeWebPage::evaluate(QString expression) {
    evaluations.append(expression);
    PendingCall reply;
    reply.resolve(evaluator ? evaluator(expression) : QJsonValue(QJsonValue::Undefined));
    return reply.result();
}

bool FakeWebPage::post(const QString &handler, const QJsonValue &body, bool mainFrame,
                       std::optional<QUrl> origin, std::optional<QUrl> frameUrl) {
    if (!handlers.contains(handler) || !m_delegate)
        return false;
    const QUrl from = origin.value_or(currentUrl);
    const WebScriptMessage message{body, mainFrame, from, frameUrl.value_or(from)};
    m_gate.pass(m_document, [this, handler, message] {
        if (m_delegate)
            m_delegate->scriptMessage(handler, message);
    });
    return true;
}

QWidget *FakeWebPage::createView(QWidget *parent) {
    if (!makesView)
        return nullptr;
    auto *view = new QWidget(parent);
    new QVBoxLayout(view);
    m_view = view;
    return view;
}

void FakeWebPage::render() {
    auto *view = static_cast<QWidget *>(m_view.data());
    if (!view)
        return;
    // At most one renderer: the previous one, if still alive, is deleted first (deleting a null
    // pointer does nothing).
    delete m_renderer.data();
    auto *renderer = new QWidget;
    renderer->setObjectName(QStringLiteral("page"));
    renderer->setFocusPolicy(Qt::StrongFocus);
    renderer->setMinimumSize(40, 40);
    view->layout()->addWidget(renderer);
    view->setFocusProxy(renderer);
    renderer->show();
    m_renderer = renderer;
}
