/*
 * Runs the avatar onboarding screen as a series of pages drawn with one set of widgets: welcome,
 * tutorial, recommendations, then photo with generation progress, ending in the finished avatar or
 * an error. The pages share one action button, and setAction decides which slot its next click
 * runs. Taking the picture and leaving the screen are handed to a weakly held delegate.
 * AvatarGeneratorManager reports back through handlers that startGeneration installs. A separate
 * photo check runs on a worker queue, and photoRound_ lets the screen drop its result once another
 * photo has taken over.
 */
#include "screens/OnboardingViewController.h"

#include "screens/Alerts.h"
#include "screens/ImageConversion.h"
#include "screens/RoundedContent.h"
#include "screens/TutorialView.h"
#include "screens/WaitingProgressView.h"
#include "widgets/AvatarView.h"
#include "widgets/Images.h"
#include "widgets/Style.h"
#include "widgets/Thumbnails.h"
#include "widgets/Views.h"

#include "kit/Queues.h"
#include "network/Localizator.h"
#include "settings/AnalyticsProvider.h"

#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <iostream>

namespace plumora {
namespace {

void sendPageView(const QString& page)
{
    AnalyticsProvider::send({{"t", "pageview"}, {"dp", page}});
}

// The returned widget has no parent; the constructor stores it and viewDidLoad hands it to the
// column layout, which makes the screen its owner. The cards and labels become its children
// through the layouts.
QWidget* makeRecommendations()
{
    auto* view = new QWidget;
    view->setObjectName("recommendationView");
    auto* layout = new QVBoxLayout(view);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);
    auto* heading = new QLabel(QObject::tr("For the best avatar"));
    style::setRole(heading, "heading");
    heading->setAlignment(Qt::AlignCenter);
    layout->addWidget(heading);
    struct Tip {
        const char* icon;
        const char* title;
        const char* text;
    };
    const Tip tips[] = {
        {"figure", "Face the camera", "Look straight ahead with your whole face in the picture."},
        {"testImageOnboarding", "Light your face evenly", "Soft daylight from the front; no strong shadows."},
        {"dragAndDrop", "Keep it neutral and sharp", "A calm expression, no glasses, 960 px or more each way."},
    };
    for (const Tip& tip : tips) {
        auto* card = new Surface("card");
        auto* row = new QHBoxLayout(card);
        row->setContentsMargins(14, 12, 14, 12);
        row->setSpacing(14);
        auto* icon = new QLabel;
        icon->setFixedSize(40, 40);
        // The icon is requested with a scale of 2 for a 40 by 40 label.
        icon->setPixmap(QPixmap::fromImage(images::image(tip.icon, QSize(40, 40), 2)));
        auto* texts = new QVBoxLayout;
        texts->setSpacing(2);
        auto* title = new QLabel(QObject::tr(tip.title));
        title->setStyleSheet("font-weight: 600;");
        auto* text = new QLabel(QObject::tr(tip.text));
        style::setRole(text, "caption");
        text->setWordWrap(true);
        texts->addWidget(title);
        texts->addWidget(text);
        row->addWidget(icon);
        row->addLayout(texts, 1);
        layout->addWidget(card);
    }
    // The fixed width gives the wrapped captions a definite line length: 420 less two 14 px
    // margins, the 40 px icon and the 14 px gap leaves 338 px for text.
    view->setFixedWidth(420);
    return view;
}

} // namespace

// Turns a frame status into a localization key. A missing status, like good and unknown, reads as
// "Looks good!", so callers holding a photo that was not checked must not pass its empty status
// here; showGenerationPage sends such a photo to checkPhoto instead.
QString faceCheckHintKey(const std::optional<kit::FrameCheckStatus>& status)
{
    using Case = kit::FrameCheckStatus::Case;
    if (!status)
        return "Looks good!";
    switch (status->kind) {
    case Case::incorrectFaceAngle: return "onboarding.warning_angle";
    case Case::incorrectFaceSize:
        // The sign of the value gives the direction, and both limits belong to the warnings: 0.3
        // asks to come closer, -0.3 to move away, while 0.1 or -0.29 passes as good.
        if (status->value >= 0.3)
            return "onboarding.warning_closer";
        if (status->value <= -0.3)
            return "onboarding.warning_further";
        return "Looks good!";
    case Case::incorrectLighting: return "onboarding.warning_light";
    case Case::incorrectFace: return "onboarding.warning_smile";
    case Case::unknown:
    case Case::good: return "Looks good!";
    }
    return "Looks good!";
}

