#pragma once

#include "UserFacingError.h"

#include <QByteArray>
#include <QColor>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

class QWidget;
class WebPage;

// A page script that failed: it threw, its promise was rejected, or the page went away
// before it answered. message() is the page's own text where it gave one.
class WebPageError : public UserFacingError {
public:
    explicit WebPageError(QString message) : UserFacingError(std::move(message)) {}
};

// A navigation the page is about to make. The method is known only where the engine tells
// it (the request check of main-frame loads); absent otherwise.
struct WebNavigation {
    QUrl url;
    bool mainFrame = true;
    bool newWindow = false;
    std::optional<QByteArray> method;
    // A new window the user asked for (a link click or another gesture), not a script's own.
    bool userInitiated = false;
};

// One message a page script posted to window.webkit.messageHandlers.NAME. origin is the
// posting frame's origin: for the main frame the page's address when the message arrived
// (never what the page claims), for a subframe the browser's origin of the relaying event.
struct WebScriptMessage {
    QJsonValue body;
    bool mainFrame = true;
    QUrl origin;
    // The posting frame's address: the page's for the main frame; for a subframe of this
    // page the browser's origin with the frame's own path (none where the page may not read
    // it), never one the frame names. Other windows relay nothing.
    QUrl frameUrl;
};

struct WebMediaRequest {
    QUrl origin;  // the requesting origin
    QUrl pageUrl; // the page's address at the time of the request
    bool mainFrame = true;
    bool audio = false;
    bool video = false;
};

// What a page asks of its owner. Every call comes on the main thread; the answers are
// given before the call returns. The defaults refuse what is not asked for.
//
// Only a document whose own response was accepted speaks for the service. Everything a
// page's document (or any frame, window or worker of it) can make the application do passes
// one gate in the page layer: its posts, its alerts, its window's close, the navigations it
// asks for that are refused, the windows it opens and its capture requests. What a document
// asks while its verdict is still open waits, in order and within bounds, and arrives once
// it is accepted; what a refused document asks, or one never judged, never arrives. The
// questions the page must answer at once (allowNavigation, allowResponse) only decide: an
// owner acts in the calls below them, which the gate has passed. A page's confirm and prompt
// are answered no, its console is dropped, files are offered only to an accepted document
// shown, and it gets no download, notification, location, full screen or print.
class WebPageDelegate {
public:
    virtual ~WebPageDelegate() = default;
    // May this navigation go? Asked for every navigation, whoever started it, before it is
    // known whether that one speaks for the service: it decides and does nothing else.
    virtual bool allowNavigation(const WebNavigation &) const { return false; }
    // A navigation that was refused, by allowNavigation or by the method the load must keep
    // (then with the method it would have had). One the application's own load made (its
    // request, a redirect the server answered it with) arrives at once; one a document asked
    // for (a link, a script, a form, a frame, a window, history, a redirect of one) arrives
    // through the gate.
    virtual void navigationRefused(const WebNavigation &) {}
    // A main-frame navigation was let through and is under way (never for one refused); it
    // finished at the given address (not for refused loads).
    virtual void loadStarted() {}
    virtual void loadFinished(const QUrl & /*url*/) {}
    // A new window that allowNavigation let through, asked for by an accepted document: the
    // page to load it into, made with the opener's createWindowPage() and kept by the
    // delegate, or null to open nothing. The page loads the address itself (a GET), with no
    // opener: the two pages cannot reach each other.
    virtual WebPage *openWindow(const WebNavigation &) { return nullptr; }
    // The HTTP status of a main-frame response, before any document of it exists: the
    // application makes every main-frame request over HTTP itself, a load()'s and the ones a
    // page's documents ask for (a link, a script, a form, a reload, a redirect). False blanks
    // the page.
    virtual bool allowResponse(const QUrl &, int /*httpStatus*/) { return true; }
    // A load that failed for another reason than a cancellation.
    virtual void loadFailed(int /*code*/, const QString & /*description*/) {}
    virtual void processTerminated() {}
    // Asked only for an accepted document that is shown (one whose verdict is open waits).
    virtual bool allowMediaCapture(const WebMediaRequest &) { return false; }
    // The alert of an accepted document: no panel is shown and the page does not wait.
    virtual void alert(const QString & /*message*/) {}
    // An accepted document closed its own window.
    virtual void closeRequested() {}
    // A post of an accepted document (posts made before that was known arrive once it is, in
    // order, within bounds).
    virtual void scriptMessage(const QString & /*handler*/, const WebScriptMessage &) {}
};

