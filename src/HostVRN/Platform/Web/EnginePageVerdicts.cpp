#include "Platform/Web/EnginePage.h"
#include "Platform/Web/HistoryEntry.h"
#include "Platform/Web/LocalPages.h"

#include <QWebEngineHistory>
#include <QWebEngineLoadingInfo>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>

bool EnginePage::acceptNavigationRequest(const QUrl &url, NavigationType type, bool isMainFrame) {
    // The body the application fetched, handed over just now: that very body, never an
    // older one gone back or forward to in the meantime.
    // Only the application's own hand-over (a typed load) or its reload in place is that: a
    // reload anyone else asks for just then goes to the server like any other.
    const bool ours = type == NavigationTypeTyped ||
                      (type == NavigationTypeReload && std::exchange(m_reloadInPlace, false));
    if (isMainFrame && url.scheme() == QLatin1String("data") && ours &&
        m_contentNavigation == m_navigations && m_contentNavigation != 0) {
        const Content *content = handedOver(url);
        return content && content->bodyHash == m_contentHash;
    }
    // Back or forward to a page the application fetched: a visit of its own address, which
    // shows the body that was accepted there.
    if (isMainFrame && type == NavigationTypeBackForward && url.scheme() == QLatin1String("data")) {
        const Content *content = handedOver(url);
        if (content) {
            const Content visited = *content;
            const WebNavigation navigation{visited.url, true, false, {}};
            if (!m_delegate || !m_delegate->allowNavigation(navigation)) {
                refusedForDocument(navigation);
                return false;
            }
            mainNavigationStarted();
            expectContent(visited);
            if (m_delegate)
                m_delegate->loadStarted();
            return true;
        }
    }
    if (m_blanking && isMainFrame && url == QUrl(QStringLiteral("about:blank"))) {
        m_blanking = false;
        mainNavigationStarted();
        return true;
    }
    // A page's own navigation of the top frame to the service (a link, a script, a form, a
    // reload, a redirect, history) never reaches the engine: the application makes the
    // request itself and judges the response before any document is made of it.
    if (isMainFrame && type != NavigationTypeTyped) {
        QUrl target = url;
        if (type == NavigationTypeReload && url.scheme() == QLatin1String("data"))
            if (const Content *content = handedOver(url))
                target = content->url;
        if (target.scheme() == QLatin1String("https") || target.scheme() == QLatin1String("http")) {
            const WebNavigation navigation{target, true, false, {}};
            if (!m_delegate || !m_delegate->allowNavigation(navigation))
                refusedForDocument(navigation);
            else if (type == NavigationTypeFormSubmitted)
                awaitForm(target);
            else
                loadForDocument(target, type == NavigationTypeReload || showsAddress(target));
            return false;
        }
    }
    if (isMainFrame && type == NavigationTypeRedirect && m_methodCheck->refusesRedirectTo(url)) {
        refusedForDocument({url, true, false, QByteArray("GET")});
        return false;
    }
    const WebNavigation navigation{url, isMainFrame, false, {}};
    if (!m_delegate || !m_delegate->allowNavigation(navigation)) {
        // Only the application's own loads are typed: one of those speaks for itself.
        if (type == NavigationTypeTyped) {
            if (m_delegate)
                m_delegate->navigationRefused(navigation);
        } else {
            refusedForDocument(navigation);
        }
        return false;
    }
    // A frame's commit can write its own status into the page's history entry.
    if (!isMainFrame)
        m_subframeNavigation = m_navigations;
    // The engine reports a start for refused navigations too: only this one is under way.
    if (isMainFrame) {
        // Should the request check stop it, the engine shows an error page in place of the
        // document that asked: that document is found now.
        if (type != NavigationTypeTyped)
            askingDocument([this, number = m_navigations + 1](const QString &id) {
                m_askedBy = {number, id};
            });
        navigationUnderWay();
        // Its document may write before its status is known.
        m_undo.navigationLetThrough(url);
        mainNavigationStarted();
        if (m_delegate)
            m_delegate->loadStarted();
    }
    return true;
}

// The entry shown holds a body the application fetched from this address. A script's reload
// asks for that address, as does going to the address shown, which replaces the entry.
bool EnginePage::showsAddress(const QUrl &url) const {
    const QUrl current = history()->currentItem().url();
    const Content *content =
        current.scheme() == QLatin1String("data") ? handedOver(current) : nullptr;
    return content && content->url == url;
}

// The page goes on from a refused document: what that wrote on its way out goes too.
void EnginePage::navigationUnderWay() {
    m_undo.pageGoesOn();
}

