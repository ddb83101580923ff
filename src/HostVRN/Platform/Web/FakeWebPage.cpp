#include "Platform/Web/FakeWebPage.h"

#include <QVBoxLayout>
#include <QWidget>

FakeWebPage::~FakeWebPage() {
    if (opener)
        std::erase(opener->windowPages, this);
    for (FakeWebPage *window : windowPages)
        window->opener = nullptr;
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
    if (m_delegate)
        m_delegate->loadStarted();
    currentUrl = url;
    if (m_delegate)
        m_delegate->loadFinished(url);
}

WebPage *FakeWebPage::requestWindow(const WebNavigation &navigation) {
    if (!m_delegate || !m_delegate->allowNavigation(navigation))
        return nullptr;
    return m_delegate->openWindow(navigation);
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
    calls.push_back({std::move(functionBody), std::move(arguments), PendingCall()});
    Call &made = calls.back();
    if (!responder)
        made.reply.resolve(QJsonValue());
    else if (auto answer = responder(made))
        made.reply.resolve(*answer);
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
    m_delegate->scriptMessage(handler, {body, mainFrame, from, frameUrl.value_or(from)});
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
