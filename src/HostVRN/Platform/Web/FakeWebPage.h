#pragma once

#include "Platform/Web/DocumentGate.h"
#include "Platform/Web/PendingCall.h"
#include "Platform/Web/WebPage.h"

#include <QPointer>
#include <QStringList>
#include <deque>
#include <functional>

// An in-memory page for tests: records what is asked of it, answers page calls as the test
// scripts them, and lets the test play the engine's part towards the delegate. What the
// document shown asks passes the same gate as in the engine's page: it starts with an
// accepted document, and startDocument() and respond() play one whose verdict is open.
class FakeWebPage final : public WebPage {
public:
    struct Call {
        QString body;
        QJsonObject arguments;
        PendingCall reply;
    };
    // Answers a call when it is made; none leaves it pending for the test.
    using Responder = std::function<std::optional<QJsonValue>(const Call &)>;

    FakeWebPage();
    ~FakeWebPage() override;

    void setDelegate(WebPageDelegate *delegate) override { m_delegate = delegate; }
    void addUserScript(const QString &name, const QString &source) override;
    void addDocumentStartScript(const QString &name, const QString &source) override;
    void addMessageHandler(const QString &name) override;
    void removeMessageHandler(const QString &name) override;
    void load(const WebRequest &request) override;
    void stop() override { ++stops; }
    QUrl url() const override { return currentUrl; }
    QCoro::Task<QJsonValue> call(QString functionBody, QJsonObject arguments) override;
    QCoro::Task<QJsonValue> evaluate(QString expression) override;
    // None unless makesView is set.
    QWidget *createView(QWidget *parent) override;
    void setBackgroundColor(const QColor &color) override { backgroundColor = color; }
    std::unique_ptr<WebPage> createWindowPage() override;

    WebPageDelegate *delegate() const { return m_delegate; }
    // Plays the engine making the widget the page renders in, as it does once a page loads
    // (and again later): a child of the view, made outside it and moved in, that the view
    // hands its focus to. A page with one control: Tab leaves it.
    void render();
    // Posts a message from the document shown; false when no such handler is registered.
    // The frame's address is the page's for the main frame, else the origin's.
    bool post(const QString &handler, const QJsonValue &body, bool mainFrame = true,
              std::optional<QUrl> origin = std::nullopt,
              std::optional<QUrl> frameUrl = std::nullopt);
    // Plays a main-frame load that starts and finishes at `url`: a new document, accepted.
    void finishLoad(const QUrl &url);
    // Plays a main-frame navigation to `url` whose document is there before its status is
    // known: what it asks waits for respond().
    void startDocument(const QUrl &url);
    // Plays the status of the document shown, judged by the delegate's allowResponse; an
    // accepted one has finished loading. What the delegate answered.
    bool respond(int httpStatus);
    // Plays the document shown asking for a navigation: what allowNavigation answered (a
    // refused one is told through the gate).
    bool navigate(const WebNavigation &navigation);
    // Plays the document shown asking for a new window; the page it opened in, if any yet.
    WebPage *requestWindow(const WebNavigation &navigation);
    // Plays the document shown alerting, and closing its window.
    void alert(const QString &message);
    void closeWindow();

    QStringList scriptNames; // document-end scripts, main frame
    QStringList scriptSources;
    QStringList startScriptNames; // document-start scripts, every frame
    QColor backgroundColor;
    std::vector<FakeWebPage *> windowPages; // pages made by createWindowPage, if still alive
    FakeWebPage *opener = nullptr;
    QStringList handlers;
    std::vector<WebRequest> loads;
    QUrl currentUrl;
    int stops = 0;
    std::deque<Call> calls; // every call made, in order
    QStringList evaluations;
    // Calls: resolved with null unless the responder says otherwise.
    Responder responder;
    // Evaluations: what they yield (undefined: failed).
    std::function<QJsonValue(const QString &)> evaluator;
    bool destroyed = false;
    bool makesView = false;

private:
    WebPageDelegate *m_delegate = nullptr;
    DocumentGate m_gate;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    int m_documentCount = 1;
    QString m_document = QStringLiteral("1"); // the document shown
    // The view and the widget the page renders in (widgets; kept as objects so that
    // users of the fake without widgets need none).
    QPointer<QObject> m_view;
    QPointer<QObject> m_renderer;
};
