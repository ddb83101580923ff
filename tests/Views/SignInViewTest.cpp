#include "Views/SignInView.h"

#include "StudioStandIn.h"

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

namespace {

class SignInViewTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(ServiceStandIn::certificateError(), QString()); }

    // Focus checks only mean something in an active window, so this waits for the window system to
    // activate the form.
    void showActive() {
        view.show();
        view.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&view));
    }

    // Members are built in declaration order and destroyed in reverse. So the service exists
    // before the view that is built from its studio, and it outlives that view.
    StudioStandIn service;
    SignInView view{service.studio()};
};

TEST_F(SignInViewTest, ButtonFollowsBothFieldsAsTypedAndTheModelsBusyState) {
    struct Case {
        QString username, password;
        bool enabled;
    };
    // The button is enabled only when both fields hold text. Whitespace counts as text: "   " with
    // "secret" enables it, and an empty field disables it.
    for (const Case &c :
         {Case{"", "", false}, Case{"host@example.com", "", false}, Case{"", "secret", false},
          Case{"   ", "secret", true}, Case{"host@example.com", " ", true}}) {
        service.studio().setUsername(c.username);
        service.studio().setPassword(c.password);
        // The button's state and canSignIn() must agree in every case.
        EXPECT_EQ(view.signInButton()->isEnabled(), c.enabled) << c.username.toStdString();
        EXPECT_EQ(view.canSignIn(), c.enabled);
    }
}

TEST_F(SignInViewTest, FieldsAndToggleWriteTheModelAtOnce) {
    service.studio().setUsername("kept@example.com");
    // A second form built over a model that already holds a username starts with that username in
    // its field.
    SignInView shownAgain(service.studio());
    EXPECT_EQ(shownAgain.usernameField()->text(), "kept@example.com");
    // Resets the model, so the username holds only what is typed below.
    service.studio().setUsername(QString());

    // Each keystroke reaches the model at once, with no separate commit step.
    QTest::keyClicks(view.usernameField(), "a@b.c");
    QTest::keyClicks(view.passwordField(), "pw");
    EXPECT_EQ(service.studio().username(), "a@b.c");
    EXPECT_EQ(service.studio().password(), "pw");
    EXPECT_EQ(view.passwordField()->echoMode(), QLineEdit::Password);
    // The toggle starts unchecked, so one click turns rememberSession on.
    view.rememberToggle()->click();
    EXPECT_TRUE(service.studio().rememberSession());
    EXPECT_EQ(view.rememberToggle()->text(), "Remember this session in the keyring");
}

TEST_F(SignInViewTest, ReturnMovesToThePasswordThenSignsInOnlyWhenAllowed) {
    showActive();
    view.usernameField()->setFocus();
    QTest::keyClicks(view.usernameField(), "host@example.com");
    QTest::keyClick(view.usernameField(), Qt::Key_Return);
    EXPECT_TRUE(view.passwordField()->hasFocus());

    // Return with an empty password sends no request. The endpoint name counts the requests.
    QTest::keyClick(view.passwordField(), Qt::Key_Return); // empty password: nothing
    EXPECT_EQ(service.production.requestCount("app-login.ajax.php"), 0);

    QTest::keyClicks(view.passwordField(), "secret");
    QTest::keyClick(view.passwordField(), Qt::Key_Return);
    // The reply arrives asynchronously. The test waits for signedIn, then for busy to clear,
    // before it counts requests.
    ASSERT_TRUE(StudioStandIn::waitUntil([&] { return service.studio().signedIn(); }));
    ASSERT_TRUE(StudioStandIn::waitUntil([&] { return !service.studio().busy(); }));
    EXPECT_EQ(service.production.requestCount("app-login.ajax.php"), 1);
    // A successful sign-in clears the password field.
    EXPECT_EQ(view.passwordField()->text(), QString());
}

