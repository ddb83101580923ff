/*
 * Tests BackendClient against a local ServiceStandIn service that records each request and answers
 * each endpoint with a preset reply. The fixture points the production server at the service,
 * registers one account, and restores the address and the time-outs afterwards. The tests cover
 * the shape of each request and how status codes and malformed bodies map to APIError kinds and
 * texts. They also check that redirects are refused, cookies ignored and extra JSON members
 * tolerated, and that time-outs and refused connections surface as NetworkError. The last test
 * checks that only exact base addresses name a server.
 */
#include "Services/BackendClient.h"

#include "AppInfo.h"
#include "ServiceStandIn.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>
#include <gtest/gtest.h>

namespace {

using Server = BackendClient::Server;

// The AppInfo key that gives the production base address; overriding it sends requests for
// Server::production to the local service.
const char *const productionKey = "HostVRNServerProduction";

class BackendClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Stops the set-up early when the service reports a certificate problem, so later failures
        // are not blamed on the client.
        ASSERT_EQ(ServiceStandIn::certificateError(), QString());
        AppInfo::overrideForTesting(productionKey, service.baseAddress());
        // The password holds a space and a quote, so the login test checks that they survive JSON
        // encoding unchanged.
        service.addAccount({"host@example.com", "pa ss\"", 42, "Host", "host@example.com", "tok"});
    }
    void TearDown() override {
        // Undefined removes the override again, so other tests see the normal address.
        AppInfo::overrideForTesting(productionKey, QJsonValue::Undefined);
        // nullopt restores the normal time-outs, so the short ones from the time-out test do not
        // carry over.
        BackendClient::setTimeoutsForTesting(std::nullopt);
    }

    // The error a call throws, as the user reads it; empty when it succeeded.
    template <typename T> QString failureText(QCoro::Task<T> &&task) {
        try {
            runTask(std::move(task));
        } catch (const UserFacingError &error) {
            return error.message();
        }
        return {};
    }

    void answerShowsWith(int status, const QByteArray &body,
                         QList<QPair<QByteArray, QByteArray>> headers = {}) {
        // Replaces the reply for the shows endpoint; every later hostShows call gets this answer.
        service.setReply("app-host-shows.ajax.php", ServiceStandIn::Reply{status, body, headers});
    }

    ServiceStandIn service;
    BackendClient client{Server::production};
};

TEST_F(BackendClientTest, SignInPostsTheFlatJsonObjectWithoutAuthorization) {
    const LoginResponse answer = runTask(client.login("host@example.com", "pa ss\""));
    EXPECT_TRUE(answer.ok);
    EXPECT_EQ(answer.token, "tok");
    EXPECT_EQ(answer.user, (Account{42, "Host", "host@example.com"}));

    // Exactly one request, so signing in makes no further calls.
    ASSERT_EQ(service.requests().size(), 1u);
    const ServiceStandIn::Request &request = service.requests().front();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.endpoint, "app-login.ajax.php");
    EXPECT_EQ(request.headers.value("accept"), "application/json");
    EXPECT_EQ(request.headers.value("content-type"), "application/json");
    // A sign-in carries neither a bearer token nor a cookie.
    EXPECT_FALSE(request.headers.contains("authorization"));
    EXPECT_FALSE(request.headers.contains("cookie"));
    const QJsonObject body = QJsonDocument::fromJson(request.body).object();
    // A flat object: the two credentials plus fixed app and platform members.
    EXPECT_EQ(body, (QJsonObject{{"username", "host@example.com"},
                                 {"password", "pa ss\""},
                                 {"app", "host-vrn"},
                                 {"platform", "macos"}}));
}

