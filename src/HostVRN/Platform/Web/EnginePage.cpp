/*
 * A web engine page that routes everything its documents ask of the application through m_gate,
 * and lets the application run scripts in those documents. Signals from the injected bridge script
 * feed deliver for messages, settle for call results, document creation and readiness, and
 * goWhereNoRequestGoes; engine signals for window close, new windows and alerts go through
 * fromDocumentShown, and capture requests wait until the current document is accepted. call wraps
 * a function body in a script tagged with a random token and runs it at once or queues it in
 * m_waiting until runWaiting; settle takes an answer only when it comes from the document the call
 * went to. m_alive is shared with engine callbacks so those arriving after destruction do nothing.
 */
#include "Platform/Web/EnginePage.h"

#include "Platform/Process/EngineAudioPriority.h"
#include "Platform/Web/ProfileNetwork.h"
#include "Services/StandInTrust.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QWebEngineCertificateError>
#include <QWebEngineLoadingInfo>
#include <QWebEngineNewWindowRequest>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineView>

namespace {

// A resource that cannot be opened gives an empty string, which is then spliced into the script
// source as it is.
QString resourceText(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll());
}

} // namespace

// A page-reported JSON text, whatever its top-level type.
QJsonValue EnginePage::parseJson(const QString &text) {
    // QJsonDocument parses only arrays and objects at top level, so the text is wrapped in one:
    // "42" becomes [42] and yields 42; invalid or empty text, or more than one value such as
    // "1,2", gives Undefined.
    QJsonParseError error{};
    const QJsonDocument wrapped =
        QJsonDocument::fromJson(QByteArray("[") + text.toUtf8() + "]", &error);
    if (error.error != QJsonParseError::NoError || !wrapped.isArray() ||
        wrapped.array().size() != 1)
        return QJsonValue(QJsonValue::Undefined);
    return wrapped.array().first();
}

QString EnginePage::jsonText(const QJsonValue &value) {
    // The inverse: a one-element array written compactly with its brackets stripped, so the string
    // abc comes out as "abc" with quotes, ready to splice into script source.
    const QByteArray array = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    return QString::fromUtf8(array.mid(1, array.size() - 2));
}

