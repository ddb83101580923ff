#include "EngineDifferential.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QNetworkCookie>
#include <QThread>
#include <QTimer>
#include <QWebEngineCertificateError>
#include <QWebEngineCookieStore>
#include <QWebEngineLoadingInfo>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>
#include <algorithm>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <optional>

namespace DifferentialRoutes {

DifferentialRoute load() {
    return {"the application's load", {}, {}};
}
DifferentialRoute link() {
    return {"link", "<a id='go' href='/target'>go</a>", "document.getElementById('go').click()"};
}
DifferentialRoute script() {
    return {"script", {}, "location.href = '/target'"};
}
DifferentialRoute formPost() {
    return {"form POST",
            "<form id='f' method='post' action='/target'><input name='q' value='1 & 2'></form>",
            "document.getElementById('f').submit()"};
}
QList<DifferentialRoute> all() {
    return {load(), link(), script(), formPost()};
}

} // namespace DifferentialRoutes

QByteArray markedBody(const QByteArray &before) {
    // The mark's answer, for a page that leaves once it has loaded: left sooner, the page
    // may or may not have sent it, on either side.
    return before + "<p>target</p><script>window.__mark = 'ran';"
                    "window.__marked = fetch('/app-controls/mark?origin=' + "
                    "encodeURIComponent(self.origin)).catch(() => {});</script>";
}

ServiceStandIn::Page response(const QByteArray &contentType,
                              QList<QPair<QByteArray, QByteArray>> headers,
                              const QByteArray &before, int status) {
    return {status, markedBody(before), contentType, std::move(headers)};
}

namespace {

// Takes at once: one a core (each has two pages drawing), no more than a few.
int defaultLanes() {
    return std::clamp(QThread::idealThreadCount(), 2, 4);
}

// What the document shown is, as far as a page can tell.
const QString observation =
    QStringLiteral("JSON.stringify({text: document.body ? document.body.innerText : '', "
                   "mark: window.__mark || '', origin: self.origin, type: document.contentType, "
                   "hash: location.hash, history: history.length})");

// A request as the server saw it: what a page can make differ (the engine's own headers
// apart). A multipart boundary is the engine's random choice.
QString requestText(const ServiceStandIn::Request &request) {
    QByteArray type = request.headers.value("content-type");
    QByteArray body = request.body;
    if (const qsizetype at = type.indexOf("boundary="); at >= 0) {
        const QByteArray boundary = type.mid(at + 9);
        body.replace(boundary, "BOUNDARY");
        type = type.left(at + 9) + "BOUNDARY";
    }
    QString text = QString::fromLatin1(request.method) + ' ' + request.endpoint;
    if (!request.query.isEmpty())
        text += '?' + request.query;
    for (const QByteArray &name :
         {QByteArray("content-type"), QByteArray("cookie"), QByteArray("origin")}) {
        const QByteArray value = name == "content-type" ? type : request.headers.value(name);
        if (!value.isEmpty())
            text += QStringLiteral(" %1: %2").arg(QString::fromLatin1(name),
                                                  QString::fromLatin1(value));
    }
    if (!body.isEmpty())
        text += QStringLiteral(" body: ") + QString::fromLatin1(body.toPercentEncoding(" =&:;"));
    return text;
}

// The cookies a profile keeps, as its store tells them; made with the profile, so that it has
// heard of every cookie the profile ever kept.
class CookieWatch {
public:
    explicit CookieWatch(QWebEngineProfile &profile) {
        QWebEngineCookieStore *store = profile.cookieStore();
        QObject::connect(store, &QWebEngineCookieStore::cookieAdded, &m_context,
                         [this](const QNetworkCookie &cookie) {
                             m_cookies[key(cookie)] = cookie.name() + '=' + cookie.value();
                         });
        QObject::connect(store, &QWebEngineCookieStore::cookieRemoved, &m_context,
                         [this](const QNetworkCookie &cookie) { m_cookies.erase(key(cookie)); });
    }
    QStringList cookies() const {
        QStringList all;
        for (const auto &[key, cookie] : m_cookies)
            all.append(QString::fromLatin1(cookie));
        all.sort();
        return all;
    }
    bool empty() const { return m_cookies.empty(); }

private:
    static QByteArray key(const QNetworkCookie &cookie) {
        return cookie.name() + ';' + cookie.domain().toUtf8() + ';' + cookie.path().toUtf8();
    }
    QObject m_context;
    std::map<QByteArray, QByteArray> m_cookies;
};

// Whether a page's loads have come to rest: every load started has ended, and nothing has
// changed for a while.
class LoadWatch {
public:
    explicit LoadWatch(QWebEnginePage &page) {
        QObject::connect(&page, &QWebEnginePage::loadingChanged, &m_context,
                         [this](const QWebEngineLoadingInfo &info) {
                             if (info.status() == QWebEngineLoadingInfo::LoadStartedStatus)
                                 ++m_started;
                             else
                                 ++m_ended;
                             m_since.restart();
                         });
        m_since.start();
    }
    bool resting() const { return loaded() && m_since.elapsed() > 500; }
    // Every load started has ended.
    bool loaded() const { return m_ended >= m_started; }

private:
    QObject m_context;
    int m_started = 0;
    int m_ended = 0;
    QElapsedTimer m_since;
};

// A script's answer, once the page gives it (the page may go first).
struct Evaluation {
    bool done = false;
    QString result;
};
std::shared_ptr<Evaluation> evaluate(QWebEnginePage &page, const QString &script) {
    auto evaluation = std::make_shared<Evaluation>();
    page.runJavaScript(script, [weak = std::weak_ptr(evaluation)](const QVariant &value) {
        if (const auto evaluation = weak.lock()) {
            evaluation->result = value.toString();
            evaluation->done = true;
        }
    });
    return evaluation;
}

// What the door told its owner, in order: a refusal or failure told before a load of its own
// that then finished was not the route's end.
struct DoorOwner : WebPageDelegate {
    QStringList told;
    QList<QUrl> finished;
    bool underWay = false; // a load of its own started, and has not finished
    bool toldLast = false; // a refusal or failure is the last thing told
    std::function<void()> started;

