/*
 * Connects the program's screens into flows: sign-in, onboarding with its photo sheet, and the
 * viewer. ProgramCoordinator builds a child coordinator for each flow, gives it handlers for its
 * outcomes and puts its screen in the window. Screens report to their coordinator through a
 * delegate or button signals, the coordinator calls its handler, and the handler moves the program
 * to the next flow. Handlers that lead back to a coordinator hold it weakly, and replaced screens
 * are deleted only through the event loop, because a flow often ends inside a call from its own
 * screen.
 */
#include "Flows.h"

#include "kit/Storage.h"
#include "library/AvatarSettings.h"
#include "library/User.h"
#include "screens/CaptureViewController.h"
#include "screens/CustomizationProviding.h"
#include "screens/LoginViewController.h"
#include "screens/OnboardingViewController.h"
#include "settings/AnalyticsProvider.h"
#include "settings/SettingsManager.h"
#include "shell/AppDelegate.h"
#include "shell/Permissions.h"
#include "viewer/AvatarNode.h"
#include "viewer/SceneViewer.h"
#include "widgets/AvatarView.h"

#include <QBoxLayout>
#include <QComboBox>
#include <QMainWindow>
#include <QPointer>
#include <QPushButton>

#include <iostream>

namespace plumora {

namespace {

/// Puts `screen` in the window and lets the previous screen go once the current event is over, so that a screen
/// whose own button ended its flow is never deleted under its handler.
void setContent(QWidget* window, QWidget* screen)
{
    auto* main = qobject_cast<QMainWindow*>(window);
    // Without a QMainWindow nothing is placed, and the new screen stays with the caller.
    if (!main)
        return;
    // Taking the widget out passes its ownership here, so this function has to delete it.
    if (QWidget* previous = main->takeCentralWidget()) {
        previous->hide();
        previous->deleteLater();
    }
    main->setCentralWidget(screen);
}

/// Lets a screen go once the current event is over.
void release(QWidget* screen)
{
    if (!screen)
        return;
    screen->hide();
    // Once detached, the screen no longer belongs to the window it was shown over, and the posted
    // deletion is what ends it.
    screen->setParent(nullptr);
    screen->deleteLater();
}

/// The sign-in flow, whose coordinator belongs to the sign-in screen.
class LoginFlow : public Coordinator {
public:
    explicit LoginFlow(std::function<void()> completed) : login(std::make_shared<LoginCoordinator>())
    {
        // The handler is in place before anyone can ask the coordinator for its screen, so no
        // sign-in can finish unheard.
        login->loginCompletedHandler = std::move(completed);
    }
    std::shared_ptr<LoginCoordinator> login;
};

// Turns the photo screen's delegate calls into three handlers set by the owner; a handler left
// unset is skipped. It must be held by a shared_ptr, or weak_from_this() gives the screen an empty
// delegate.
class CaptureCoordinator : public Coordinator,
                           public CaptureViewControllerDelegate,
                           public std::enable_shared_from_this<CaptureCoordinator> {
public:
    ~CaptureCoordinator() override
    {
        // The flow usually ends inside a call from this very screen, so the screen is released for
        // later, not deleted here.
        release(captureViewController_);
        std::cout << "CaptureCoordinator deinit" << std::endl;
    }

    std::function<void()> captureCoordinatorCancelled;
    std::function<void(std::shared_ptr<kit::ImageFrame>)> captureCoordinatorFinished;
    std::function<void(std::shared_ptr<kit::AvatarModel>)> captureCoordinatorAvatarSelected;

    CaptureViewController* captureViewController()
    {
        // The screen is made on first use. Its delegate is weak, so the screen does not keep its
        // coordinator alive.
        if (!captureViewController_) {
            captureViewController_ = new CaptureViewController;
            captureViewController_->delegate = weak_from_this();
        }
        return captureViewController_;
    }
    // Creates the screen if there is none yet, and turns "shown" into the screen's "hidden" flag.
    void showCloseButton(bool shown) { captureViewController()->closeButtonHidden = !shown; }

    void photoCaptureCancelled() override
    {
        if (captureCoordinatorCancelled)
            captureCoordinatorCancelled();
    }
    void photoCaptureFinished(const std::shared_ptr<kit::ImageFrame>& frame) override
    {
        if (captureCoordinatorFinished)
            captureCoordinatorFinished(frame);
    }
    void photoCaptureAvatarSelected(const std::shared_ptr<kit::AvatarModel>& avatar) override
    {
        if (captureCoordinatorAvatarSelected)
            captureCoordinatorAvatarSelected(avatar);
    }

private:
    // Becomes null by itself when Qt deletes the screen, so the destructor never releases a dead
    // widget.
    QPointer<CaptureViewController> captureViewController_;
};

// Owns the onboarding steps and opens the photo sheet as a child flow. Results of the sheet go
// back into the onboarding screen, while a cancelled generation or a finished avatar goes out
// through the two handlers. It too must be held by a shared_ptr.
class OnboardingCoordinator : public Coordinator,
                              public OnboardingViewControllerDelegate,
                              public std::enable_shared_from_this<OnboardingCoordinator> {
public:
    ~OnboardingCoordinator() override { std::cout << "OnboardingCoordinator deinit" << std::endl; }

    std::function<void()> generationCancelled;
    std::function<void(std::shared_ptr<kit::AvatarModel>)> customizeCompletedHandler;
    /// Kept after the flow ends only by the window, which releases it with the next screen.
    QPointer<QWidget> sheetParent;

    OnboardingViewController* onboardingViewController()
    {
        // Unlike the photo sheet, this screen is not released by its coordinator's destructor: it
        // sits in the window, and setContent() lets it go when the next screen comes.
        if (!onboardingViewController_) {
            onboardingViewController_ = new OnboardingViewController;
            onboardingViewController_->delegate = weak_from_this();
        }
        return onboardingViewController_;
    }

    void startCapture()
    {
        AnalyticsProvider::send({{"t", "pageview"}, {"dp", "Take Picture"}});
        auto capture = std::make_shared<CaptureCoordinator>();
        std::weak_ptr<OnboardingCoordinator> weakSelf = weak_from_this();
        std::weak_ptr<CaptureCoordinator> weakCapture = capture;
        // Both pointers are weak because the capture stores the handlers that contain this
        // function; a strong pointer to it would form a cycle and it would never be destroyed.
        const auto finish = [weakSelf, weakCapture] {
            auto self = weakSelf.lock();
            auto sheet = weakCapture.lock();
            if (self && sheet)
                self->removeChildCoordinator(sheet.get());
        };
        capture->captureCoordinatorCancelled = [weakSelf, finish] {
            if (auto self = weakSelf.lock())
                self->onboardingViewController()->showTutorial();
            // This comes last in each handler: removing the child can drop the last owner of the
            // capture, and with it the handler that is running.
            finish();
        };
        capture->captureCoordinatorFinished = [weakSelf, finish](std::shared_ptr<kit::ImageFrame> image) {
            // One of the two arguments is null: a new photo starts a generation from the image,
            // while a selected avatar is passed on as it is.
            if (auto self = weakSelf.lock())
                self->onboardingViewController()->startGeneration(std::move(image), nullptr);
            finish();
        };
        capture->captureCoordinatorAvatarSelected = [weakSelf, finish](std::shared_ptr<kit::AvatarModel> avatar) {
            if (auto self = weakSelf.lock())
                self->onboardingViewController()->startGeneration(nullptr, std::move(avatar));
            finish();
        };
        capture->showCloseButton(true);
        // The local pointer ends with this method and the handlers hold only weak ones, so being a
        // child is what keeps the sheet's flow alive.
        addChildCoordinator(capture);
        // The photo sheet: a window-modal dialog over the onboarding screen.
        CaptureViewController* sheet = capture->captureViewController();
        // Setting the parent together with window flags hides a widget, and modality takes effect
        // only when a window is shown, so show() must follow both.
        sheet->setParent(onboardingViewController()->window(), Qt::Sheet | Qt::Dialog);
        sheet->setWindowModality(Qt::WindowModal);
        sheet->setWindowTitle("Choose a photo");
        // The sheet is at least 720 by 640 and grows if its hint is larger.
        sheet->resize(sheet->sizeHint().expandedTo(QSize(720, 640)));
        // Half the sheet's size is taken off the window's centre: a sheet of 720 by 640 starts 360
        // pixels left of it and 320 above.
        if (QWidget* main = onboardingViewController()->window())
            sheet->move(main->geometry().center() - QPoint(sheet->width() / 2, sheet->height() / 2));
        sheet->show();
    }

    void onboardingCancelled() override
    {
        if (generationCancelled)
            generationCancelled();
    }
    void onboardingTutorialPassed() override { AnalyticsProvider::logEvent("Tutorial", "Tutorial"); }
    void onboardingPrivacyShown() override { AnalyticsProvider::logEvent("Tutorial", "Privacy Showed"); }
    void onboardingTakePicture() override
    {
        AnalyticsProvider::logEvent("Tutorial", "Tutorial Finished");
        startCapture();
    }
    void onboardingCustomizeCompleted(const std::shared_ptr<kit::AvatarModel>& avatar) override
    {
        // An avatar that is null or not downloaded yet is ignored, and the onboarding screen stays
        // where it is.
        if (avatar && avatar->isDownloaded() && customizeCompletedHandler)
            customizeCompletedHandler(avatar);
    }
    void onboardingGenerationCompleted(const std::shared_ptr<kit::AvatarModel>& avatar) override
    {
        // A finished generation takes the same way out as a finished customization, with the same
        // checks.
        onboardingCustomizeCompleted(avatar);
    }

private:
    QPointer<OnboardingViewController> onboardingViewController_;
};

/// The viewer flow: the avatar with its background, a new avatar, and sign-out.
class ViewerCoordinator : public Coordinator {
public:
    ~ViewerCoordinator() override { std::cout << "ViewerCoordinator deinit" << std::endl; }