// m_handOver is "hostvrn-" followed by a 64-bit random number in base 36, passed to both injected
// scripts.
EnginePage::EnginePage(std::shared_ptr<QWebEngineProfile> profile, QStringList handlers)
    : QWebEnginePage(profile.get()), m_profile(std::move(profile)),
      m_methodCheck(new MethodCheck(this)), m_handlers(std::move(handlers)),
      m_handOver(QStringLiteral("hostvrn-%1").arg(QRandomGenerator::system()->generate64(), 0, 36)),
      m_undo(ProfileNetwork::of(*m_profile)) {
    // Counts live pages; the destructor takes it back.
    ++s_livePages;
    // The engine's audio threads keep time beside a busy computer's other work.
    EngineAudioPriority::ensureRunning();
    // Every request the page makes goes through m_methodCheck, which this page parents.
    setUrlRequestInterceptor(m_methodCheck);
    // Media may start playing without a user gesture.
    settings()->setAttribute(QWebEngineSettings::PlaybackRequiresUserGesture, false);
    // Connecting with this as context means none of these handlers runs once the page is
    // destroyed.
    QObject::connect(&m_bridge, &WebChannelBridge::posted, this,
                     [this](const QString &name, const QString &json, bool subframe,
                            const QString &origin, const QString &path, const QString &document) {
                         deliver(name, json, subframe, origin, path, document);
                     });
    QObject::connect(&m_bridge, &WebChannelBridge::settled, this,
                     [this](const QString &token, bool ok, const QString &json,
                            const QString &document) { settle(token, ok, json, document); });
    QObject::connect(&m_bridge, &WebChannelBridge::created, this,
                     [this](const QString &document, const QString &address) {
                         documentCreated(document, QUrl(address));
                     });
    QObject::connect(
        &m_bridge, &WebChannelBridge::ready, this,
        [this](const QString &document, bool stopped) { documentReady(document, stopped); });
    QObject::connect(&m_bridge, &WebChannelBridge::left, this,
                     [this](const QString &document, const QString &address, const QString &before,
                            const QString &after) {
                         // Only an accepted document's own writes are kept.
                         if (m_gate.verdict(document) == Verdict::accepted)
                             m_undo.leavingWrites(QUrl(address), before, after);
                     });
    QObject::connect(
        &m_bridge, &WebChannelBridge::formReport, this,
        [this](const QString &document, const QString &json) { formReported(document, json); });
    QObject::connect(&m_bridge, &WebChannelBridge::asked, this,
                     [this](const QString &document, const QString &address, bool replace) {
                         goWhereNoRequestGoes(document, QUrl(address), replace);
                     });
    // The channel is bound to the application world, so scripts there see the bridge object and
    // the page's own main-world scripts do not.
    m_channel.registerObject(QStringLiteral("hostvrnBridge"), &m_bridge);
    setWebChannel(&m_channel, QWebEngineScript::ApplicationWorld);
    // The scripts go in only after the channel exists, so the bridge script can reach it from the
    // first document.
    installShim();

    // The form wait fires once; when it runs out with a form still awaited, that form's navigation
    // is handled as refused.
    m_formWait.setSingleShot(true);
    QObject::connect(&m_formWait, &QTimer::timeout, this, [this] {
        // The form was never told: its submission does not happen.
        if (const auto form = std::exchange(m_awaitedForm, std::nullopt))
            refusedForDocument({form->url, true, false, {}});
    });
    m_timeout.setSingleShot(true);
    QObject::connect(&m_timeout, &QTimer::timeout, this, [this] {
        // The stop is marked as the page's own before it is triggered, then any fetch under way
        // ends as failed and the delegate hears of a timeout.
        m_ownStop = true;
        triggerAction(QWebEnginePage::Stop);
        if (fetching()) {
            endFetch();
            fetchFailed();
        }
        if (m_delegate)
            m_delegate->loadFailed(-1001, QStringLiteral("The request timed out."));
    });
    QObject::connect(this, &QWebEnginePage::loadingChanged, this,
                     [this](const QWebEngineLoadingInfo &info) { loadingChangedTo(info); });
    QObject::connect(
        this, &QWebEnginePage::certificateError, this, [](const QWebEngineCertificateError &error) {
            // The handler receives a const error, and accepting or rejecting needs a copy; an
            // empty chain, or a first certificate StandInTrust does not accept for this address,
            // is rejected.
            auto copy = error;
            const auto chain = copy.certificateChain();
            if (!chain.isEmpty() && StandInTrust::accepts(copy.url(), chain.first().toDer()))
                copy.acceptCertificate();
            else
                copy.rejectCertificate();
        });
    QObject::connect(this, &QWebEnginePage::renderProcessTerminated, this, [this] {
        // After this, call fails and evaluate gives Undefined at once, and every call already sent
        // or waiting fails with the same message.
        m_processGone = true;
        failPending(QStringLiteral("The page's process ended."));
        failWaiting(QStringLiteral("The page's process ended."));
        if (m_delegate)
            m_delegate->processTerminated();
    });
    QObject::connect(this, &QWebEnginePage::windowCloseRequested, this, [this] {
        // The close goes through fromDocumentShown rather than straight to the delegate.
        fromDocumentShown([this] {
            if (m_delegate)
                m_delegate->closeRequested();
        });
    });
    // The engine's page is never handed over (the request fails when nobody takes it): the
    // owner's page loads the address itself, once the document that asked is accepted.
    QObject::connect(this, &QWebEnginePage::newWindowRequested, this,
                     [this](QWebEngineNewWindowRequest &request) {
                         const WebNavigation navigation{
                             request.requestedUrl(), false, true, {}, request.isUserInitiated()};
                         // The navigation is captured by value, since it may run later than this
                         // request.
                         fromDocumentShown([this, navigation] { openWindowFor(navigation); });
                     });
    QObject::connect(this, &QWebEnginePage::featurePermissionRequested, this,
                     [this](const QUrl &origin, QWebEnginePage::Feature feature) {
                         // Only an accepted document may capture: one whose verdict is
                         // still open waits for it.
                         if (currentAccepted())
                             decideCapture(origin, feature);
                         else
                             m_captures.append({origin, feature});
                     });
    // Hidden pages are throttled to about one timer a second unless they count as visible.
    setVisible(true);
}