TEST_F(BackendClientTest, GetCarriesBearerTokenAndNoBody) {
    const MeResponse me = runTask(client.me("tok"));
    EXPECT_EQ(me.user.id, 42);
    const ServiceStandIn::Request &request = service.requests().back();
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.endpoint, "app-me.ajax.php");
    EXPECT_EQ(request.headers.value("authorization"), "Bearer tok");
    EXPECT_EQ(request.headers.value("accept"), "application/json");
    // A GET sends no content-type and an empty body.
    EXPECT_FALSE(request.headers.contains("content-type"));
    EXPECT_TRUE(request.body.isEmpty());

    // An empty token still sends the header.
    EXPECT_THROW(runTask(client.me("")), APIError);
    EXPECT_TRUE(service.requests().back().headers.value("authorization").startsWith("Bearer"));
}

TEST_F(BackendClientTest, StatusAndBodyFailuresGiveTheirTexts) {
    struct Case {
        int status;
        QByteArray body;
        QString text;
        // Without a code, the expected kind is invalidResponse and the status code 0.
        std::optional<int> code; // nullopt: invalidResponse
        QList<QPair<QByteArray, QByteArray>> headers = {};
    };
    const QString unexpected = "The server returned an unexpected response.";
    // The three 401 cases, with or without a WWW-Authenticate challenge, all give the sign-in
    // text. A 500 with a valid body still fails on its status. Unmapped statuses get the generic
    // "returned HTTP" text. A 2xx with HTML, an empty 204, a show without a title, or ok false
    // gives the unexpected-response text.
    const std::vector<Case> cases = {
        {401, "{}", "Your sign-in was rejected or has expired. Please sign in again.", 401},
        // A challenge is still an answer, not a failed authentication of the transport.
        {401,
         "{}",
         "Your sign-in was rejected or has expired. Please sign in again.",
         401,
         {{"WWW-Authenticate", "Bearer realm=\"app\""}}},
        {401,
         "{}",
         "Your sign-in was rejected or has expired. Please sign in again.",
         401,
         {{"WWW-Authenticate", "Basic realm=\"app\""}}},
        {403, "", "This account does not have host access.", 403},
        {404, "", "The app endpoint is unavailable on this server.", 404},
        {500, "{\"ok\":true,\"shows\":[]}", "Varnow returned HTTP 500.", 500},
        {418, "", "Varnow returned HTTP 418.", 418},
        {200, "<html><body>Welcome</body></html>", unexpected, std::nullopt},
        {204, "", unexpected, std::nullopt},
        {200, "{\"ok\":true,\"shows\":[{\"id\":1,\"status\":\"live\",\"role\":\"host\"}]}",
         unexpected, std::nullopt},
        {200, "{\"ok\":false}", unexpected, std::nullopt},
    };
    // Every case replaces the same endpoint's reply, so one fixture serves all of them.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.status);
        answerShowsWith(c.status, c.body, c.headers);
        try {
            runTask(client.hostShows("tok"));
            ADD_FAILURE() << "no error";
        } catch (const APIError &error) {
            EXPECT_EQ(error.message(), c.text);
            EXPECT_EQ(error.kind(),
                      c.code ? APIError::Kind::status : APIError::Kind::invalidResponse);
            EXPECT_EQ(error.statusCode(), c.code.value_or(0));
        }
    }
}

TEST_F(BackendClientTest, RedirectIsRefusedAndBecomesTheAnswer) {
    // Same origin and every redirect kind, the ones that keep a POST's method included.
    for (int status : {302, 301, 303, 307, 308}) {
        SCOPED_TRACE(status);
        service.setReply(
            "app-login.ajax.php",
            ServiceStandIn::Reply{
                status,
                {},
                {{"Location",
                  (service.baseAddress() + "/app-controls/app-me.ajax.php").toUtf8()}}});
        const size_t before = service.requests().size();
        try {
            runTask(client.login("host@example.com", "pa ss\""));
            ADD_FAILURE() << "redirect followed";
        } catch (const APIError &error) {
            EXPECT_TRUE(error.isStatus(status));
            EXPECT_EQ(error.message(), QStringLiteral("Varnow returned HTTP %1.").arg(status));
        }
        // Exactly one new request: the Location target is never fetched.
        EXPECT_EQ(service.requests().size(), before + 1);
    }
}