    std::function<void()> createNewAvatar;
    std::function<void()> logout;
    QPointer<QWidget> viewerViewController;

    // Builds the screen and returns it without placing it; the avatar must not be null, as its
    // settings are read here. The connections end with the screen, but their handlers use this
    // coordinator, so it has to live as long as the buttons can be pressed.
    QWidget* start(const std::shared_ptr<kit::AvatarModel>& avatar)
    {
        // The current user is set from storage first, because the background list below reads that
        // user's own pictures.
        SettingsManager::setCurrentUser(std::make_shared<User>(kit::Storage::user()));
        Permissions::requestVideoAccess();
        Permissions::requestAudioAccess();
        avatar_ = avatar;

        auto* screen = new QWidget;
        screen->setObjectName("ViewerViewController");
        auto* layout = new QVBoxLayout(screen);
        layout->setContentsMargins(0, 0, 0, 0);
        viewer_ = SCN3DAvatarViewer::make({0, 0, 720, 480});
        provider_ = makeCustomizationProvider(avatar);
        // There may be no provider for an avatar. Where there is one, it gets its mode and viewer
        // before it is attached.
        if (provider_) {
            provider_->setMode(AvatarCustomizationMode::plugin);
            provider_->setViewer(viewer_);
            provider_->attachViewer();
        }
        auto* view = new AvatarView(viewer_, screen);
        view->setObjectName("viewer");
        view->setMirrored(true);
        layout->addWidget(view, 1);

        auto* bar = new QHBoxLayout;
        bar->setContentsMargins(16, 12, 16, 12);
        bar->setSpacing(12);
        auto* backgrounds = new QComboBox(screen);
        backgrounds->setObjectName("backgroundChooser");
        backgrounds->setAccessibleName("Background");
        // The label is for the reader and the data holds the id: "Background 3" carries "bg3".
        for (int n = 1; n <= 10; ++n)
            backgrounds->addItem(QString("Background %1").arg(n), QString("bg%1").arg(n));
        // Own pictures all share one label; only the id in the data tells them apart.
        if (const auto user = SettingsManager::currentUser())
            for (const std::string& id : user->backgroundIDs())
                backgrounds->addItem("Own picture", QString::fromStdString(id));
        AvatarSettings settings(*avatar);
        const int stored = backgrounds->findData(QString::fromStdString(settings.backgroundID().value_or("bg1")));
        // findData() gives -1 for an id that is no longer in the list, for example a removed
        // picture; the chooser then falls back to index 0, which is "bg1".
        backgrounds->setCurrentIndex(std::max(stored, 0));
        viewer_->setAvatarBackgroundId(backgrounds->currentData().toString().toStdString());
        // Connected only after the stored choice was selected, so restoring it does not count as a
        // change and is not written back.
        QObject::connect(backgrounds, &QComboBox::currentIndexChanged, screen, [this, backgrounds] {
            const std::string id = backgrounds->currentData().toString().toStdString();
            // Stored before it is applied, since applyBackground() is given no id.
            AvatarSettings(*avatar_).setBackgroundID(id);
            if (provider_)
                provider_->applyBackground();
            else
                viewer_->setAvatarBackgroundId(id);
        });
        auto* newAvatar = new QPushButton("New Avatar", screen);
        newAvatar->setObjectName("createAvatarButton");
        auto* signOut = new QPushButton("Sign Out", screen);
        signOut->setObjectName("logoutButton");
        // The handler is looked up at the click, not now: the owner sets it only after start() has
        // returned.
        QObject::connect(newAvatar, &QPushButton::clicked, screen, [this] {
            if (createNewAvatar)
                createNewAvatar();
        });
        QObject::connect(signOut, &QPushButton::clicked, screen, [this] {
            if (logout)
                logout();
        });
        bar->addWidget(backgrounds);
        bar->addStretch(1);
        bar->addWidget(newAvatar);
        bar->addWidget(signOut);
        layout->addLayout(bar);
        viewerViewController = screen;
        if (AppDelegate* delegate = AppDelegate::current()) {
            delegate->statusVC()->avatarModel = avatar;
            delegate->statusVC()->refreshAvatarImage();
        }
        return screen;
    }