EnginePage::~EnginePage() {
    --s_livePages;
    endFetch();
    // The engine answers the scripts still running from inside its own destructor.
    *m_alive = false;
    failPending(QStringLiteral("The page went away."));
    failWaiting(QStringLiteral("The page went away."));
    // Evaluations resolve to Undefined rather than fail, as evaluate does for a page whose process
    // is gone.
    for (PendingCall evaluation : std::exchange(m_evaluations, {}))
        evaluation.resolve(QJsonValue(QJsonValue::Undefined));
}

// Installs the application-world bridge for the top frame and the main-world handler shim for
// every frame. Both are first removed by name, so calling this again after a handler change
// replaces them rather than adding copies.
void EnginePage::installShim() {
    const QString shimName = QStringLiteral("hostvrn-message-handlers");
    const QString bridgeName = QStringLiteral("hostvrn-page-bridge");
    for (const QString &name : {shimName, bridgeName})
        for (const QWebEngineScript &old : scripts().find(name))
            scripts().remove(old);
    QJsonArray names;
    for (const QString &handler : m_handlers)
        names.append(handler);
    // The application's side first: it listens before the page's shim can hand anything.
    QWebEngineScript bridge;
    bridge.setName(bridgeName);
    bridge.setInjectionPoint(QWebEngineScript::DocumentCreation);
    bridge.setWorldId(QWebEngineScript::ApplicationWorld);
    bridge.setRunsOnSubFrames(false);
    // qwebchannel.js runs inside the function, so not even this world sees its globals.
    const QString meetingNode = resourceText(QStringLiteral(":/HostVRN/Web/MeetingNode.js"));
    // Multi-argument arg replaces every placeholder in one pass, so a "%" inside the scripts is
    // not substituted again; PageBridge.js gets the hand-over key, the storage from before,
    // MeetingNode.js's source and the QWebChannel constructor or undefined.
    bridge.setSourceCode(
        QStringLiteral("(function () { const module = {};\n%1\n;(%2)(%3, %4, module.exports ? "
                       "module.exports.QWebChannel : undefined); })();")
            .arg(resourceText(QStringLiteral(":/qtwebchannel/qwebchannel.js")),
                 resourceText(QStringLiteral(":/HostVRN/Web/PageBridge.js")),
                 jsonText(m_handOver) + QStringLiteral(", ") + jsonText(m_undo.storageBefore()),
                 meetingNode));
    scripts().insert(bridge);
    QWebEngineScript shim;
    shim.setName(shimName);
    shim.setInjectionPoint(QWebEngineScript::DocumentCreation);
    shim.setWorldId(QWebEngineScript::MainWorld);
    shim.setRunsOnSubFrames(true);
    // The shim gets the handler names, the hand-over key and MeetingNode.js's source.
    shim.setSourceCode(QStringLiteral("(%1)(%2, %3, %4);")
                           .arg(resourceText(QStringLiteral(":/HostVRN/Web/MessageHandlerShim.js")),
                                jsonText(names), jsonText(m_handOver), meetingNode));
    scripts().insert(shim);
}

// Page scripts sit on the profile, so the windows a page opens run them too.
void EnginePage::addUserScript(const QString &name, const QString &source) {
    QWebEngineScript script;
    script.setName(name);
    script.setInjectionPoint(QWebEngineScript::DocumentReady);
    script.setWorldId(QWebEngineScript::MainWorld);
    script.setRunsOnSubFrames(false);
    script.setSourceCode(source);
    // Inserted into the profile's collection, unlike the bridge and shim, which sit on this page
    // alone.
    m_profile->scripts()->insert(script);
}

// Runs at document creation in every frame, in the main world, from the profile's collection.
void EnginePage::addDocumentStartScript(const QString &name, const QString &source) {
    QWebEngineScript script;
    script.setName(name);
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setWorldId(QWebEngineScript::MainWorld);
    script.setRunsOnSubFrames(true);
    script.setSourceCode(source);
    m_profile->scripts()->insert(script);
}