// No face keeps the checking hint, which checkPhoto takes as "no answer yet". Several faces give
// their own hint whatever their sizes; a single face is judged by its size status alone. The width
// must be that of the image the faces were found in, since their size is taken relative to it.
QString photoCheckHintKey(const std::vector<kit::FaceFeature>& faces, double imageWidth)
{
    if (faces.empty())
        return checkingPhotoHintKey;
    if (faces.size() > 1)
        return "onboarding.several_faces";
    return faceCheckHintKey(kit::faceSizeStatus(imageWidth, faces.front()));
}

// The widgets are created without a parent here and join the screen in viewDidLoad; until then
// they belong to no layout.
OnboardingViewController::OnboardingViewController(QWidget* parent)
    : ViewController(parent), titleLabel_(new QLabel(tr("Let's make your avatar"))), subtitleLabel_(new QLabel),
      actionButton_(new IFButton), contentView_(new RoundedContent), recommendationView_(makeRecommendations()),
      closeButton_(new QPushButton), progressView_(new WaitingProgressView), avatarImageView_(new FillImageView)
{
    setObjectName("OnboardingViewController");
    titleLabel_->setObjectName("titleLabel");
    subtitleLabel_->setObjectName("subtitleLabel");
    actionButton_->setObjectName("actionButton");
    contentView_->setObjectName("contentView");
    closeButton_->setObjectName("closeButton");
}

// clearContent can leave the photo view without a parent, and then nothing else would delete it.
// While it has one, Qt deletes it together with that parent, so deleting it here is limited to the
// detached case.
OnboardingViewController::~OnboardingViewController()
{
    if (!avatarImageView_->parent())
        delete avatarImageView_;
    std::cout << "deinit OnboardingViewController" << std::endl;
}

void OnboardingViewController::viewDidLoad()
{
    style::setRole(titleLabel_, "title");
    style::setRole(subtitleLabel_, "subtitle");
    titleLabel_->setAlignment(Qt::AlignCenter);
    subtitleLabel_->setAlignment(Qt::AlignCenter);
    subtitleLabel_->setWordWrap(true);
    subtitleLabel_->setFixedWidth(460);
    subtitleLabel_->setMinimumHeight(44);
    actionButton_->setMinimumSize(220, 42);
    progressView_->setFixedWidth(320);
    setContentSize(contentSize);

    // The close button stays outside the column layout and floats over the page, so it needs its
    // parent set by hand and its position from placeCloseButton.
    closeButton_->setParent(this);
    makeCloseButton(closeButton_, 34);
    connect(closeButton_, &QPushButton::clicked, this, &OnboardingViewController::closeButtonPressed);
    // Connected once for all pages: the slot is looked up by name at the click, so changing pages
    // needs no disconnecting. The direct connection runs it before the click handler returns.
    connect(actionButton_, &QPushButton::clicked, this, [this] {
        // The action changes with the page; the selector in force at the click runs.
        QMetaObject::invokeMethod(this, currentAction_, Qt::DirectConnection);
    });

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(40, 36, 40, 40);
    column->setSpacing(14);
    column->addStretch(1);
    column->addWidget(titleLabel_, 0, Qt::AlignHCenter);
    column->addWidget(subtitleLabel_, 0, Qt::AlignHCenter);
    column->addSpacing(8);
    column->addWidget(contentView_, 0, Qt::AlignHCenter);
    column->addWidget(recommendationView_, 0, Qt::AlignHCenter);
    column->addSpacing(8);
    column->addWidget(progressView_, 0, Qt::AlignHCenter);
    column->addWidget(actionButton_, 0, Qt::AlignHCenter);
    column->addStretch(1);

    // What no page sets yet: the close button shows, so that a new avatar can always be abandoned.
    recommendationView_->hide();
    progressView_->hide();
    closeButton_->show();
    placeCloseButton();
}

void OnboardingViewController::resizeEvent(QResizeEvent* event)
{
    ViewController::resizeEvent(event);
    placeCloseButton();
}

