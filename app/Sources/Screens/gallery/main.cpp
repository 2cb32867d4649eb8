// Draws the application's screens with sample content into PNG files, one per screen and state.

#include "screens/ImageConversion.h"
#include "screens/LoginViewController.h"
#include "screens/OnboardingViewController.h"
#include "screens/TutorialView.h"
#include "screens/WaitingProgressView.h"
#include "widgets/Style.h"
#include "widgets/Thumbnails.h"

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

QString samplePhoto;

void onboarding()
{
    OnboardingViewController screen;
    screen.resize(960, 680);
    screen.show();
    screen.showWelcome();
    save(screen, "onboarding-welcome");
    screen.showTutorial();
    if (auto* clip = screen.contentView()->findChild<TutorialView*>()) {
        clip->seek(1.8);
        save(screen, "onboarding-tutorial");
        clip->seek(7.6);
        save(screen, "onboarding-tutorial-end");
    }
    screen.seeRecomendationsButtonPressed();
    save(screen, "onboarding-recommendations");
    auto frame = std::make_shared<kit::ImageFrame>(toMat(loadImageUpright(samplePhoto)));
    frame->status = kit::FrameCheckStatus::incorrectFaceSize(0.4);
    screen.showGenerationPage(frame, nullptr);
    screen.progressView()->setState(WaitingProgressViewState::stage(WaitingProgressViewState::Case::generation, 58));
    save(screen, "onboarding-generation");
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
    samplePhoto = argc > 2 ? argv[2] : "/usr/share/matplotlib/mpl-data/sample_data/grace_hopper.jpg";
    QDir().mkpath(folder);
    style::apply(application);
    login();
    onboarding();
    return 0;
}