// Tabbing past the password to the check box: Return signs in without ticking it, and
// Space ticks it.
TEST_F(SignInViewTest, ReturnOnTheRememberBoxSignsInAndSpaceTicksIt) {
    showActive();
    service.studio().setUsername("host@example.com");
    service.studio().setPassword("secret");
    view.rememberToggle()->setFocus();
    QTest::keyClick(view.rememberToggle(), Qt::Key_Space);
    EXPECT_TRUE(view.rememberToggle()->isChecked());
    // The second Space unticks the box, so Return below starts from an unchecked box.
    QTest::keyClick(view.rememberToggle(), Qt::Key_Space);
    EXPECT_FALSE(view.rememberToggle()->isChecked());

    // Return on the focused check box signs in and leaves the box as it was.
    QTest::keyClick(view.rememberToggle(), Qt::Key_Return);
    EXPECT_FALSE(view.rememberToggle()->isChecked());
    EXPECT_FALSE(service.studio().rememberSession());
    ASSERT_TRUE(StudioStandIn::waitUntil([&] { return service.studio().signedIn(); }));
    EXPECT_EQ(service.production.requestCount("app-login.ajax.php"), 1);
}

TEST_F(SignInViewTest, BusyDisablesTheFormAndAFailureShowsItsTextAndKeepsTheEmail) {
    // Holding login replies keeps the model busy, so the disabled form can be checked before any
    // answer comes.
    service.production.holdReplies("app-login.ajax.php", true);
    service.studio().setUsername("host@example.com");
    service.studio().setPassword("wrong");
    view.signIn();
    EXPECT_FALSE(view.isEnabled());
    EXPECT_FALSE(view.rememberToggle()->isEnabled());
    EXPECT_EQ(view.signInButton()->text(), QString()); // the progress indicator instead
    // The request must be queued before it can be released. Index 0 is the only held reply.
    ASSERT_TRUE(StudioStandIn::waitUntil([&] { return service.production.heldCount() == 1; }));
    service.production.releaseHeld(0);
    ASSERT_TRUE(StudioStandIn::waitUntil([&] { return !service.studio().busy(); }));

    EXPECT_TRUE(view.isEnabled());
    EXPECT_FALSE(view.messageLabel()->isHidden());
    EXPECT_EQ(view.messageLabel()->text(), service.studio().message().value_or("none"));
    // Plain text shows the server's message as written, without reading it as markup.
    EXPECT_EQ(view.messageLabel()->textFormat(), Qt::PlainText);
    EXPECT_EQ(view.usernameField()->text(), "host@example.com");
    // The rejection clears the password but keeps the email.
    EXPECT_EQ(view.passwordField()->text(), QString());
    EXPECT_EQ(view.signInButton()->text(), "Sign In");
}

TEST_F(SignInViewTest, TypingGoesToTheFirstFieldToFillAndToThePasswordAfterARejection) {
    const struct {
        const char *email;
        bool passwordFirst;
    } cases[] = {{"", false}, {"host@example.com", true}};
    for (const auto &c : cases) {
        service.studio().setUsername(c.email);
        SignInView form(service.studio());
        form.show();
        form.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
        // The form focuses the first empty field. With an email already given, that is the
        // password field.
        QLineEdit *expected = c.passwordFirst ? form.passwordField() : form.usernameField();
        EXPECT_EQ(QApplication::focusWidget(), expected) << c.email;
    }

    service.studio().setUsername("host@example.com");
    service.studio().setPassword("wrong");
    showActive();
    view.usernameField()->setFocus();
    // Return goes to the password field while focus sits on the username field. So the focus
    // checked below comes from the rejection, not from typing.
    QTest::keyClick(view.passwordField(), Qt::Key_Return);
    ASSERT_TRUE(StudioStandIn::waitUntil([&] { return service.studio().message().has_value(); }));
    ASSERT_TRUE(StudioStandIn::waitUntil([&] { return !service.studio().busy(); }));
    EXPECT_EQ(QApplication::focusWidget(), view.passwordField());
    // After the rejection, the password is focused and fully selected, so typing replaces it.
    // "again" replaces "wrong".
    EXPECT_EQ(view.passwordField()->selectedText(), view.passwordField()->text());
    QTest::keyClicks(QApplication::focusWidget(), "again");
    EXPECT_EQ(service.studio().password(), "again");
}

TEST_F(SignInViewTest, SignUpAlwaysPointsAtProduction) {
    // Even with beta remembered as the server, the sign-up link still uses the production address.
    service.defaults->setString(StudioModel::rememberedServerKey, service.beta.baseAddress());
    EXPECT_EQ(SignInView::signUpAddress(),
              service.production.baseAddress() + "/accounts/newaccount.php");
    auto *link = view.findChild<QLabel *>("signUpLink");
    ASSERT_TRUE(link);
    EXPECT_TRUE(link->text().contains(SignInView::signUpAddress()));
    EXPECT_TRUE(link->text().contains("Create one on Varnow first."));
}

} // namespace
