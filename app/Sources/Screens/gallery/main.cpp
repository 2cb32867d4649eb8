// Draws the application's screens with sample content into PNG files, one per screen and state.

#include "screens/LoginViewController.h"
#include "widgets/Style.h"

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QTimer>

#include <cstdlib>
#include <functional>
#include <iostream>

using namespace plumora;

namespace {

QString folder;

void settle(int milliseconds = 60)
{
    QEventLoop loop;
    QTimer::singleShot(milliseconds, &loop, &QEventLoop::quit);
    loop.exec();
}

void save(QWidget& widget, const QString& name)
{
    settle();
    const QString path = QDir(folder).filePath(name + ".png");
    if (!widget.grab().save(path))
        std::cerr << "Could not write " << path.toStdString() << '\n';
    else
        std::cout << path.toStdString() << '\n';
}

void login()
{
    LoginViewController screen;
    screen.resize(960, 620);
    screen.show();
    save(screen, "login");
    screen.emailTextField()->setText("ada@example.com");
    screen.passwordTextField()->setText("secret");
    screen.findChild<QLabel*>("loginErrorLabel")->setText("Please check your email and password.");
    screen.loginErrorView()->show();
    save(screen, "login-error");
}

} // namespace

int main(int argc, char** argv)
{
    QApplication application(argc, argv);
    if (argc < 2) {
        std::cerr << "usage: screens_gallery FOLDER\n";
        return 2;
    }
    folder = argv[1];
    QDir().mkpath(folder);
    style::apply(application);
    login();
    return 0;
}
