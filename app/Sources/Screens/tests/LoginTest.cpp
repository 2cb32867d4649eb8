#include "screens/LoginViewController.h"

#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

using namespace plumora;

TEST(EditingTextField, CommandShortcutsEditAndOtherModifiersPassThrough)
{
    EditingTextField field;
    field.setText("hello");
    field.deselect();
    QTest::keyClick(&field, Qt::Key_A, Qt::ControlModifier);
    EXPECT_EQ(field.selectedText(), "hello");
    QTest::keyClick(&field, Qt::Key_X, Qt::ControlModifier);
    EXPECT_EQ(field.text(), "");
    QTest::keyClick(&field, Qt::Key_V, Qt::ControlModifier);
    EXPECT_EQ(field.text(), "hello");
    QTest::keyClick(&field, Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(field.text(), "");
    QTest::keyClick(&field, Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(field.text(), "hello");

    const QKeyEvent withOption(QEvent::KeyPress, Qt::Key_A, Qt::ControlModifier | Qt::AltModifier);
    EXPECT_FALSE(field.performKeyEquivalent(withOption));
    const QKeyEvent otherKey(QEvent::KeyPress, Qt::Key_Q, Qt::ControlModifier);
    EXPECT_FALSE(field.performKeyEquivalent(otherKey));
}

TEST(LoginScreen, PagesTakeTheTypedAddressAndTheErrorPanelStartsHidden)
{
    std::vector<QUrl> opened;
    LoginViewController::setPageOpener([&](const QUrl& url) {
        opened.push_back(url);
        return true;
    });
    LoginViewController screen;
    screen.loadViewIfNeeded();
    EXPECT_TRUE(screen.loginErrorView()->isHidden());
    EXPECT_TRUE(screen.loginErrorLabel()->text().isEmpty());
    screen.emailTextField()->setText(" Ada+Calls@Example.com ");
    screen.signUpButton()->click();
    screen.forgotButton()->click();
    ASSERT_EQ(opened.size(), 2u);
    EXPECT_TRUE(opened[0].toString(QUrl::FullyEncoded).contains("accounts/register/?next="));
    EXPECT_EQ(opened[0].query(QUrl::FullyDecoded), "next= Ada+Calls@Example.com ");
    EXPECT_EQ(opened[1].query(QUrl::FullyDecoded), "email= Ada+Calls@Example.com ");
    screen.signInButton()->click();
    EXPECT_FALSE(screen.isBusy());
    LoginViewController::setPageOpener({});
}