    bool allowNavigation(const WebNavigation &) const override { return true; }
    void navigationRefused(const WebNavigation &navigation) override {
        tell(QStringLiteral("refused ") + navigation.url.path());
    }
    // Every status the engine would show: the owner's own rules are not compared here.
    bool allowResponse(const QUrl &, int) override { return true; }
    void loadFailed(int code, const QString &description) override {
        tell(description.isEmpty() ? QStringLiteral("failed (%1)").arg(code) : description);
    }
    void loadStarted() override {
        underWay = true;
        if (started)
            started();
    }
    void loadFinished(const QUrl &url) override {
        finished.append(url);
        underWay = toldLast = false;
    }
    void forget() {
        told.clear();
        underWay = toldLast = false;
    }

private:
    void tell(const QString &what) {
        told.append(what);
        toldLast = true;
    }
};

// One side's profile, kept for every row it takes. Before each row its cookies are deleted
// through the profile's own store (and the row waits until the store has told every one
// gone), its visited links forgotten, and the row gets pages of its own (a fresh history and
// session storage) and stand-ins of its own: a fresh origin, so that nothing an origin keeps
// (storage, the HTTP cache, workers) is shared with another row.
class SideProfile {
public:
    virtual ~SideProfile() = default;
    virtual QWebEngineProfile &profile() = 0;
    CookieWatch &cookies() { return *m_cookies; }
    void clear() {
        profile().cookieStore()->deleteAllCookies();
        profile().clearAllVisitedLinks();
    }
    bool cleared() const { return m_cookies->empty(); }

protected:
    void watch() { m_cookies.emplace(profile()); }

private:
    std::optional<CookieWatch> m_cookies;
};

class PlainEngineProfile final : public SideProfile {
public:
    PlainEngineProfile() { watch(); }
    QWebEngineProfile &profile() override { return m_profile; }

private:
    QWebEngineProfile m_profile; // off the record
};

// The application's pages share the profile of the page they were made from.
class DoorProfile final : public SideProfile {
public:
    DoorProfile() {
        m_view.reset(m_root->createView(nullptr));
        watch();
    }
    ~DoorProfile() override {
        m_view.reset();
        m_root.reset();
    }
    QWebEngineProfile &profile() override {
        return *static_cast<QWebEngineView *>(m_view.get())->page()->profile();
    }
    std::unique_ptr<WebPage> newPage() { return m_root->createWindowPage(); }

private:
    std::unique_ptr<WebPage> m_root = createWebEnginePage();
    std::unique_ptr<QWidget> m_view;
};

// One page taking the route, at a stand-in of its own: both sides go step by step together.
class Side {
public:
    Side(ServiceStandIn &server, SideProfile &profile, const DifferentialRow &row,
         const DifferentialRoute &route)
        : m_server(server), m_profile(profile) {
        const auto page = [](const QByteArray &body) {
            return ServiceStandIn::Page{200, body, "text/html; charset=utf-8", {}};
        };
        // The entry writes a cookie, for what the target's response does to it.
        server.setPage("/entry", page("<p>entry</p><script>document.cookie = 'entry=1; path=/';"
                                      "</script>" +
                                      route.entry));
        server.setPage("/target", row.response);
        server.setPage("/elsewhere",
                       page("<p>elsewhere</p><script>window.__mark = 'elsewhere';</script>"));
    }
    virtual ~Side() = default;
    virtual QWebEnginePage &engine() = 0;
    virtual void loadEntry() = 0;
    virtual bool entered() const = 0;
    virtual void go(const DifferentialRoute &route) = 0;
    // The route's own step has been taken (the door answers its script once it ran).
    virtual bool gone() const { return true; }