// Keeps the button 16 px from the top and right edges: at a screen width of 800 and a button width
// of 34, x is 800 - 34 - 16 = 750. It is raised because the layout's widgets may cover the same
// spot.
void OnboardingViewController::placeCloseButton()
{
    closeButton_->move(width() - closeButton_->width() - 16, 16);
    closeButton_->raise();
}

// Resets the corner radius to 0 as well, so a page that wants a round picture must set its radius
// after this call.
void OnboardingViewController::setContentSize(int side)
{
    contentView_->setFixedSize(side, side);
    setCornerRadius(contentView_, 0);
    static_cast<RoundedContent*>(contentView_)->updateCorners();
}

// The action must be the exact name of a slot of this class that takes no arguments, since the
// click invokes it by that string. The button is enabled again here, which ends the lock set by
// retryButtonPressed.
void OnboardingViewController::setAction(const QString& title, const char* action)
{
    actionButton_->setText(title);
    actionButton_->setAccessibleName(title);
    actionButton_->setEnabled(true);
    currentAction_ = action;
}

// Empties the content area and squares its corners; callers set their own radius afterwards. The
// photo view survives detached and hidden, so showPhoto has to put it back into a layout and show
// it again.
void OnboardingViewController::clearContent()
{
    // The photo view is this screen's own: taken out before the content it sits in goes.
    avatarImageView_->hide();
    avatarImageView_->setParent(nullptr);
    static_cast<RoundedContent*>(contentView_)->clearContent();
    setCornerRadius(contentView_, 0);
    static_cast<RoundedContent*>(contentView_)->updateCorners();
}

void OnboardingViewController::showWelcome()
{
    loadViewIfNeeded();
    sendPageView("Welcome");
    closeButton_->hide();
    subtitleLabel_->setText(
        "Welcome! We will make you a 3D avatar to be used in a video conference instead of a camera feed");
    clearContent();
    auto* picture = new FillImageView;
    picture->setImage(images::image("testImageOnboarding", contentView_->size(), 2));
    static_cast<RoundedContent*>(contentView_)->addContent(picture);
    // Half the height of the square content view makes it a circle: a side of 300 gives a radius
    // of 150. This follows clearContent, which would set the radius back to 0.
    setCornerRadius(contentView_, contentView_->height() / 2.0);
    static_cast<RoundedContent*>(contentView_)->updateCorners();
    setAction(tr("Start"), "startPressed");
    actionButton_->show();
    actionButton_->setFocus();
}

void OnboardingViewController::showTutorial()
{
    loadViewIfNeeded();
    sendPageView("Tutorial");
    subtitleLabel_->setText("Please watch a quick tutorial on how to create an avatar");
    playVideo("Tutorial_light");
    actionButton_->hide();
    QPointer<OnboardingViewController> self(this);
    // The button appears on the next pass of the event loop, after the page change has returned.
    // The screen may be gone by then, hence the guarded pointer.
    QTimer::singleShot(0, this, [self] {
        if (!self)
            return;
        self->actionButton_->show();
        self->setAction(tr("Continue"), "seeRecomendationsButtonPressed");
        self->actionButton_->setFocus();
    });
}

void OnboardingViewController::playVideo(const QString&)
{
    clearContent();
    setCornerRadius(contentView_, contentView_->height() / 2.0);
    auto* clip = new TutorialView;
    static_cast<RoundedContent*>(contentView_)->addContent(clip);
    static_cast<RoundedContent*>(contentView_)->updateCorners();
    clip->play();
}

// Swaps the content view and subtitle for the tips. Both stay hidden until takePicture or
// showGenerationPage brings them back.
void OnboardingViewController::showRecommendations()
{
    sendPageView("Recommendations");
    contentView_->hide();
    subtitleLabel_->hide();
    recommendationView_->show();
    setAction(tr("Take a selfie"), "takePictureButtonPressed");
    actionButton_->setFocus();
}