    // Undoes what start() shared with the rest of the program: the status view loses the avatar,
    // later clicks find no handler, and a running animation manager is stopped.
    void destroy() override
    {
        if (AppDelegate* delegate = AppDelegate::current()) {
            delegate->statusVC()->avatarModel = nullptr;
            delegate->statusVC()->refreshAvatarImage();
        }
        createNewAvatar = nullptr;
        logout = nullptr;
        if (provider_ && provider_->animationManager())
            provider_->animationManager()->stop();
    }

private:
    std::shared_ptr<kit::AvatarModel> avatar_;
    std::shared_ptr<SCN3DAvatarViewer> viewer_;
    std::shared_ptr<AvatarCustomizationProviding> provider_;
};

// Supplies the screens for the steps of AppCoordinator. The handlers it gives to child flows hold
// it weakly, so it must be created as a shared_ptr, and a late call after its end does nothing.
class ProgramCoordinator : public AppCoordinator, public std::enable_shared_from_this<ProgramCoordinator> {
public:
    using AppCoordinator::AppCoordinator;

protected:
    void presentLogin() override
    {
        std::weak_ptr<ProgramCoordinator> weakSelf = weak_from_this();
        auto flow = std::make_shared<LoginFlow>([weakSelf] {
            if (auto self = weakSelf.lock())
                self->start(false);
        });
        addChildCoordinator(flow);
        setContent(window, flow->login->loginViewController());
    }