// A refused document is being replaced by a blank page: the cookies it (or its response)
// wrote are undone now and once more when the page goes on; the storage it found is written
// back by the next document of its origin this page shows.
void EnginePage::refusedDocumentGone(const QUrl &url) {
    m_undo.documentRefused(url, QWebEnginePage::url());
    runJavaScript(
        QStringLiteral("typeof window.__hostvrnStorageBefore === 'function' ? "
                       "window.__hostvrnStorageBefore() : ''"),
        QWebEngineScript::ApplicationWorld, [alive = m_alive, this, url](const QVariant &found) {
            if (*alive && m_undo.storageFound(parseJson(found.toString()).toObject(), url))
                installShim();
        });
}

// A new document may replace the one shown: calls and capture wait for the page to tell
// which document it shows when the load ends.
void EnginePage::mainNavigationStarted() {
    ++m_navigations;
}

void EnginePage::loadingChangedTo(const QWebEngineLoadingInfo &info) {
    if (info.status() == QWebEngineLoadingInfo::LoadStartedStatus) {
        m_processGone = false;
        m_ownStop = false;
        m_showingBlank = m_blanking && info.url() == QUrl(QStringLiteral("about:blank"));
        return;
    }
    loadEnded(info);
}

void EnginePage::loadEnded(const QWebEngineLoadingInfo &info) {
    // The application's own request keeps its time-out whatever the engine's loads do.
    if (!fetching())
        m_timeout.stop();
    // A load started while the blank page still loaded ends as one, under its own address.
    const bool blankShown =
        std::exchange(m_showingBlank, false) && info.url() == QUrl(QStringLiteral("about:blank"));
    const bool succeeded = info.status() == QWebEngineLoadingInfo::LoadSucceededStatus;
    const bool httpDomain = info.errorDomain() == QWebEngineLoadingInfo::HttpStatusCodeDomain;
    // The first page shown after a refused one (our blank page, or one that replaced it)
    // keeps no history before it: the refused document's entries and the states it pushed
    // there are out of reach of any later page.
    if (succeeded && std::exchange(m_forgetHistory, false)) {
        history()->clear();
        ++m_historyClears;
    }
    // The status the engine tells is that of the document shown now; a stopped load and a
    // failed one tell none.
    Verdict verdict = Verdict::pending;
    if (blankShown)
        verdict = succeeded ? Verdict::accepted : Verdict::pending;
    else if (httpDomain)
        verdict = httpStatus(info.url(), info.errorCode()) ? Verdict::accepted : Verdict::refused;
    if (verdict == Verdict::refused)
        refusedDocumentGone(info.url());
    else if (succeeded)
        verdict = Verdict::accepted; // no HTTP status: the application's own pages
    // A load of the body the application handed over that stopped itself tells no status:
    // the document shown once that body's navigation is committed is that body's.
    if (verdict == Verdict::pending && contentCommitted())
        verdict = Verdict::accepted;
    const bool replaced = !succeeded && !httpDomain &&
                          info.status() == QWebEngineLoadingInfo::LoadFailedStatus &&
                          info.errorCode() != abortedCode;
    if (verdict == Verdict::refused || replaced) {
        documentGone();
    }
    // The engine reports a load by the last navigation in it: one that ended it without
    // committing (refused, a 204, the page's own stop) tells nothing of the document shown,
    // which is judged by its history entry instead. Not after a stop of our own, which may
    // have cut its load short.
    const bool toldNothing =
        !blankShown && !succeeded && !httpDomain && !std::exchange(m_ownStop, false);
    const quint64 navigations = m_navigations;
    runJavaScript(QStringLiteral("typeof window.__hostvrnDocument === 'string' ? "
                                 "window.__hostvrnDocument : ''"),
                  QWebEngineScript::ApplicationWorld,
                  // Told below (or our own blank page, none of the owner's business).
                  [alive = m_alive, this, verdict, navigations, toldNothing,
                   finished = succeeded && verdict == Verdict::accepted](const QVariant &shown) {
                      if (!*alive)
                          return;
                      const QString id = shown.toString();
                      // Its load has ended: so has its parsing. One made of a body the
                      // application fetched keeps that response's permissions, also when
                      // judged here before it was found as that body's document.
                      if (!id.isEmpty()) {
                          document(id).ready = true;
                          if (const Content *content =
                                  handedOver(history()->currentItem().url()))
                              document(id).permissions = content->permissions;
                      }
                      judge(id,
                            verdict == Verdict::pending && toldNothing
                                ? entryVerdict(id, navigations)
                                : verdict,
                            navigations);
                      if (!*alive)
                          return;
                      if (id.isEmpty() || !m_documents.contains(id))
                          return;
                      // The owner hears once that an accepted document has loaded.
                      Document &ended = document(id);
                      if (finished)
                          ended.finished = true;
                      else if (toldNothing && stillShown(navigations) &&
                               m_gate.verdict(id) == Verdict::accepted &&
                               !std::exchange(ended.finished, true) && m_delegate) {
                          const Content *content = handedOver(history()->currentItem().url());
                          m_delegate->loadFinished(content ? content->url : url());
                      }
                  });
    if (auto next = std::exchange(m_afterBlank, nullptr))
        next();
    if (blankShown)
        return;
    if (succeeded && verdict == Verdict::accepted) {
        // The body the application fetched is shown under its own address: that of the entry
        // shown, which a page going back or forward as its load ends has changed by now.
        const bool content = info.url().scheme() == QLatin1String("data");
        const Content *shown = handedOver(history()->currentItem().url());
        if (m_delegate)
            m_delegate->loadFinished(shown ? shown->url : content ? m_contentUrl : info.url());
        return;
    }
    if (httpDomain || info.status() != QWebEngineLoadingInfo::LoadFailedStatus)
        return;
    reportFailure(info);
}

