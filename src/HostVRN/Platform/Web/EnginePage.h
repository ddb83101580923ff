#pragma once

#include "Platform/Web/DocumentGate.h"
#include "Platform/Web/PageRequestChecks.h"
#include "Platform/Web/PendingCall.h"
#include "Platform/Web/RefusedWritesUndo.h"
#include "Platform/Web/ResponsePolicy.h"
#include "Platform/Web/WebChannelBridge.h"
#include "Platform/Web/WebPage.h"

#include <QDateTime>
#include <QHash>
#include <QJsonObject>
#include <QNetworkReply>
#include <QPointer>
#include <QStringList>
#include <QTimer>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <memory>

class BoundedBody;
class QWebEngineLoadingInfo;

// The engine's page behind a WebPage: what it loads, which document it shows and the
// verdict on each, and what the page's documents ask of the application. Main thread only.
class EnginePage final : public QWebEnginePage, public WebPage {
public:
    explicit EnginePage(std::shared_ptr<QWebEngineProfile> profile, QStringList handlers = {});
    ~EnginePage() override;

    void setDelegate(WebPageDelegate *delegate) override { m_delegate = delegate; }
    void addUserScript(const QString &name, const QString &source) override;
    void addDocumentStartScript(const QString &name, const QString &source) override;
    void addMessageHandler(const QString &name) override;
    void removeMessageHandler(const QString &name) override;
    void load(const WebRequest &request) override;
    void stop() override {
        if (fetching()) {
            endFetch();
            fetchFailed();
        }
        m_ownStop = true;
        triggerAction(QWebEnginePage::Stop);
    }
    QUrl url() const override { return QWebEnginePage::url(); }
    QCoro::Task<QJsonValue> call(QString functionBody, QJsonObject arguments) override;
    QCoro::Task<QJsonValue> evaluate(QString expression) override;
    QWidget *createView(QWidget *parent) override;
    void setBackgroundColor(const QColor &color) override {
        QWebEnginePage::setBackgroundColor(color);
    }
    std::unique_ptr<WebPage> createWindowPage() override;
    // Engine pages alive now.
    static int livePages() { return s_livePages; }

    void deliver(const QString &name, const QString &json, bool subframe, const QString &origin,
                 const QString &path, const QString &document);
    void settle(const QString &token, bool ok, const QString &json, const QString &document);
    void goWhereNoRequestGoes(const QString &document, const QUrl &url, bool replace);
    void documentCreated(const QString &document, const QUrl &address);
    void documentReady(const QString &document, bool stopped);
    void findContentDocument();
    bool contentCommitted();

protected:
    bool acceptNavigationRequest(const QUrl &url, NavigationType, bool isMainFrame) override;
    QWebEnginePage *createWindow(WebWindowType) override { return nullptr; }
    void javaScriptAlert(const QUrl &, const QString &message) override;
    bool javaScriptConfirm(const QUrl &, const QString &message) override;
    QStringList chooseFiles(FileSelectionMode mode, const QStringList &oldFiles,
                            const QStringList &acceptedMimeTypes) override;
    bool javaScriptPrompt(const QUrl &, const QString &, const QString &, QString *) override {
        return false;
    }
    void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, const QString &, int,
                                  const QString &) override {}