    void watch() { m_loads.emplace(engine()); }
    virtual bool resting() const { return m_loads->resting(); }
    // The entry is loaded, no load is under way and the profile's store keeps the cookie its
    // script wrote: nothing of the entry is still to come.
    bool entryDone() const {
        return entered() && m_loads->loaded() && m_profile.cookies().cookies().contains("entry=1");
    }
    void observe() { m_observation = evaluate(engine(), observation); }
    bool observed() const { return m_observation->done; }
    void keepBefore() {
        m_outcome.shownBefore = normalised(m_observation->result);
        m_from = m_server.requests().size();
    }
    // The door's last word on the route so far is a refusal or failure (final once its page
    // rests as it was: nothing more is asked of the server).
    virtual bool refusedSoFar() const { return false; }
    bool targetAskedFor() const {
        const auto &requests = m_server.requests();
        return std::any_of(requests.begin() + qsizetype(m_from), requests.end(),
                           [](const auto &request) { return request.endpoint == "/target"; });
    }
    // What the page shows as last observed, and what reached the server and the store by now.
    virtual DifferentialOutcome outcome() const {
        DifferentialOutcome outcome = m_outcome;
        outcome.shown = normalised(m_observation->result);
        const auto &requests = m_server.requests();
        for (size_t i = m_from; i < requests.size(); ++i)
            outcome.requests.append(normalised(requestText(requests[i])));
        // A page's own requests race its navigations: only what was asked for counts.
        outcome.requests.sort();
        outcome.cookies = m_profile.cookies().cookies();
        return outcome;
    }

protected:
    // The stand-in's address, as each side's differs.
    QString normalised(QString text) const {
        const QString base = m_server.baseAddress();
        return text.replace(base, QStringLiteral("SERVICE"))
            .replace(QString::fromLatin1(base.toUtf8().toPercentEncoding()),
                     QStringLiteral("SERVICE"));
    }
    QUrl url(const QString &path) const { return QUrl(m_server.baseAddress() + path); }

