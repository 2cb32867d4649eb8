/*
 * Checks the sign-in screen and its text field without a real browser or service. Openers
 * installed in the screen and in the network manager catch the pages and report whether a browser
 * took them, and a local address with no listener stands for a service that is down. Openers and
 * base addresses are global, so they have to be in place before the buttons are pressed, and a
 * test that sets an opener puts an empty one back at its end.
 */
#include "screens/LoginViewController.h"
#include "screens/Spinner.h"

#include "network/NetworkManager.h"

#include <defaults/UserDefaults.h>
#include <settings/SettingsManager.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QUrlQuery>
#include <gtest/gtest.h>

using namespace plumora;

TEST(EditingTextField, CommandShortcutsEditAndOtherModifiersPassThrough)
{
    EditingTextField field;
    field.setText("hello");
    // Nothing is selected at the start, so the selection checked below comes from the shortcut.
    field.deselect();
    QTest::keyClick(&field, Qt::Key_A, Qt::ControlModifier);
    EXPECT_EQ(field.selectedText(), "hello");
    // The steps build on each other: the cut fills the clipboard for the paste, and the paste is
    // the edit that undo takes back and redo restores.
    QTest::keyClick(&field, Qt::Key_X, Qt::ControlModifier);
    EXPECT_EQ(field.text(), "");
    QTest::keyClick(&field, Qt::Key_V, Qt::ControlModifier);
    EXPECT_EQ(field.text(), "hello");
    QTest::keyClick(&field, Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(field.text(), "");
    QTest::keyClick(&field, Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(field.text(), "hello");

    // A known shortcut with one more modifier is left unhandled, as is a key that has no editing
    // command.
    const QKeyEvent withOption(QEvent::KeyPress, Qt::Key_A, Qt::ControlModifier | Qt::AltModifier);
    EXPECT_FALSE(field.performKeyEquivalent(withOption));
    const QKeyEvent otherKey(QEvent::KeyPress, Qt::Key_Q, Qt::ControlModifier);
    EXPECT_FALSE(field.performKeyEquivalent(otherKey));
}

TEST(LoginScreen, PagesTakeTheTypedAddressAndTheErrorPanelStartsHidden)
{
    std::vector<QUrl> opened;
    // The opener refers to a local list, so it has to be replaced before the test ends. Answering
    // true reports that the page opened, which keeps the error panel hidden.
    LoginViewController::setPageOpener([&](const QUrl& url, const PageOpened& answer) {
        opened.push_back(url);
        answer(true);
    });
    LoginViewController screen;
    screen.loadViewIfNeeded();
    EXPECT_TRUE(screen.loginErrorView()->isHidden());
    EXPECT_TRUE(screen.loginErrorLabel()->text().isEmpty());
    // Spaces, capitals and the plus sign must reach both pages exactly as typed; a plus left bare
    // in a query can be read as a space.
    screen.emailTextField()->setText(" Ada+Calls@Example.com ");
    screen.signUpButton()->click();
    screen.forgotButton()->click();
    ASSERT_EQ(opened.size(), 2u);
    EXPECT_TRUE(opened[0].toString(QUrl::FullyEncoded).contains("accounts/register/?next="));
    EXPECT_EQ(opened[0].query(QUrl::FullyDecoded), "next= Ada+Calls@Example.com ");
    EXPECT_EQ(opened[1].query(QUrl::FullyDecoded), "email= Ada+Calls@Example.com ");
    EXPECT_TRUE(screen.loginErrorView()->isHidden());
    screen.signInButton()->click();
    EXPECT_FALSE(screen.isBusy());
    LoginViewController::setPageOpener({});
}

TEST(LoginScreen, APageThatNoBrowserTakesIsSaidSoAndItsAddressCopied)
{
    auto& suite = SettingsManager::sharedDefaults();
    suite.set("accounts_base_url", "http://127.0.0.1:8765/");
    NetworkManager::with("client", "secret");
    const auto noBrowser = [](const QUrl&, const PageOpened& answer) { answer(false); };
    // Two openers are needed: the sign-up page goes through the screen's own, the sign-in via the
    // site through the network manager's.
    LoginViewController::setPageOpener(noBrowser);
    NetworkManager::setBrowserOpener(noBrowser);
    LoginViewController screen;
    screen.loadViewIfNeeded();
    screen.emailTextField()->setText("ada@example.com");
    screen.signUpButton()->click();
    EXPECT_FALSE(screen.loginErrorView()->isHidden());
    EXPECT_TRUE(screen.loginErrorLabel()->text().startsWith("No browser opened the page."));
    // A refused page leaves its full address on the clipboard, in encoded form, ready to be pasted
    // into a browser.
    EXPECT_EQ(QGuiApplication::clipboard()->text(),
              NetworkManager::registrationPage("ada@example.com").toString(QUrl::FullyEncoded));

    // Cleared so that the address read below can only come from the second button.
    QGuiApplication::clipboard()->clear();
    screen.loginViaSiteButton()->click();
    EXPECT_TRUE(screen.loginErrorLabel()->text().startsWith("No browser opened the page."));
    const QUrl signIn(QGuiApplication::clipboard()->text());
    EXPECT_EQ(signIn.toString(QUrl::RemoveQuery), "http://127.0.0.1:8765/o/authorize/");
    EXPECT_EQ(QUrlQuery(signIn).queryItemValue("redirect_uri", QUrl::FullyDecoded), "plumoraapp://oauth/");
    // The refusal must also end the waiting state, or the spinner would turn for a page that never
    // opened.
    EXPECT_FALSE(static_cast<Spinner*>(screen.progressIndicator())->isAnimating());
    LoginViewController::setPageOpener({});
    NetworkManager::setBrowserOpener({});
    suite.remove("accounts_base_url");
}

// A service that does not answer is said to be out of reach, not taken for a wrong password; the service's own
// refusals keep their texts.
TEST(LoginScreen, ASignInWithNoServiceSaysThatItCannotBeReached)
{
    auto& suite = SettingsManager::sharedDefaults();
    // Nothing listens on the discard port of this machine.
    suite.set("api_base_url", "http://127.0.0.1:9/");
    suite.set("accounts_base_url", "http://127.0.0.1:9/");
    NetworkManager::with("client", "secret");
    LoginViewController screen;
    screen.loadViewIfNeeded();
    screen.emailTextField()->setText("ada@example.com");
    screen.passwordTextField()->setText("right password");
    screen.actionButton()->click();
    // The failure arrives through the event loop, which qWaitFor keeps running for up to ten
    // seconds until the panel shows.
    ASSERT_TRUE(QTest::qWaitFor([&screen] { return !screen.loginErrorView()->isHidden(); }, 10000));
    EXPECT_TRUE(screen.loginErrorLabel()->text().startsWith("The sign-in service cannot be reached."))
        << screen.loginErrorLabel()->text().toStdString();
    EXPECT_FALSE(screen.isBusy());

    // The text depends on the error alone, so these two cases need no request: a refused grant
    // points to the password, a 503 to the service.
    EXPECT_EQ(signInFailureText(NetworkError{"invalid_grant", 400, "invalid_grant"}),
              "Please check your email and password.");
    EXPECT_TRUE(signInFailureText(NetworkError{"Internal error", 503}).contains("not working right now (error 503)"));
}