// No navigation since that count can have replaced the document shown then: none, or only
// the start of the application's own request (a page's navigation it makes itself), whose
// body is not handed over yet.
bool EnginePage::stillShown(quint64 navigations) const {
    return navigations == m_navigations ||
           (navigations + 1 == m_navigations && m_fetchNavigation == m_navigations);
}

void EnginePage::reportFailure(const QWebEngineLoadingInfo &info) {
    const int code = info.errorCode();
    if (code == blockedByClientCode) {
        if (const auto method = m_methodCheck->takeBlocked()) {
            const WebNavigation navigation{info.url(), true, false, method};
            if (m_askedBy.first == m_navigations)
                m_gate.pass(m_askedBy.second, [this, navigation] {
                    if (m_delegate)
                        m_delegate->navigationRefused(navigation);
                });
            return;
        }
    }
    if (code == abortedCode || !m_delegate)
        return;
    m_delegate->loadFailed(code, info.errorString());
}

// The document shown, whose verdict is still open, by what the engine keeps with its
// history entry: a body the application fetched and accepted, or the status of the response
// it was made of; only while no navigation let through since can have replaced it.
EnginePage::Verdict EnginePage::entryVerdict(const QString &id, quint64 navigations) {
    // Once a frame of the document navigated, the entry's status may be the frame's.
    if (id.isEmpty() || navigations != m_navigations || m_subframeNavigation == navigations)
        return Verdict::pending;
    Document &shown = document(id);
    if (m_gate.verdict(id) != Verdict::pending)
        return Verdict::pending;
    // Only the application hands the engine a data address as a page.
    if (const QUrl current = history()->currentItem().url();
        current.scheme() == QLatin1String("data")) {
        const Content *content = handedOver(current);
        if (!content)
            return Verdict::pending;
        shown.permissions = content->permissions;
        return Verdict::accepted;
    }
    const auto entry = shownEntry(*history());
    if (!entry ||
        (entry->url.scheme() != QLatin1String("https") &&
         entry->url.scheme() != QLatin1String("http")) ||
        entry->status <= 0)
        return Verdict::pending;
    if (httpStatus(entry->url, entry->status))
        return Verdict::accepted;
    refusedDocumentGone(entry->url);
    documentGone();
    return Verdict::refused;
}

bool EnginePage::httpStatus(const QUrl &url, int status) {
    if (m_delegate && !m_delegate->allowResponse(url, status)) {
        blank();
        return false;
    }
    return true;
}

void EnginePage::blank() {
    triggerAction(QWebEnginePage::Stop);
    m_blanking = true;
    m_forgetHistory = true;
    QWebEnginePage::load(QUrl(QStringLiteral("about:blank")));
}

EnginePage::Document &EnginePage::document(const QString &id) {
    auto found = m_documents.find(id);
    if (found != m_documents.end())
        return *found;
    // Only the newest few are remembered: older ones are long gone from the page.
    constexpr qsizetype remembered = 8;
    while (m_documentOrder.size() >= remembered) {
        const QString oldest = m_documentOrder.takeFirst();
        if (oldest == m_current) {
            m_documentOrder.append(oldest);
        } else {
            m_documents.remove(oldest);
            m_gate.forget(oldest);
        }
    }
    m_documentOrder.append(id);
    return *m_documents.insert(id, Document{});
}

// A load ended showing this document (empty when it has no application side). A verdict
// is given once: one document, one response.
void EnginePage::judge(const QString &id, Verdict verdict, quint64 navigations) {
    if (!id.isEmpty()) {
        const std::shared_ptr<bool> alive = m_alive;
        giveVerdict(id, verdict);
        // What the document asked may have ended the page.
        if (!*alive)
            return;
    }
    // A navigation let through since may show another document: the next load end tells.
    if (navigations != m_navigations)
        return;
    if (id != m_current || id.isEmpty()) {
        m_current = id;
        // A new document answers no call made to the one before.
        failPending(QStringLiteral("The page went away."), id);
    }
    if (!id.isEmpty() && verdict == Verdict::accepted)
        m_undo.documentAccepted(url());
    m_currentSince = navigations;
    settleCurrent();
}