    ServiceStandIn &m_server;
    SideProfile &m_profile;
    DifferentialOutcome m_outcome;

private:
    std::optional<LoadWatch> m_loads;
    std::shared_ptr<Evaluation> m_observation = std::make_shared<Evaluation>();
    size_t m_from = 0;
};

class PlainEngineSide final : public Side {
public:
    PlainEngineSide(ServiceStandIn &server, PlainEngineProfile &profile, const DifferentialRow &row,
                    const DifferentialRoute &route)
        : Side(server, profile, row, route), m_page(&profile.profile()) {
        m_page.setVisible(true);
        QObject::connect(&m_page, &QWebEnginePage::certificateError,
                         [](const QWebEngineCertificateError &error) {
                             auto copy = error;
                             copy.acceptCertificate(); // only the stand-in, on loopback
                         });
        QObject::connect(&m_page, &QWebEnginePage::loadFinished, &m_page,
                         [this](bool ok) { m_entered = m_entered || ok; });
        watch();
    }
    QWebEnginePage &engine() override { return m_page; }
    void loadEntry() override { m_page.load(url("/entry")); }
    bool entered() const override { return m_entered; }
    void go(const DifferentialRoute &route) override {
        if (route.go.isEmpty())
            m_page.load(url("/target"));
        else
            m_page.runJavaScript(route.go);
    }

private:
    QWebEnginePage m_page;
    bool m_entered = false;
};

// Runs the page's answer to its end, whatever becomes of whoever asked.
QCoro::Task<> settleInto(QCoro::Task<QJsonValue> task, std::shared_ptr<bool> done) {
    try {
        co_await std::move(task);
    } catch (const WebPageError &) {
    }
    *done = true;
}

class DoorSide final : public Side {
public:
    DoorSide(ServiceStandIn &server, DoorProfile &profile, const DifferentialRow &row,
             const DifferentialRoute &route)
        : Side(server, profile, row, route), m_page(profile.newPage()) {
        m_page->setDelegate(&m_owner);
        m_owner.started = [this] { m_startedAt = m_server.requests().size(); };
        m_askedSince.start();
        m_view.reset(m_page->createView(nullptr));
        watch();
    }
    ~DoorSide() override {
        m_page->setDelegate(nullptr);
        m_view.reset();
    }
    QWebEnginePage &engine() override {
        return *static_cast<QWebEngineView *>(m_view.get())->page();
    }
    void loadEntry() override { m_page->load(WebRequest::get(url("/entry"))); }
    bool entered() const override { return !m_owner.finished.isEmpty(); }
    void go(const DifferentialRoute &route) override {
        m_owner.forget();
        if (route.go.isEmpty())
            m_page->load(WebRequest::get(url("/target")));
        else
            settleInto(m_page->evaluate(route.go), m_gone = std::make_shared<bool>(false));
    }
    bool gone() const override { return *m_gone; }
    bool refusedSoFar() const override { return m_owner.toldLast; }
    // Its own requests are made outside the engine's loads: a load of its own is under way
    // until it finished, or its request reached the server (its answer may show nothing, or
    // be refused) and nothing reached the server for a while.
    bool resting() const override {
        const size_t asked = m_server.requests().size();
        if (asked != m_asked) {
            m_asked = asked;
            m_askedSince.restart();
        }
        return Side::resting() && m_askedSince.hasExpired(500) &&
               (!m_owner.underWay || asked > m_startedAt);
    }
    DifferentialOutcome outcome() const override {
        DifferentialOutcome outcome = Side::outcome();
        // Judged by its last word: a failure it told of before a load of its own that
        // finished did not end the route.
        outcome.refused = refusedSoFar();
        outcome.told = m_owner.told.join(QStringLiteral("; "));
        return outcome;
    }

private:
    DoorOwner m_owner;
    size_t m_startedAt = 0;
    mutable size_t m_asked = 0;
    mutable QElapsedTimer m_askedSince;
    std::unique_ptr<WebPage> m_page;
    std::unique_ptr<QWidget> m_view;
    std::shared_ptr<bool> m_gone = std::make_shared<bool>(true);
};

// The two profiles one row after another takes.
struct Lane {
    PlainEngineProfile engine;
    DoorProfile door;
};

// One route of one row, taken by both sides of a lane step by step: advance() takes each step
// whose event has come, and never waits itself, so that several takes go side by side.
class Take {
public:
    Take(Lane &lane, ServiceStandIn &engineServer, ServiceStandIn &doorServer,
         const DifferentialRow &row, const DifferentialRoute &route)
        : m_lane(lane), m_engineServer(engineServer), m_doorServer(doorServer), m_row(row),
          m_route(route) {
        m_lane.engine.clear();
        m_lane.door.clear();
        m_since.start();
    }
    // True once the outcomes are in.
    bool advance() {
        while (m_step != Step::done && stepTaken()) {
            m_step = Step(int(m_step) + 1);
            m_since.restart();
            begin();
        }
        return m_step == Step::done;
    }
    std::pair<DifferentialOutcome, DifferentialOutcome> outcomes() const { return m_outcomes; }
    // What did not come in time, in the order of the steps.
    const QStringList &failures() const { return m_failures; }

private:
    enum class Step {
        clearing,
        entering,
        enteredRest,
        before,
        going,
        goneRest,
        settling,
        settledRest,
        after,
        done
    };
    bool all(const std::function<bool(const Side &)> &condition) const {
        return condition(*m_engine) && condition(*m_door);
    }
    bool late(int ms) const { return m_since.elapsed() > ms; }
    bool agreed() const {
        const DifferentialOutcome door = m_door->outcome();
        const DifferentialOutcome engine = m_engine->outcome();
        // A refusal is the door's last word only while its page shows what it showed before:
        // one whose page moved on is still going (a failure it told of before its own load).
        return (door.refused && door.shown == door.shownBefore) ||
               (door.shown == engine.shown && door.requests == engine.requests &&
                door.cookies == engine.cookies);
    }
    // Both sides' pages told what they show. A page that navigates as it is asked may drop
    // the question: it is asked again, on a busy computer as long as it takes.
    bool observedBoth() {
        if (all([](const Side &side) { return side.observed(); }))
            return true;
        if (timedOut(60000, QStringLiteral("a page never told what it shows")))
            return true;
        if (m_asked.hasExpired(5000)) {
            for (Side *side : {static_cast<Side *>(&*m_engine), static_cast<Side *>(&*m_door)})
                if (!side->observed())
                    side->observe();
            m_asked.restart();
        }
        return false;
    }
    bool timedOut(int ms, const QString &what) {
        if (!late(ms))
            return false;
        m_failures.append(what);
        return true;
    }
    // Whether the current step is over: its event came, or its time is up.
    bool stepTaken() {
        switch (m_step) {
        case Step::clearing:
            return (m_lane.engine.cleared() && m_lane.door.cleared()) ||
                   timedOut(60000, QStringLiteral("the row before's cookies were not cleared"));
        case Step::entering:
            return all([](const Side &side) { return side.entered(); }) ||
                   timedOut(60000, QStringLiteral("the entry page"));
        case Step::enteredRest:
            return all([](const Side &side) { return side.entryDone(); }) ||
                   timedOut(60000, QStringLiteral("the entry page did not come to rest"));
        case Step::goneRest:
        case Step::settledRest:
            return all([](const Side &side) { return side.resting(); }) || late(30000);
        case Step::before:
            return observedBoth();
        case Step::after:
            if (!observedBoth())
                return false;
            // A side slower than the other (a busy computer) is waited for: the door is
            // taken to have done what the engine did once it shows and asked for the same,
            // and a refusal that left its page as it was is final. What a side does late,
            // the other not at all, is a difference once the wait is over.
            if (agreed() || m_agreeing.hasExpired(agreeingMs))
                return true;
            m_step = Step::settledRest;
            m_since.restart();
            return false;
        case Step::going:
            // The request itself, or the door's last word that it refused the route. What
            // the document does once loaded (its script's request, a refresh) comes after.
            return all([](const Side &side) {
                       return side.gone() && (side.targetAskedFor() || side.refusedSoFar());
                   }) ||
                   timedOut(60000, QStringLiteral("neither the request nor a refusal came"));
        case Step::settling:
            return late(200 + m_row.settleMs);
        case Step::done:
            return false;
        }
        return false;
    }
    // Starts the step just come to.
    void begin() {
        switch (m_step) {
        case Step::entering:
            m_engine.emplace(m_engineServer, m_lane.engine, m_row, m_route);
            m_door.emplace(m_doorServer, m_lane.door, m_row, m_route);
            m_engine->loadEntry();
            m_door->loadEntry();
            break;
        case Step::settledRest:
            if (!m_agreeing.isValid())
                m_agreeing.start();
            break;
        case Step::before:
        case Step::after:
            m_engine->observe();
            m_door->observe();
            m_asked.start();
            break;
        case Step::going:
            for (Side *side : {static_cast<Side *>(&*m_engine), static_cast<Side *>(&*m_door)}) {
                side->keepBefore();
                side->go(m_route);
            }
            break;
        case Step::done:
            m_outcomes = {m_engine->outcome(), m_door->outcome()};
            // The pages go with the row: none of them acts on the next.
            m_door.reset();
            m_engine.reset();
            break;
        default:
            break;
        }
    }