TEST_F(BackendClientTest, CookiesAreNeitherKeptNorSent) {
    // The second call shows that the cookie from the first reply is not sent back.
    answerShowsWith(200, "{\"ok\":true,\"shows\":[]}", {{"Set-Cookie", "sid=abc; Path=/"}});
    runTask(client.hostShows("tok"));
    runTask(client.hostShows("tok"));
    EXPECT_FALSE(service.requests().back().headers.contains("cookie"));
}

TEST_F(BackendClientTest, ExtraMembersAreIgnored) {
    // Unknown members, both at the top level and inside a show, must not stop decoding.
    answerShowsWith(200, "{\"ok\":true,\"extra\":[1],\"shows\":[{\"id\":7,\"title\":\"T\","
                         "\"status\":\"live\",\"role\":\"host\",\"colour\":\"red\"}]}");
    const ShowsResponse shows = runTask(client.hostShows("tok"));
    ASSERT_EQ(shows.shows.size(), 1);
    EXPECT_EQ(shows.shows.front().id, 7);
}

TEST_F(BackendClientTest, TransportFailuresAndTimeOutsCarryTheNetworkText) {
    // A stalled server: the idle time-out and the overall bound each end the call.
    auto silent = startSilentServer();
    AppInfo::overrideForTesting(productionKey,
                                QStringLiteral("https://127.0.0.1:%1").arg(silent->serverPort()));
    using std::chrono::milliseconds;
    // Each pair makes a different one of the two limits the short one (200 ms against 10 s), so
    // each limit must end the call with TimeoutError by itself.
    for (auto timeouts : {BackendClient::Timeouts{milliseconds(200), milliseconds(10000)},
                          BackendClient::Timeouts{milliseconds(10000), milliseconds(200)}}) {
        BackendClient::setTimeoutsForTesting(timeouts);
        try {
            runTask(client.me("tok"));
            ADD_FAILURE() << "no time-out";
        } catch (const NetworkError &error) {
            EXPECT_EQ(error.code(), QNetworkReply::TimeoutError);
            EXPECT_EQ(error.message(), "The request timed out.");
        }
    }

    // Nobody listening.
    const quint16 port = silent->serverPort();
    // Destroying the server frees its port, so the same address now has no listener and the
    // connection is refused. Only a non-empty message is required for this case, not a fixed text.
    silent.reset();
    AppInfo::overrideForTesting(productionKey, QStringLiteral("https://127.0.0.1:%1").arg(port));
    try {
        runTask(client.me("tok"));
        ADD_FAILURE() << "connected";
    } catch (const NetworkError &error) {
        EXPECT_EQ(error.code(), QNetworkReply::ConnectionRefusedError);
        EXPECT_FALSE(error.message().isEmpty());
    }
}

TEST(BackendServer, OnlyTheExactBaseAddressesNameAServer) {
    // The beta address is set for this test only and cleared at its end.
    AppInfo::overrideForTesting("HostVRNServerBeta", QStringLiteral("https://beta.example"));
    EXPECT_EQ(BackendClient::serverFromRawValue("https://beta.example"), Server::beta);
    EXPECT_EQ(BackendClient::serverFromRawValue(BackendClient::rawValue(Server::production)),
              Server::production);
    // A trailing slash, different letter case, empty text or a bare name each fail, since the
    // match is on the exact string.
    for (const QString &other : {QString("https://beta.example/"), QString("https://Beta.example"),
                                 QString(""), QString("beta")})
        EXPECT_EQ(BackendClient::serverFromRawValue(other), std::nullopt) << other.toStdString();
    AppInfo::overrideForTesting("HostVRNServerBeta", QJsonValue::Undefined);
    const auto all = BackendClient::allServers();
    // allServers lists development, beta, then production.
    EXPECT_EQ(std::vector<Server>(all.begin(), all.end()),
              (std::vector<Server>{Server::development, Server::beta, Server::production}));
}

} // namespace