void EnginePage::giveVerdict(const QString &id, Verdict verdict) {
    document(id);
    m_gate.judge(id, verdict);
}

bool EnginePage::currentJudgedAccepted() const {
    if (m_current.isEmpty() || m_currentSince != m_navigations)
        return false;
    const auto found = m_documents.constFind(m_current);
    return found != m_documents.constEnd() && m_gate.verdict(m_current) == Verdict::accepted;
}

bool EnginePage::currentAccepted() const {
    return currentJudgedAccepted() && m_documents.value(m_current).ready;
}

void EnginePage::settleCurrent() {
    if (currentAccepted()) {
        runWaiting();
        for (const Capture &capture : std::exchange(m_captures, {}))
            decideCapture(capture.origin, capture.feature);
        return;
    }
    if (m_documents.contains(m_current) && m_gate.verdict(m_current) == Verdict::accepted)
        return; // not ready yet
    failWaiting(QStringLiteral("The page went away."));
    denyCaptures();
}

void EnginePage::documentGone() {
    failPending(QStringLiteral("The page went away."));
    failWaiting(QStringLiteral("The page went away."));
    denyCaptures();
}

void EnginePage::documentCreated(const QString &document, const QUrl &address) {
    if (document.isEmpty())
        return;
    this->document(document);
    findContentDocument();
    // The storage to write back went into this document before its scripts ran.
    if (m_undo.storageWrittenBackBy(address))
        installShim();
    // No HTTP status will be told for the application's own pages: they are taken as they
    // come (the address is the page's own, read before any page script ran).
    if (address.scheme() == QLatin1String(LocalPages::scheme))
        giveVerdict(document, Verdict::accepted);
}

void EnginePage::documentReady(const QString &document, bool stopped) {
    auto found = m_documents.find(document);
    if (found == m_documents.end() || std::exchange(found->reported, true))
        return;
    findContentDocument();
    found->ready = true;
    // The page stopped its own load before DOMContentLoaded: the engine will not run the
    // document-end scripts, so they run now, in order, if the document is still shown.
    if (stopped && m_gate.verdict(document) != Verdict::refused) {
        runJavaScript(QStringLiteral("window.__hostvrnDocument"),
                      QWebEngineScript::ApplicationWorld,
                      [alive = m_alive, this, document](const QVariant &shown) {
                          if (!*alive || shown.toString() != document)
                              return;
                          for (const QWebEngineScript &script : m_profile->scripts()->toList()) {
                              if (script.injectionPoint() == QWebEngineScript::DocumentReady &&
                                  script.worldId() == QWebEngineScript::MainWorld)
                                  runJavaScript(script.sourceCode(), QWebEngineScript::MainWorld);
                          }
                      });
    }
    // The main document is there: calls no longer wait for its images or frames.
    if (document == m_current && currentAccepted())
        settleCurrent();
}

void EnginePage::refusedForDocument(const WebNavigation &navigation) {
    fromDocumentShown([this, navigation] {
        if (m_delegate)
            m_delegate->navigationRefused(navigation);
    });
}

// The page is asked which document it shows; the answer names the one that asked unless a
// document was committed in between (the history entry shown changed), for then the one
// that asked may be gone: it is taken only if it was the one known to be shown when it asked
// (a same-document change such as pushState). Otherwise what it asked goes nowhere.
void EnginePage::fromDocumentShown(DocumentGate::Effect effect, qsizetype size) {
    askingDocument([this, effect = std::move(effect), size](const QString &id) {
        m_gate.pass(id, effect, size);
    });
}

void EnginePage::askingDocument(std::function<void(const QString &)> found) {
    const EntryMark asked = entryMark();
    const QString known = m_currentSince == m_navigations ? m_current : QString();
    runJavaScript(
        QStringLiteral("typeof window.__hostvrnDocument === 'string' ? "
                       "window.__hostvrnDocument : ''"),
        QWebEngineScript::ApplicationWorld,
        [alive = m_alive, this, asked, known, found = std::move(found)](const QVariant &shown) {
            if (!*alive)
                return;
            const QString id = shown.toString();
            if (id.isEmpty() || (!entryMark().sameEntry(asked) && id != known))
                return;
            document(id);
            found(id);
        });
}

EnginePage::EntryMark EnginePage::entryMark() const {
    const QWebEngineHistory *entries = history();
    const QWebEngineHistoryItem current = entries->currentItem();
    return {entries->count(), entries->currentItemIndex(), current.url(), current.lastVisited(),
            m_historyClears};
}
