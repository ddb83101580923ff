#include "StudioStandIn.h"
#include "Views/AdminServerChoiceView.h"
#include "Views/ServerPicker.h"
#include "Views/ServerSwitchView.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

namespace {

using Server = BackendClient::Server;
using Reply = ServiceStandIn::Reply;
const QString loginEndpoint = "app-login.ajax.php";

class ServerViewsTest : public ::testing::Test {
protected:
    // A failed ASSERT here skips the test body, so every test starts signed in with credentials
    // and waiting for a server choice.
    void SetUp() override {
        ASSERT_EQ(ServiceStandIn::certificateError(), QString());
        service.studio().setUsername("admin");
        service.studio().setPassword("adminpw");
        runTask(service.studio().signIn());
        ASSERT_TRUE(service.studio().awaitingServerChoice());
    }
    // The switch tests need a finished session on production; test 88 relies on its token being
    // "admin-production".
    void signInOnProduction() { runTask(service.studio().chooseServer(Server::production)); }

    StudioStandIn service;
};

// The production segment is labelled "Live", and the segment order comes from findChildren. A
// count of exactly 1 shows that Continue sent a single login request to production.
TEST_F(ServerViewsTest, ChoiceStartsAtLiveAndContinuesWithoutASecondSignIn) {
    AdminServerChoiceView choice(service.studio());
    EXPECT_EQ(choice.picker()->selection(), Server::production);
    QList<QString> labels;
    for (auto *segment : choice.picker()->findChildren<QPushButton *>())
        labels.append(segment->text());
    EXPECT_EQ(labels, (QList<QString>{"Dev", "Beta", "Live"}));
    choice.continueButton()->click();
    ASSERT_TRUE(StudioStandIn::waitUntil([&] { return service.studio().signedIn(); }));
    EXPECT_EQ(service.production.requestCount(loginEndpoint), 1);
    EXPECT_EQ(service.studio().server(), Server::production);
}

// Holding beta's login replies keeps the request pending, so the view is disabled and cancel()
// leaves the studio still awaiting a choice. After the 401 arrives, the view re-enables and shows
// the studio's message. A cancel while idle then leaves the choice and clears both the password
// and the message.
TEST_F(ServerViewsTest, ChoiceFailureStaysWithTheTextAndCancelIsRefusedWhileBusy) {
    AdminServerChoiceView choice(service.studio());
    service.beta.holdReplies(loginEndpoint, true);
    choice.picker()->setSelection(Server::beta);
    choice.continueButton()->click();
    EXPECT_FALSE(choice.isEnabled());
    choice.cancel();
    EXPECT_TRUE(service.studio().awaitingServerChoice());
    ASSERT_TRUE(StudioStandIn::waitUntil([&] { return service.beta.heldCount() == 1; }));
    // Answers the first held request with a 401 and a body whose ok is false.
    service.beta.releaseHeld(0, Reply{401, R"({"ok":false})", {}});
    ASSERT_TRUE(StudioStandIn::waitUntil([&] { return !service.studio().busy(); }));
    EXPECT_TRUE(choice.isEnabled());
    EXPECT_FALSE(choice.messageLabel()->isHidden());
    EXPECT_EQ(choice.messageLabel()->text(), *service.studio().message());
    EXPECT_TRUE(service.studio().awaitingServerChoice());

    choice.cancelButton()->click();
    EXPECT_FALSE(service.studio().awaitingServerChoice());
    EXPECT_EQ(service.studio().password(), QString());
    EXPECT_EQ(service.studio().message(), std::nullopt);
}

// The cases show four rules: the current server is never offered, a login of only whitespace is
// refused, an empty password is refused, and a login with surrounding spaces plus a one-space
// password is accepted.
TEST_F(ServerViewsTest, SwitchIsOfferedOnlyForAnotherServerWithLoginAndPassword) {
    signInOnProduction();
    ServerSwitchView sheet(service.studio(), Server::production, "admin");
    EXPECT_EQ(sheet.picker()->selection(), Server::production);
    struct Case {
        Server target;
        QString login, password;
        bool enabled;
    };
    for (const Case &c :
         {Case{Server::production, "admin", "pw", false}, Case{Server::beta, " \t\n", "pw", false},
          Case{Server::beta, "admin", "", false}, Case{Server::beta, " admin ", " ", true}}) {
        sheet.picker()->setSelection(c.target);
        sheet.loginField()->setText(c.login);
        sheet.passwordField()->setText(c.password);
        // Streaming the login names the failing case, and the button state must agree with
        // canSwitch().
        EXPECT_EQ(sheet.switchButton()->isEnabled(), c.enabled) << c.login.toStdString();
        EXPECT_EQ(sheet.canSwitch(), c.enabled);
    }
}

// Return in the password field starts the switch. Development rejects it, and the error names the
// server by its picker label "Dev". The password is cleared, the login is kept, the studio keeps
// its production server and token, and the dialog is never accepted.
TEST_F(ServerViewsTest, RejectedSwitchNamesTheServerAndKeepsTheSession) {
    signInOnProduction();
    ServerSwitchView sheet(service.studio(), Server::production, "admin");
    sheet.picker()->setSelection(Server::development);
    sheet.passwordField()->setText("wrong");
    QTest::keyClick(sheet.passwordField(), Qt::Key_Return);
    ASSERT_TRUE(StudioStandIn::waitUntil([&] { return !sheet.errorLabel()->isHidden(); }));
    EXPECT_EQ(sheet.errorLabel()->text(),
              "Dev rejected that sign-in. Enter the email or username and password for Dev.");
    EXPECT_EQ(sheet.passwordField()->text(), QString());
    EXPECT_EQ(sheet.loginField()->text(), "admin");
    EXPECT_EQ(service.studio().server(), Server::production);
    EXPECT_EQ(service.studio().token(), QString("admin-production"));
    EXPECT_EQ(sheet.result(), QDialog::Rejected);

    // Any other failure shows its own text.
    EXPECT_EQ(ServerSwitchView::failureText(APIError::status(403), Server::beta),
              APIError::status(403).message());
}

// open() shows the sheet, and the click starts the switch, which disables the button until it
// ends. On success the studio stores the trimmed username "admin" while the field keeps the raw
// text, and only the password is cleared.
TEST_F(ServerViewsTest, SuccessfulSwitchTrimsTheLoginAndClosesTheSheet) {
    signInOnProduction();
    ServerSwitchView sheet(service.studio(), Server::production, "admin");
    sheet.picker()->setSelection(Server::beta);
    sheet.loginField()->setText("  admin  ");
    sheet.passwordField()->setText("adminpw");
    sheet.open();
    sheet.switchButton()->click();
    EXPECT_FALSE(sheet.switchButton()->isEnabled());
    sheet.reject(); // busy: the sheet holds
    EXPECT_TRUE(sheet.isVisible());
    ASSERT_TRUE(StudioStandIn::waitUntil([&] { return sheet.result() == QDialog::Accepted; }));
    EXPECT_EQ(service.studio().server(), Server::beta);
    EXPECT_EQ(service.studio().username(), "admin");
    EXPECT_EQ(sheet.loginField()->text(), "  admin  ");
    EXPECT_EQ(sheet.passwordField()->text(), QString());
}

} // namespace
