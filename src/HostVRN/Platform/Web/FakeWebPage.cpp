#include "Platform/Web/FakeWebPage.h"

FakeWebPage::~FakeWebPage() {
    for (Call &call : calls)
        call.reply.fail(QStringLiteral("The page went away."));
}

void FakeWebPage::addUserScript(const QString &name, const QString &source) {
    scriptNames.append(name);
    scriptSources.append(source);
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
                       std::optional<QUrl> origin) {
    if (!handlers.contains(handler) || !m_delegate)
        return false;
    m_delegate->scriptMessage(handler, {body, mainFrame, origin.value_or(currentUrl)});
    return true;
}