    Lane &m_lane;
    ServiceStandIn &m_engineServer;
    ServiceStandIn &m_doorServer;
    const DifferentialRow &m_row;
    const DifferentialRoute m_route;
    Step m_step = Step::clearing;
    QElapsedTimer m_since;
    // Since the row settled, for a side that takes longer than the other.
    QElapsedTimer m_agreeing;
    // Since the pages were last asked what they show.
    QElapsedTimer m_asked;
    static constexpr int agreeingMs = 20000;
    std::optional<PlainEngineSide> m_engine;
    std::optional<DoorSide> m_door;
    std::pair<DifferentialOutcome, DifferentialOutcome> m_outcomes;
    QStringList m_failures;
};

// Runs the event loop until done() holds. The loop sleeps only until the next event (the
// engine's own tasks come through it), where QTest::qWaitFor sleeps between its passes.
void runUntil(const std::function<bool()> &done) {
    if (done())
        return;
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done())
            loop.quit();
    });
    poll.start(5);
    loop.exec();
}

} // namespace

std::pair<DifferentialOutcome, DifferentialOutcome> takeBoth(ServiceStandIn &engineServer,
                                                             ServiceStandIn &doorServer,
                                                             const DifferentialRow &row,
                                                             const DifferentialRoute &route) {
    Lane lane;
    Take take(lane, engineServer, doorServer, row, route);
    runUntil([&] { return take.advance(); });
    for (const QString &failure : take.failures())
        ADD_FAILURE() << failure.toStdString();
    return take.outcomes();
}
void expectSameOrRefused(const DifferentialOutcome &engine, const DifferentialOutcome &door) {
    const auto text = [](const QStringList &list) { return list.join('\n').toStdString(); };
    if (door.refused) {
        EXPECT_EQ(door.shown.toStdString(), door.shownBefore.toStdString())
            << "refused (" << door.told.toStdString() << ") yet the page changed";
        // Only the refused request itself (and its redirects) reached the server.
        for (const QString &request : door.requests)
            EXPECT_TRUE(request.contains(QLatin1String(" /target")))
                << "refused yet asked for: " << request.toStdString();
        for (const QString &cookie : door.cookies)
            EXPECT_TRUE(engine.cookies.contains(cookie))
                << "refused yet kept a cookie the engine does not: " << cookie.toStdString();
        return;
    }
    EXPECT_EQ(door.shown.toStdString(), engine.shown.toStdString());
    EXPECT_EQ(text(door.requests), text(engine.requests));
    EXPECT_EQ(text(door.cookies), text(engine.cookies));
}