void EnginePage::addMessageHandler(const QString &name) {
    // A name already present changes nothing; each real change reinstalls the shim, so only
    // documents created afterwards get the new list.
    if (m_handlers.contains(name))
        return;
    m_handlers.append(name);
    installShim();
}

void EnginePage::removeMessageHandler(const QString &name) {
    // removeAll returns how many went, so the shim is reinstalled only when the name was there.
    if (m_handlers.removeAll(name) > 0)
        installShim();
}

void EnginePage::decideCapture(const QUrl &origin, Feature feature) {
    // Only the three media features set audio or video; any other feature leaves both false and is
    // denied.
    const bool audio = feature == MediaAudioCapture || feature == MediaAudioVideoCapture;
    const bool video = feature == MediaVideoCapture || feature == MediaAudioVideoCapture;
    // The capture the document's own response allows, as the engine applies it to a
    // response it loads itself; a body the application fetched carries it here.
    const auto found = m_documents.constFind(m_current);
    // A document with no entry has no permissions, which ResponsePolicy then judges.
    const QByteArray permissions = found != m_documents.constEnd() ? found->permissions : "";
    const bool allowed =
        (!audio || ResponsePolicy::allows(permissions, "microphone", origin, url())) &&
        (!video || ResponsePolicy::allows(permissions, "camera", origin, url()));
    // The delegate is asked only when the response allows it: a microphone request the permissions
    // refuse is denied without asking.
    const bool granted =
        (audio || video) && allowed && m_delegate &&
        m_delegate->allowMediaCapture({origin, QWebEnginePage::url(), true, audio, video});
    setFeaturePermission(origin, feature,
                         granted ? PermissionGrantedByUser : PermissionDeniedByUser);
}

void EnginePage::denyCaptures() {
    // Each held capture is denied and the list is left empty.
    for (const Capture &capture : std::exchange(m_captures, {}))
        setFeaturePermission(capture.origin, capture.feature, PermissionDeniedByUser);
}

void EnginePage::javaScriptAlert(const QUrl &, const QString &message) {
    // The alert's length is its hold cost, so a long alert is among the first dropped when too
    // much waits.
    fromDocumentShown(
        [this, message] {
            if (m_delegate)
                m_delegate->alert(message);
        },
        message.size());
}

// A page's own confirm and prompt are answered no at once. The engine asks the same way
// whether to leave a page that wants to stop the host leaving it: it may always be left,
// or a page could keep itself shown over the application's own loads and blank page.
bool EnginePage::javaScriptConfirm(const QUrl &, const QString &message) {
    // True only for the engine's leave-page question in its current translation, so the page is
    // always left; every other confirm is answered false.
    return message == QCoreApplication::translate("QWebEnginePage",
                                                  "Are you sure you want to leave this page? "
                                                  "Changes that you made may not be saved.");
}

// Files are offered only to an accepted document shown now.
QStringList EnginePage::chooseFiles(FileSelectionMode mode, const QStringList &oldFiles,
                                    const QStringList &acceptedMimeTypes) {
    // An empty list means no file is chosen.
    if (!currentJudgedAccepted())
        return {};
    return QWebEnginePage::chooseFiles(mode, oldFiles, acceptedMimeTypes);
}

void EnginePage::openWindowFor(const WebNavigation &navigation) {
    // Without a delegate nothing happens; a refused navigation is reported back to it, and an
    // allowed one loads in whatever page the delegate opens, or nowhere when it returns none.
    if (!m_delegate)
        return;
    if (!m_delegate->allowNavigation(navigation)) {
        m_delegate->navigationRefused(navigation);
        return;
    }
    // Loaded as a page of its own, the way the application loads its pages: with no opener
    // and no name in common with this page, neither can reach the other's handlers.
    if (WebPage *page = m_delegate->openWindow(navigation))
        page->load(WebRequest::get(navigation.url));
}