    // The first match wins: an avatar, then an image, then a skipped tutorial, and otherwise the
    // welcome page. An image passed along with an avatar is therefore not used.
    void presentOnboarding(std::shared_ptr<const kit::ImageFrame> image, std::shared_ptr<kit::AvatarModel> avatar,
                           bool skipTutorial) override
    {
        std::weak_ptr<ProgramCoordinator> weakSelf = weak_from_this();
        auto onboarding = std::make_shared<OnboardingCoordinator>();
        onboarding->generationCancelled = [weakSelf] {
            if (auto self = weakSelf.lock())
                self->start(false);
        };
        onboarding->customizeCompletedHandler = [weakSelf](std::shared_ptr<kit::AvatarModel> finished) {
            if (auto self = weakSelf.lock())
                self->showViewer(std::move(finished), true);
        };
        addChildCoordinator(onboarding);
        OnboardingViewController* screen = onboarding->onboardingViewController();
        // The screen must be in the window first: startCapture() takes the screen's window as the
        // parent of its sheet and centres the sheet on it.
        setContent(window, screen);
        if (avatar) {
            screen->startGeneration(nullptr, std::move(avatar));
        } else if (image) {
            // The image comes in as const, so the screen gets a copy of its own.
            screen->startGeneration(std::make_shared<kit::ImageFrame>(*image), nullptr);
        } else if (skipTutorial) {
            // Logs the same event as a tutorial that was passed through to its end, as both lead
            // to the photo sheet.
            AnalyticsProvider::logEvent("Tutorial", "Tutorial Finished");
            onboarding->startCapture();
        } else {
            screen->showWelcome();
        }
    }

    void presentViewer(std::shared_ptr<kit::AvatarModel> avatar, bool) override
    {
        std::weak_ptr<ProgramCoordinator> weakSelf = weak_from_this();
        auto viewer = std::make_shared<ViewerCoordinator>();
        QWidget* screen = viewer->start(avatar);
        // Setting the handlers after start() is early enough, because clicks arrive only once the
        // event loop runs again.
        viewer->createNewAvatar = [weakSelf] {
            // Both sources are null and the tutorial is skipped, which in presentOnboarding()
            // leads straight to the photo sheet.
            if (auto self = weakSelf.lock())
                self->showOnboarding(nullptr, nullptr, true);
        };
        // Only the settings are told here; this handler does not change the screen itself.
        viewer->logout = [] { SettingsManager::logout(); };
        addChildCoordinator(viewer);
        setContent(window, screen);
    }
};

} // namespace

std::shared_ptr<AppCoordinator> makeProgramCoordinator(QWidget* window)
{
    // The shared_ptr is a requirement, not a convenience: the present methods call
    // weak_from_this(). Callers see only the base type.
    return std::make_shared<ProgramCoordinator>(window);
}

} // namespace plumora