std::vector<DifferentialTake> takeTable(const QList<DifferentialRow> &rows, int lanes) {
    // HOSTVRN_DIFFERENTIAL_ROWS=text runs only the rows whose names hold it.
    const QString only = qEnvironmentVariable("HOSTVRN_DIFFERENTIAL_ROWS");
    struct Work {
        DifferentialTake result;
        // Kept to the end of the table: no later row's stand-in gets its port, its origin.
        ServiceStandIn engineServer;
        ServiceStandIn doorServer;
        std::optional<Take> take;
    };
    std::vector<std::unique_ptr<Work>> work;
    for (const DifferentialRow &row : rows) {
        if (!QString::fromStdString(row.name).contains(only))
            continue;
        for (const DifferentialRoute &route : row.routes) {
            work.push_back(std::make_unique<Work>());
            work.back()->result.row = &row;
            work.back()->result.route = route;
        }
    }
    if (lanes <= 0)
        lanes = qEnvironmentVariableIntValue("HOSTVRN_DIFFERENTIAL_LANES");
    if (lanes <= 0)
        lanes = defaultLanes();
    lanes = int(std::min(size_t(lanes), work.size()));
    std::vector<std::unique_ptr<Lane>> laneProfiles;
    std::vector<Work *> running(size_t(lanes), nullptr);
    size_t next = 0;
    const auto finished = [&] {
        bool busy = false;
        for (size_t lane = 0; lane < running.size(); ++lane) {
            Work *&current = running[lane];
            if (current && current->take->advance()) {
                current->result.engine = current->take->outcomes().first;
                current->result.door = current->take->outcomes().second;
                current->result.failures = current->take->failures();
                current->take.reset();
                current = nullptr;
            }
            if (!current && next < work.size()) {
                if (laneProfiles.size() <= lane)
                    laneProfiles.push_back(std::make_unique<Lane>());
                current = work[next++].get();
                current->take.emplace(*laneProfiles[lane], current->engineServer,
                                      current->doorServer, *current->result.row,
                                      current->result.route);
            }
            busy = busy || current;
        }
        return !busy;
    };
    // Every step of a take ends in its own time.
    runUntil(finished);
    std::vector<DifferentialTake> results;
    for (auto &item : work)
        results.push_back(std::move(item->result));
    return results;
}

void runDifferentialTable(TrustedStandIn &, const QList<DifferentialRow> &rows) {
    const auto takes = takeTable(rows);
    for (const DifferentialTake &take : takes) {
        const DifferentialRow &row = *take.row;
        const DifferentialOutcome &door = take.door;
        SCOPED_TRACE(row.name + ", " + take.route.name.toStdString());
        for (const QString &failure : take.failures)
            ADD_FAILURE() << failure.toStdString();
        expectSameOrRefused(take.engine, door);
        if (!row.refusal.isEmpty()) {
            EXPECT_EQ(door.told.toStdString(), row.refusal.toStdString());
        }
        if (row.taken) {
            EXPECT_FALSE(door.refused) << door.told.toStdString();
        }
    }
}