// An accepted document's navigation to an address the engine makes no request for (and so
// never asks about): the owner has its say, and the document makes it again if let.
void EnginePage::goWhereNoRequestGoes(const QString &document, const QUrl &url, bool replace) {
    // Only about: addresses are taken here; every other scheme is ignored.
    if (document.isEmpty() || url.scheme() != QLatin1String("about"))
        return;
    this->document(document);
    // The navigation is checked only when the effect runs, that is once the document is accepted.
    m_gate.pass(document, [this, document, url, replace] {
        const WebNavigation navigation{url, true, false, {}};
        if (!m_delegate)
            return;
        if (!m_delegate->allowNavigation(navigation)) {
            m_delegate->navigationRefused(navigation);
            return;
        }
        // The call runs in the application world, and the document key and address are
        // JSON-encoded so any quotes in them stay inside string literals.
        runJavaScript(QStringLiteral("typeof window.__hostvrnGo === 'function' && "
                                     "window.__hostvrnGo(%1, %2, %3)")
                          .arg(jsonText(document), jsonText(url.toString(QUrl::FullyEncoded)),
                               replace ? QStringLiteral("true") : QStringLiteral("false")),
                      QWebEngineScript::ApplicationWorld);
    });
}

void EnginePage::deliver(const QString &name, const QString &json, bool subframe,
                         const QString &origin, const QString &path, const QString &document) {
    // Messages need a delegate, a registered handler name and a named document.
    if (!m_delegate || !m_handlers.contains(name) || document.isEmpty())
        return;
    this->document(document);
    // A refused document's message is dropped before its body is even parsed.
    if (m_gate.verdict(document) == Verdict::refused)
        return;
    const QJsonValue body = parseJson(json);
    // A body that is not a single JSON value is dropped.
    if (body.isUndefined())
        return;
    WebScriptMessage message;
    message.body = body;
    message.mainFrame = !subframe;
    // A top frame's origin is the page's address; a subframe's is the one the bridge reported.
    message.origin = subframe ? QUrl(origin) : QWebEnginePage::url();
    message.frameUrl = message.origin;
    if (subframe) {
        // Only the path is the frame's word; scheme, host and port are the browser's.
        message.frameUrl.setPath(path.startsWith(u'/') ? path : QString());
        message.frameUrl.setQuery(QString());
    }
    // The message's JSON length is its hold cost.
    m_gate.pass(
        document,
        [this, name, message] {
            if (m_delegate)
                m_delegate->scriptMessage(name, message);
        },
        json.size());
}

void EnginePage::settle(const QString &token, bool ok, const QString &json,
                        const QString &document) {
    auto found = m_pending.find(token);
    // Only the document the call went to answers it.
    if (found == m_pending.end() || found->document != document)
        return;
    // The reply is copied out and its entry erased before resolving, so the token cannot be
    // answered twice.
    PendingCall pending = found.value().reply;
    m_pending.erase(found);
    const QJsonValue value = parseJson(json);
    // A successful call with no value resolves to JSON null; a failure keeps a non-empty string
    // error, and anything else becomes the generic message.
    if (ok)
        pending.resolve(value.isUndefined() ? QJsonValue() : value);
    else
        pending.fail(value.isString() && !value.toString().isEmpty()
                         ? value.toString()
                         : QStringLiteral("The page script failed."));
}

// Fails every pending call when keptDocument is empty, otherwise those sent to any other document.
void EnginePage::failPending(const QString &message, const QString &keptDocument) {
    QList<PendingCall> failing;
    for (auto it = m_pending.begin(); it != m_pending.end();) {
        if (keptDocument.isEmpty() || it->document != keptDocument) {
            failing.append(it->reply);
            it = m_pending.erase(it);
        } else {
            ++it;
        }
    }
    // Failed only after the loop, so nothing a failure triggers touches m_pending while it is
    // being walked.
    for (PendingCall call : failing)
        call.fail(message);
}

void EnginePage::runWaiting() {
    for (const Waiting &call : std::exchange(m_waiting, {})) {
        // Each waiting call is bound to the document current when it runs, not when it was queued.
        m_pending.insert(call.token, {call.reply, m_current});
        runCall(call.token, call.script);
    }
}

void EnginePage::failWaiting(const QString &message) {
    for (Waiting call : std::exchange(m_waiting, {}))
        call.reply.fail(message);
}