// Restores the widgets hidden by the recommendations before telling the delegate, so the screen is
// in order if the user returns to it.
void OnboardingViewController::takePicture()
{
    contentView_->show();
    subtitleLabel_->show();
    recommendationView_->hide();
    QPointer<OnboardingViewController> self(this);
    if (const auto target = delegate.lock())
        target->onboardingTutorialPassed();
    // The first delegate call may destroy this screen, so the member delegate is read again only
    // after checking that the screen still exists.
    if (!self)
        return;
    if (const auto target = delegate.lock())
        target->onboardingTakePicture();
}

// A frame starts a generation from a new photo; a model without a frame lets an unfinished avatar
// go on. If the page can already show the avatar, no handlers are installed and nothing is
// generated.
void OnboardingViewController::startGeneration(std::shared_ptr<const kit::ImageFrame> imageFrame,
                                               std::shared_ptr<kit::AvatarModel> avatarModel)
{
    if (!showGenerationPage(imageFrame, avatarModel))
        return;
    AvatarGeneratorManager::setState(std::nullopt);
    QPointer<OnboardingViewController> self(this);
    // The handlers are held by AvatarGeneratorManager and can outlive this screen, so each
    // captures a guarded pointer and returns when the screen is gone. They are set before
    // generateAvatar so that its first report finds them in place.
    AvatarGeneratorManager::setStateHandler([self](const WaitingProgressViewState& state) {
        if (!self)
            return;
        self->progressView_->setState(state);
        self->followGeneration(state);
    });
    AvatarGeneratorManager::completionHandler = [self](const std::shared_ptr<kit::AvatarModel>& avatar) {
        if (!self)
            return;
        // Stored before the delegate is told, so that finishButtonPressed has a model to hand
        // over.
        self->currentAvatarModel_ = avatar;
        if (const auto target = self->delegate.lock())
            target->onboardingCustomizeCompleted(avatar);
    };
    AvatarGeneratorManager::failureHandler = [self](const WaitingProgressViewState& state) {
        if (!self)
            return;
        self->showGenerationError(state);
        // showGenerationError waits on an alert, during which the screen can be closed and
        // deleted; the widgets below may be touched only if it survived.
        if (!self)
            return;
        self->progressView_->hide();
        self->closeButton_->show();
    };
    AvatarGeneratorManager::avatarModel = avatarModel;
    AvatarGeneratorManager::generateAvatar(imageFrame);
}

// Prepares the page and tells whether a generation is still needed: true leaves the progress bar
// showing, false means the finished avatar is already on view. The content size is set before any
// photo, because showPhoto sizes its viewer from it.
bool OnboardingViewController::showGenerationPage(const std::shared_ptr<const kit::ImageFrame>& imageFrame,
                                                  const std::shared_ptr<kit::AvatarModel>& avatarModel)
{
    loadViewIfNeeded();
    sendPageView("Avatar Generation");
    clearContent();
    setContentSize(contentSize);
    contentView_->show();
    subtitleLabel_->show();
    recommendationView_->hide();
    closeButton_->hide();
    actionButton_->hide();
    subtitleLabel_->clear();
    // The new round number comes before checkPhoto, which captures it; a check still running for
    // an earlier photo then finds a different number and stays silent.
    ++photoRound_;
    photoQuestionOpen_ = false;
    if (imageFrame) {
        // A photo from the sheet comes unchecked: its hint is what a quick look at it shows, and what the generation
        // then finds, never a "Looks good!" for a face nobody has seen.
        if (imageFrame->status)
            showPhotoHint(faceCheckHintKey(imageFrame->status));
        else
            checkPhoto(imageFrame->image);
        showPhoto(toQImage(imageFrame->image));
    } else if (avatarModel) {
        const QImage photo = loadImageUpright(QString::fromStdString(avatarModel->photoURL));
        if (!photo.isNull())
            showPhoto(photo);
    }
    // Null for a brand-new photo, in which case finishButtonPressed does nothing until the
    // completion handler stores a model.
    currentAvatarModel_ = avatarModel;
    // An avatar whose styled mesh is on disk is shown, never generated again; so is one imported with its glTF model
    // alone, which has no styled mesh and no run to resume.
    const bool styledOnDisk = avatarModel && avatarModel->styledMeshItem && avatarModel->styledMeshItem->isDownloaded();
    if (styledOnDisk || (avatarModel && avatarModel->isDownloaded())) {
        showGeneratedAvatar(avatarModel);
        return false;
    }
    progressView_->show();
    return true;
}