private:
    static constexpr int abortedCode = -3;          // our refusals, a 204, a stop
    static constexpr int blockedByClientCode = -20; // the request check
    // The engine takes a body the application fetched as a data address of at most 2 MiB,
    // escaped: no larger body can be shown.
    static constexpr qint64 maxPageBytes = 2 * 1024 * 1024 - 1024;
    static inline int s_livePages = 0;

    using Verdict = DocumentGate::Verdict;
    // A top-frame document the page has shown, named by its application side; its verdict
    // is the gate's.
    struct Document {
        bool ready = false;     // parsed: DOMContentLoaded, or its load ended
        bool reported = false;  // its application side said it is ready
        bool finished = false;  // the owner was told its load finished
        QByteArray permissions; // the Permissions-Policy of a body the application fetched
    };
    struct Sent {
        PendingCall reply;
        QString document; // the only document whose answer counts
    };
    struct Waiting {
        QString token;
        QString script;
        PendingCall reply;
    };
    struct Capture {
        QUrl origin;
        Feature feature;
    };

    struct Fetch {
        QUrl url;
        QByteArray method;
        QList<QPair<QByteArray, QByteArray>> headers;
        QByteArray body;
        bool keepsMethod = false;
        int redirects = 0;
        bool reload = false; // of the entry shown: the body is shown in that entry if it can be
    };
    // The application's own request of a page's address, once the owner let it go: every
    // top-level document of the service is made of a response judged here first.
    void fetchPage(const WebRequest &request, bool reload = false);
    // A main-frame navigation the document shown asked for, refused in the engine and made
    // by the application instead, if that document is accepted.
    void loadForDocument(const QUrl &url, bool reload = false);
    void loadForPage(const WebRequest &request, bool reload = false);
    // A form the document submits: made once the page's side has told what it sends.
    void awaitForm(const QUrl &url);
    void formReported(const QString &document, const QString &json);
    void submitAwaitedForm();
    // Sent once the cookie store has taken what was handed to it (a response's cookies, a
    // restore), so that the request carries what it keeps.
    void fetch(Fetch request);
    void send(const Fetch &request);
    void fetched(QNetworkReply *reply, BoundedBody &body, Fetch request);
    // Runs next once the cookie store has taken what was handed to it, unless the fetch has
    // ended by then.
    void afterCookiesStored(std::function<void()> next);
    // Runs next now, or once our blank page has loaded, unless the fetch has ended by then.
    void afterBlankShown(std::function<void()> next);
    bool stillShown(quint64 navigations) const;
    void endFetch();
    bool fetching() const { return m_fetch || m_awaitingStore; }
    // A body the application fetched and handed to the engine, by its own address.
    struct Content {
        QUrl url;
        QByteArray permissions;
        QByteArray bodyHash;
    };
    void showContent(QByteArray body, const QByteArray &contentType, const QUrl &url,
                     const ResponsePolicy &policy, bool reload = false);
    void expectContent(const Content &content);
    const Content *handedOver(const QUrl &dataUrl) const;
    bool showsAddress(const QUrl &url) const;
    void fetchFailed();
    // fetchFailed, and the owner told the load failed.
    void fetchFailed(int code, const QString &message);
    // What waited on the document shown, or was asked of it, fails: it is gone.
    void documentGone();
    void installShim();
    void navigationUnderWay();
    void refusedDocumentGone(const QUrl &url);
    void loadingChangedTo(const QWebEngineLoadingInfo &info);
    void mainNavigationStarted();
    void loadEnded(const QWebEngineLoadingInfo &info);
    void reportFailure(const QWebEngineLoadingInfo &info);
    bool httpStatus(const QUrl &url, int status);
    Verdict entryVerdict(const QString &id, quint64 navigations);
    void blank();
    Document &document(const QString &id);
    void judge(const QString &id, Verdict verdict, quint64 navigations);
    void giveVerdict(const QString &id, Verdict verdict);
    // What the document shown asks of the owner, through the gate: the engine does not say
    // which document asks, so the page is asked which one it shows.
    void fromDocumentShown(DocumentGate::Effect effect, qsizetype size = 0);
    void askingDocument(std::function<void(const QString &)> found);
    // A navigation refused that a document asked for, told through the gate.
    void refusedForDocument(const WebNavigation &navigation);
    void openWindowFor(const WebNavigation &navigation);
    // The navigations the documents told lately, newest last, and the form submission the
    // engine was refused, waiting for the navigation it is.
    struct FormReport {
        QString document;
        int number = 0;
        QJsonObject report;
    };
    QList<FormReport> m_formReports;
    struct AwaitedForm {
        QUrl url;
        QString document; // the document shown when the engine asked
        int number = -1;  // its navigation then (-1: not known yet)
    };
    std::optional<AwaitedForm> m_awaitedForm;
    QTimer m_formWait;
    // The history entry shown, as far as telling whether a document was committed since.
    struct EntryMark {
        int count = 0;
        int index = -1;
        QUrl url;
        QDateTime visited;
        quint64 clears = 0; // how often the page had cleared its history by then
        // The same history entry is current. A clear in between leaves the current entry
        // alone (and only it): that is no new entry.
        bool sameEntry(const EntryMark &before) const {
            if (clears != before.clears)
                return count == 1 && url == before.url && visited == before.visited;
            return count == before.count && index == before.index && url == before.url &&
                   visited == before.visited;
        }
    };
    EntryMark entryMark() const;
    void settleCurrent();
    void failPending(const QString &message, const QString &keptDocument = {});
    void failWaiting(const QString &message);
    void runWaiting();
    void runCall(const QString &token, const QString &script);
    void decideCapture(const QUrl &origin, Feature feature);
    void denyCaptures();
    bool currentAccepted() const;
    bool currentJudgedAccepted() const;
    static QJsonValue parseJson(const QString &text);
    static QString jsonText(const QJsonValue &value);

    WebPageDelegate *m_delegate = nullptr;
    // Shared with the pages of the windows this page opens; the profile goes last.
    std::shared_ptr<QWebEngineProfile> m_profile;
    MethodCheck *m_methodCheck;
    WebChannelBridge m_bridge;
    QWebChannel m_channel;
    QStringList m_handlers;
    // The event name the page's shim hands posts over by: fixed per page.
    const QString m_handOver;
    QHash<QString, Sent> m_pending;
    QHash<QString, PendingCall> m_evaluations; // answered by the engine itself
    quint64 m_nextEvaluation = 0;
    // The top frame's documents. The engine tells a document's HTTP status only once its
    // load has ended, and only for the document shown then: a document is judged by
    // asking the page which document it shows when the load ends. What it asks of the
    // owner passes the gate; calls and capture wait for an accepted, ready document.
    QHash<QString, Document> m_documents;
    DocumentGate m_gate;
    QStringList m_documentOrder; // oldest first, for the bound on remembered documents
    QString m_current;           // the document shown, once known
    // Main-frame navigations let through; a new one may replace the document shown.
    quint64 m_navigations = 0;
    quint64 m_currentSince = 0; // the count when m_current was found to be shown
    QList<Waiting> m_waiting;
    QList<Capture> m_captures; // capture requests waiting for the document's verdict
    QTimer m_timeout;
    // The application's own request of the page's address: its status is known before any
    // document exists, so the document made of its body is accepted when it is created.
    QPointer<QNetworkReply> m_fetch;
    bool m_awaitingStore = false;    // the fetch waits for the cookie store
    quint64 m_fetches = 0;           // fetches ended, for what waited on one
    quint64 m_fetchNavigation = 0;   // the navigation the application's request started
    quint64 m_contentNavigation = 0; // the navigation of the content handed to the engine
    QUrl m_contentUrl;
    QDateTime m_contentHandedOver;
    // What a document may write before its verdict is put back when it is refused.
    RefusedWritesUndo m_undo;
    QByteArray m_contentPermissions;
    QByteArray m_contentHash;     // of the body handed over last
    QList<Content> m_handedOver;  // the newest few, for going back and forward to them
    bool m_reloadInPlace = false; // the engine's next reload is the application's own
    bool m_blanking = false;
    bool m_forgetHistory = false; // a refused document was shown: its history goes
    quint64 m_historyClears = 0;
    bool m_showingBlank = false; // our own about:blank is loading: not the owner's business
    std::function<void()> m_afterBlank; // a hand-over waiting for that load to end
    // Until a new load starts one, no process answers scripts.
    bool m_processGone = false;
    // The owner or the time-out stopped the load: the document shown may not have loaded.
    bool m_ownStop = false;
    // The main-frame navigation let through last and the document that asked for it.
    std::pair<quint64, QString> m_askedBy;
    // The main navigation during which a frame last navigated (0: none).
    quint64 m_subframeNavigation = 0;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};