void EnginePage::runCall(const QString &token, const QString &script) {
    runJavaScript(script, QWebEngineScript::MainWorld,
                  [alive = m_alive, this, token](const QVariant &ran) {
                      // The wrapper returns true once it started the call, and settle will answer
                      // it; false or an invalid result means it never ran, and the call fails at
                      // once.
                      if (!*alive || ran.toBool())
                          return;
                      auto found = m_pending.find(token);
                      if (found == m_pending.end())
                          return;
                      PendingCall pending = found->reply;
                      m_pending.erase(found);
                      pending.fail(QStringLiteral("The page script could not run."));
                  });
}

QCoro::Task<QJsonValue> EnginePage::call(QString functionBody, QJsonObject arguments) {
    // A process already gone fails the call without running anything.
    PendingCall pending;
    if (m_processGone) {
        pending.fail(QStringLiteral("The page's process ended."));
        return pending.result();
    }
    // Argument names become parameter names, so each must be a plain script identifier.
    static const QRegularExpression identifier(QStringLiteral("^[A-Za-z_$][A-Za-z0-9_$]*$"));
    QStringList names;
    QStringList values;
    for (auto it = arguments.begin(); it != arguments.end(); ++it) {
        if (!identifier.match(it.key()).hasMatch()) {
            pending.fail(QStringLiteral("Bad argument name."));
            return pending.result();
        }
        names.append(it.key());
        // Values are never spliced as code: each is read back from the JSON __args by its key, so
        // {"x":1} gives the parameter x bound to __args["x"].
        values.append(QStringLiteral("__args[%1]").arg(jsonText(it.key())));
    }
    // The answer comes back under a token no page can guess, and counts only from the
    // document the call went to.
    QString token;
    // Four random 32-bit values, each padded to 8 hex digits, make a 32-digit token.
    for (int i = 0; i < 4; ++i)
        token +=
            QString::number(QRandomGenerator::system()->generate(), 16).rightJustified(8, u'0');
    // The wrapper returns false when the page has no settle function, otherwise runs the body as
    // an async function and sends its result or error message back with the token.
    const QString script =
        QStringLiteral(
            "(function () { const __args = %1; const __settle = window.__hostvrnSettle;\n"
            "const __token = %5;\n"
            "if (typeof __settle !== 'function') return false;\n"
            "(async function (%2) {\n%3\n})(%4).then(function (r) { __settle(__token, true, r); "
            "},\nfunction (e) { __settle(__token, false, e && e.message !== undefined ? "
            "String(e.message) : String(e)); });\n"
            "return true; })()")
            .arg(jsonText(arguments), names.join(','), functionBody, values.join(','),
                 jsonText(token));
    // Only when the current document is accepted does the call run now; otherwise it waits in
    // m_waiting with its reply.
    if (currentAccepted()) {
        m_pending.insert(token, {pending, m_current});
        runCall(token, script);
    } else {
        m_waiting.append({token, script, pending});
    }
    return pending.result();
}

QCoro::Task<QJsonValue> EnginePage::evaluate(QString expression) {
    // Each evaluation is keyed by a counter, so answers find their own reply.
    const QString id = QString::number(++m_nextEvaluation);
    PendingCall pending;
    if (m_processGone) {
        // A gone process gives Undefined at once rather than a failure.
        pending.resolve(QJsonValue(QJsonValue::Undefined));
        return pending.result();
    }
    m_evaluations.insert(id, pending);
    runJavaScript(expression, QWebEngineScript::MainWorld,
                  [alive = m_alive, this, id](const QVariant &value) {
                      if (!*alive)
                          return;
                      // take removes the entry; an invalid result becomes Undefined.
                      PendingCall call = m_evaluations.take(id);
                      call.resolve(value.isValid() ? QJsonValue::fromVariant(value)
                                                   : QJsonValue(QJsonValue::Undefined));
                  });
    return pending.result();
}

QWidget *EnginePage::createView(QWidget *parent) {
    // The new view is parented to parent and shows this page.
    auto *view = new QWebEngineView(parent);
    view->setPage(this);
    return view;
}