// Stacks the photo and a 3D viewer in the same grid cell, with the photo opaque and the viewer
// transparent. showGeneratedAvatar later reveals the avatar by swapping the two alphas, without
// rebuilding the content.
void OnboardingViewController::showPhoto(const QImage& image)
{
    clearContent();
    auto* container = new QWidget;
    container->resize(contentView_->size());
    auto viewer = SCN3DAvatarViewer::make(Rect{0, 0, double(contentView_->width()), double(contentView_->height())});
    viewer->allowedGestures = AvatarViewerGestures::rotate;
    const QColor window = style::palette().window;
    // The scene is cleared to the window's colour, so the viewer blends with the page around it.
    viewer->setAvatarBackgroundColor(
        scene::Vec4{float(window.redF()), float(window.greenF()), float(window.blueF()), 1.0f});
    avatarImageView_->setImage(image);
    avatarImageView_->setAlpha(1);
    auto* avatarView = new AvatarView(viewer);
    avatarView->setAlpha(0);
    auto* layout = new QGridLayout(container);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(avatarImageView_, 0, 0);
    avatarImageView_->show();
    layout->addWidget(avatarView, 0, 0);
    viewer_ = avatarView;
    setCornerRadius(contentView_, contentView_->height() / 2.0);
    static_cast<RoundedContent*>(contentView_)->addContent(container);
    static_cast<RoundedContent*>(contentView_)->updateCorners();
}

// Can follow a page with no photo, such as an avatar whose picture could not be loaded; showPhoto
// then runs with an empty image just to create the viewer.
void OnboardingViewController::showGeneratedAvatar(const std::shared_ptr<kit::AvatarModel>& avatar)
{
    if (!viewer_)
        showPhoto(QImage());
    setContentSize(revealedContentSize);
    // The radius comes after setContentSize, which resets it to 0, and is half the new side so
    // that the larger or smaller view is again a circle.
    setCornerRadius(contentView_, revealedContentSize / 2.0);
    static_cast<RoundedContent*>(contentView_)->updateCorners();
    viewer_->setAlpha(1);
    avatarImageView_->setAlpha(0);
    customizationProvider_ = makeCustomizationProvider(avatar);
    // An avatar may have no customization provider; it is then shown without one. Otherwise the
    // provider must know the viewer before it attaches to it.
    if (customizationProvider_) {
        customizationProvider_->setViewer(viewer_->viewer());
        customizationProvider_->attachViewer();
        customizationProvider_->currentConfigurationOption = customizationProvider_->itemConfigurationOption;
        if (const auto manager = customizationProvider_->animationManager())
            manager->useContinuesAnimation = false;
    }
    const auto& viewer = viewer_->viewer();
    viewer->allowedGestures = AvatarViewerGestures::rotate;
    viewer->useTraceAnimation = false;
    if (const auto node = viewer->avatarNode())
        node->playRevealAnimation(viewer->sceneView.sceneTime);
    viewer_->renderNow();
    progressView_->hide();
    subtitleLabel_->clear();
    actionButton_->show();
    setAction(tr("Use this avatar"), "finishButtonPressed");
    actionButton_->setFocus();
}

void OnboardingViewController::showPhotoHint(const QString& key)
{
    const QString text = Localizator::shared().localized(key);
    subtitleLabel_->setText(text);
    // Beside the alerts in the error log, so that what the user read can be followed.
    std::cerr << "Photo hint: " << text.toStdString() << std::endl;
}