struct WebRequest {
    QUrl url;
    QByteArray method = "GET";
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    // The request is stopped and reported as timed out after this long without a response.
    double timeoutSeconds = 60;
    // The main frame may load this address only with this method: a redirect that turns
    // the POST into a GET is blocked and reported to the delegate's navigationRefused.
    bool keepsMethod = false;

    static WebRequest get(QUrl url) {
        WebRequest request;
        request.url = std::move(url);
        return request;
    }
};

// One embedded page in a profile of its own (nothing persists), playing media without a
// gesture, with its console dropped and every certificate error refused. Main thread only.
class WebPage {
public:
    virtual ~WebPage() = default;

    // The delegate must outlive the page or be cleared first (null clears).
    virtual void setDelegate(WebPageDelegate *delegate) = 0;
    // Runs at document end in the main frame, in the page's own world, in the order added
    // (also in a document that stopped its own load before it was parsed).
    virtual void addUserScript(const QString &name, const QString &source) = 0;
    // Runs at document creation in every frame, in the page's own world.
    virtual void addDocumentStartScript(const QString &name, const QString &source) = 0;
    // Makes window.webkit.messageHandlers.NAME.postMessage deliver to the delegate.
    virtual void addMessageHandler(const QString &name) = 0;
    virtual void removeMessageHandler(const QString &name) = 0;

    // An HTTP(S) request is made by the application itself, with the profile's cookies; the
    // body of an accepted response is shown under the response's address. So is every
    // main-frame navigation to an HTTP(S) address that the page's documents ask for: the
    // engine is refused it, and an accepted document's is made here (a form with the entries
    // the page's side read as the form was submitted; one it cannot read is refused).
    virtual void load(const WebRequest &request) = 0;
    virtual void stop() = 0;
    virtual QUrl url() const = 0;

    // Runs an asynchronous function body in the main frame's page world with the given
    // named arguments (JSON values, never spliced into the script as code) and returns
    // what it resolves with (undefined as null). Throws WebPageError when the body throws
    // or rejects, the script cannot run, or the page goes before it answers. A call runs
    // only in an accepted document once it is parsed (never waiting for its subresources):
    // one made during a main-frame navigation waits for the document shown after it, and
    // fails if that one is refused or never judged.
    virtual QCoro::Task<QJsonValue> call(QString functionBody, QJsonObject arguments) = 0;
    // Evaluates an expression in the main frame; undefined when it fails.
    virtual QCoro::Task<QJsonValue> evaluate(QString expression) = 0;

    // A widget that shows this page; the page must outlive it.
    virtual QWidget *createView(QWidget *parent) = 0;
    // Shown where the page draws nothing (before the first paint, under the page).
    virtual void setBackgroundColor(const QColor &color) = 0;
    // A page for a window this page opens: same profile (data, scripts) and handlers, a
    // channel of its own. It may outlive this page.
    virtual std::unique_ptr<WebPage> createWindowPage() = 0;
};

using WebPageFactory = std::function<std::unique_ptr<WebPage>()>;

// The Qt WebEngine page; keeps itself visible so the engine does not throttle its timers.
std::unique_ptr<WebPage> createWebEnginePage();
// Engine pages alive now. None may outlive the application object: the engine warns about,
// and may fail on, a page still there when it releases its profile at exit.
int liveWebEnginePages();

// Tests: certificate errors for exactly this certificate (DER) are accepted at servers on the
// loopback address; Chromium does not consult Qt's trusted authorities. Empty clears.
void trustWebCertificateForTesting(const QByteArray &der);
