#include "EngineDifferential.h"

#include "RunTask.h"

#include <QElapsedTimer>
#include <QNetworkCookie>
#include <QWebEngineCertificateError>
#include <QWebEngineCookieStore>
#include <QWebEngineLoadingInfo>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>
#include <gtest/gtest.h>
#include <map>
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
    return before + "<p>target</p><script>window.__mark = 'ran';"
                    "fetch('/app-controls/mark?origin=' + encodeURIComponent(self.origin))"
                    ".catch(() => {});</script>";
}

ServiceStandIn::Page response(const QByteArray &contentType,
                              QList<QPair<QByteArray, QByteArray>> headers,
                              const QByteArray &before, int status) {
    return {status, markedBody(before), contentType, std::move(headers)};
}

namespace {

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

// The cookies a profile keeps, as its store tells them.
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
    bool resting() const { return m_ended >= m_started && m_since.elapsed() > 500; }

private:
    QObject m_context;
    int m_started = 0;
    int m_ended = 0;
    QElapsedTimer m_since;
};

QString evaluated(QWebEnginePage &page, const QString &script) {
    QString result;
    bool done = false;
    page.runJavaScript(script, [&](const QVariant &value) {
        result = value.toString();
        done = true;
    });
    eventually([&] { return done; }, 5000);
    return result;
}

struct DoorOwner : WebPageDelegate {
    QStringList told;
    QList<QUrl> finished;

    bool allowNavigation(const WebNavigation &) const override { return true; }
    void navigationRefused(const WebNavigation &navigation) override {
        told.append(QStringLiteral("refused ") + navigation.url.path());
    }
    // Every status the engine would show: the owner's own rules are not compared here.
    bool allowResponse(const QUrl &, int) override { return true; }
    void loadFailed(int, const QString &description) override { told.append(description); }
    void loadFinished(const QUrl &url) override { finished.append(url); }
};

// One page taking the route, at a stand-in of its own: both sides go step by step together.
class Side {
public:
    Side(ServiceStandIn &server, const DifferentialRow &row, const DifferentialRoute &route)
        : m_server(server) {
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

    void watch() {
        m_cookies.emplace(*engine().profile());
        m_loads.emplace(engine());
    }
    bool resting() const { return m_loads->resting(); }
    void observeBefore() {
        m_outcome.shownBefore = normalised(evaluated(engine(), observation));
        m_from = m_server.requests().size();
    }
    // The door told its owner it refused the route: nothing more is asked of the server.
    virtual bool refusedSoFar() const { return false; }
    bool targetAskedFor() const {
        const auto &requests = m_server.requests();
        return std::any_of(requests.begin() + qsizetype(m_from), requests.end(),
                           [](const auto &request) { return request.endpoint == "/target"; });
    }
    virtual DifferentialOutcome outcome() {
        m_outcome.shown = normalised(evaluated(engine(), observation));
        const auto &requests = m_server.requests();
        for (size_t i = m_from; i < requests.size(); ++i)
            m_outcome.requests.append(normalised(requestText(requests[i])));
        // A page's own requests race its navigations: only what was asked for counts.
        m_outcome.requests.sort();
        m_outcome.cookies = m_cookies->cookies();
        return m_outcome;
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
    DifferentialOutcome m_outcome;

private:
    std::optional<CookieWatch> m_cookies;
    std::optional<LoadWatch> m_loads;
    size_t m_from = 0;
};

class PlainEngineSide final : public Side {
public:
    PlainEngineSide(ServiceStandIn &server, const DifferentialRow &row,
                    const DifferentialRoute &route)
        : Side(server, row, route) {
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
    QWebEngineProfile m_profile; // off the record
    QWebEnginePage m_page{&m_profile};
    bool m_entered = false;
};

class DoorSide final : public Side {
public:
    DoorSide(ServiceStandIn &server, const DifferentialRow &row, const DifferentialRoute &route)
        : Side(server, row, route) {
        m_page->setDelegate(&m_owner);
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
        m_owner.told.clear();
        if (route.go.isEmpty())
            m_page->load(WebRequest::get(url("/target")));
        else
            runTask(m_page->evaluate(route.go));
    }
    bool refusedSoFar() const override { return !m_owner.told.isEmpty(); }
    DifferentialOutcome outcome() override {
        m_outcome.refused = !m_owner.told.isEmpty();
        m_outcome.told = m_owner.told.join(QStringLiteral("; "));
        return Side::outcome();
    }

private:
    DoorOwner m_owner;
    std::unique_ptr<WebPage> m_page = createWebEnginePage();
    std::unique_ptr<QWidget> m_view;
};

} // namespace

std::pair<DifferentialOutcome, DifferentialOutcome> takeBoth(ServiceStandIn &engineServer,
                                                             ServiceStandIn &doorServer,
                                                             const DifferentialRow &row,
                                                             const DifferentialRoute &route) {
    PlainEngineSide engine(engineServer, row, route);
    DoorSide door(doorServer, row, route);
    Side *const sides[] = {&engine, &door};
    const auto all = [&](auto condition) {
        return std::all_of(std::begin(sides), std::end(sides), condition);
    };
    const auto rest = [&] {
        eventually([&] { return all([](Side *side) { return side->resting(); }); });
    };
    for (Side *side : sides)
        side->loadEntry();
    EXPECT_TRUE(eventually([&] { return all([](Side *side) { return side->entered(); }); }))
        << "the entry page";
    rest();
    for (Side *side : sides) {
        side->observeBefore();
        side->go(route);
    }
    // What the document does once loaded (its script's request, a refresh) comes after.
    eventually([&] {
        return all([](Side *side) { return side->targetAskedFor() || side->refusedSoFar(); });
    });
    rest();
    QTest::qWait(200 + row.settleMs);
    rest();
    return {engine.outcome(), door.outcome()};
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

void runDifferentialTable(TrustedStandIn &standIn, const QList<DifferentialRow> &rows) {
    ServiceStandIn engineServer;
    // HOSTVRN_DIFFERENTIAL_ROWS=text runs only the rows whose names hold it.
    const QString only = qEnvironmentVariable("HOSTVRN_DIFFERENTIAL_ROWS");
    for (const DifferentialRow &row : rows) {
        if (!QString::fromStdString(row.name).contains(only))
            continue;
        for (const DifferentialRoute &route : row.routes) {
            SCOPED_TRACE(row.name + ", " + route.name.toStdString());
            const auto [engine, door] = takeBoth(engineServer, standIn.server, row, route);
            expectSameOrRefused(engine, door);
            if (!row.refusal.isEmpty()) {
                EXPECT_EQ(door.told.toStdString(), row.refusal.toStdString());
            }
            if (row.taken) {
                EXPECT_FALSE(door.refused) << door.told.toStdString();
            }
        }
    }
}