// Shows the checking hint at once and looks for faces in the background. An empty image leaves the
// question open for followGeneration to answer.
void OnboardingViewController::checkPhoto(const cv::Mat& image)
{
    photoQuestionOpen_ = true;
    showPhotoHint(checkingPhotoHintKey);
    if (image.empty())
        return;
    // The frontal detector finds a portrait's face at a fraction of the photo's size, and the size check is a ratio.
    constexpr int checkedSide = 800;
    cv::Mat small = image;
    const int longer = std::max(image.cols, image.rows);
    // Only larger photos are shrunk: 4000 by 3000 gets the factor 0.2 and becomes 800 by 600. The
    // resize allocates new pixels for the different size, so the original stays untouched; a small
    // photo is cloned so that the worker has its own copy too.
    if (longer > checkedSide)
        cv::resize(image, small, cv::Size(), double(checkedSide) / longer, double(checkedSide) / longer,
                   cv::INTER_AREA);
    else
        small = image.clone();
    // One serial queue serves every instance of the screen, so checks run one after another.
    static kit::SerialQueue queue("com.plumora.photo-check");
    QPointer<OnboardingViewController> self(this);
    queue.async([self, small, round = photoRound_] {
        std::vector<kit::FaceFeature> faces = kit::frontalFaces(small);
        // Widgets may be used only on the main thread, so the worker merely carries the guarded
        // pointer and the result goes back through the main queue. The width sent is that of the
        // shrunken image, matching the faces' coordinates.
        kit::MainQueue::post([self, faces = std::move(faces), width = small.cols, round] {
            if (!self || self->photoRound_ != round)
                return;
            // None seen leaves the answer to the generation, which looks harder; a face seen is told, also after the
            // generation has found it.
            const QString key = photoCheckHintKey(faces, width);
            if (key == checkingPhotoHintKey)
                return;
            self->showPhotoHint(key);
            self->photoQuestionOpen_ = false;
        });
    });
}

// Answers the open photo question from the generation's progress: 9 percent changes nothing, 10
// shows the good hint. Closing the question keeps later reports from setting the hint again.
void OnboardingViewController::followGeneration(const WaitingProgressViewState& state)
{
    // The generation reports its first tenth once the face analysis has found the face it makes the avatar from.
    constexpr std::int64_t faceFoundPercent = 10;
    if (!photoQuestionOpen_ || state.kind != WaitingProgressViewState::Case::generation ||
        state.percent < faceFoundPercent)
        return;
    // The error page's subtitle stays empty: no late hint of this photo's check.
    ++photoRound_;
    photoQuestionOpen_ = false;
    showPhotoHint("Looks good!");
}

// Reports a failure and offers a way on. States of another kind are ignored, though the failure
// handler still hides the bar and shows the close button.
void OnboardingViewController::showGenerationError(const WaitingProgressViewState& state)
{
    if (state.kind != WaitingProgressViewState::Case::failed)
        return;
    // The error page's subtitle stays empty: no late hint of this photo's check.
    ++photoRound_;
    photoQuestionOpen_ = false;
    QPointer<OnboardingViewController> self(this);
    runAlert(this, Alert{Alert::Style::informational,
                         "Error",
                         state.failure.error ? QString::fromUtf8(state.failure.error->what()) : QString(),
                         {"OK"}});
    if (!self)
        return;
    subtitleLabel_->clear();
    actionButton_->show();
    // A failure with a handler can be retried with the same photo; an empty handler leaves a new
    // selfie as the action.
    retryHandler_ = state.failure.retryHandler;
    if (retryHandler_)
        setAction(tr("Retry"), "retryButtonPressed");
    else
        setAction(tr("Take another selfie"), "takePictureButtonPressed");
}

void OnboardingViewController::startPressed()
{
    showTutorial();
}

void OnboardingViewController::seeRecomendationsButtonPressed()
{
    showRecommendations();
}

// Serves both the recommendations page and the error page, so the delegate hears that the tutorial
// was passed on each new attempt as well.
void OnboardingViewController::takePictureButtonPressed()
{
    takePicture();
}

// Makes the same delegate call as the completion handler, this time at the user's request.
void OnboardingViewController::finishButtonPressed()
{
    if (!currentAvatarModel_)
        return;
    if (const auto target = delegate.lock())
        target->onboardingCustomizeCompleted(currentAvatarModel_);
}

void OnboardingViewController::retryButtonPressed()
{
    if (!retryHandler_)
        return;
    // One retry at a time: the button comes back with the next outcome. The bar stays hidden until then.
    actionButton_->setEnabled(false);
    // The copy keeps the callable alive while it runs: a failure reported during the call would
    // assign a new retryHandler_, and the screen itself could be destroyed.
    const auto retry = retryHandler_;
    retry();
}

// Leaves the decision to the delegate; the screen does not close itself.
void OnboardingViewController::closeButtonPressed()
{
    if (const auto target = delegate.lock())
        target->onboardingCancelled();
}

} // namespace plumora
