#pragma once
// Takes a new user from the welcome page through the tutorial and the selfie tips to the photo sheet, then shows
// the chosen photo with its face-check hint while the avatar is generated, and reveals the finished avatar.

#include "screens/CustomizationProviding.h"
#include "widgets/ViewExtensions.h"

#include "kit/AvatarModel.h"
#include "kit/ImageFrame.h"
#include "library/AvatarGeneratorManager.h"

#include "widgets/AvatarView.h"

#include <QPointer>

#include <functional>
#include <memory>
#include <vector>

class QLabel;
class QPushButton;

namespace plumora {

class FillImageView;
class TutorialView;
class WaitingProgressView;

class OnboardingViewControllerDelegate {
public:
    virtual ~OnboardingViewControllerDelegate() = default;
    virtual void onboardingCancelled() = 0;
    virtual void onboardingTutorialPassed() = 0;
    virtual void onboardingPrivacyShown() = 0;
    virtual void onboardingTakePicture() = 0;
    virtual void onboardingCustomizeCompleted(const std::shared_ptr<kit::AvatarModel>& avatar) = 0;
    virtual void onboardingGenerationCompleted(const std::shared_ptr<kit::AvatarModel>& avatar) = 0;
};

/// The key of the hint shown under a checked photo; "Looks good!" needs no lookup.
QString faceCheckHintKey(const std::optional<kit::FrameCheckStatus>& status);

/// The hint for a photo that came without a check, from the faces that a quick look at it (upright, frontal faces
/// only) found in an image `imageWidth` wide: more than one is said so, one is judged as a checked photo, none leaves
/// the question open for the generation to answer.
QString photoCheckHintKey(const std::vector<kit::FaceFeature>& faces, double imageWidth);
/// The hint while a photo's faces are still being looked for.
inline constexpr const char* checkingPhotoHintKey = "onboarding.checking_photo";

class OnboardingViewController : public ViewController {
    Q_OBJECT
public:
    static constexpr int contentSize = 240;
    static constexpr int revealedContentSize = 290;

    explicit OnboardingViewController(QWidget* parent = nullptr);
    ~OnboardingViewController() override;

    std::weak_ptr<OnboardingViewControllerDelegate> delegate;

    void showWelcome();
    void showTutorial();
    void startGeneration(std::shared_ptr<const kit::ImageFrame> imageFrame,
                         std::shared_ptr<kit::AvatarModel> avatarModel);
    /// The generation page alone: the photo, its hint and the bar, or the avatar when it is on disk already (then
    /// false). `startGeneration` shows it, then starts or resumes the generation.
    bool showGenerationPage(const std::shared_ptr<const kit::ImageFrame>& imageFrame,
                            const std::shared_ptr<kit::AvatarModel>& avatarModel);

    QLabel* titleLabel() const { return titleLabel_; }
    QLabel* subtitleLabel() const { return subtitleLabel_; }
    QPushButton* actionButton() const { return actionButton_; }
    QWidget* contentView() const { return contentView_; }
    QWidget* recommendationView() const { return recommendationView_; }
    QPushButton* closeButton() const { return closeButton_; }
    WaitingProgressView* progressView() const { return progressView_; }
    FillImageView* avatarImageView() const { return avatarImageView_; }
    AvatarView* viewer() const { return viewer_; }
    const std::shared_ptr<kit::AvatarModel>& currentAvatarModel() const { return currentAvatarModel_; }
    /// The selector the action button runs now, such as "startPressed".
    const char* currentAction() const { return currentAction_; }

public slots:
    void startPressed();
    void seeRecomendationsButtonPressed();
    void takePictureButtonPressed();
    void finishButtonPressed();
    void retryButtonPressed();
    void closeButtonPressed();

protected:
    void viewDidLoad() override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void setAction(const QString& title, const char* action);
    void clearContent();
    void playVideo(const QString& name);
    void showRecommendations();
    void takePicture();
    void showPhoto(const QImage& image);
    void showGeneratedAvatar(const std::shared_ptr<kit::AvatarModel>& avatar);
    void showGenerationError(const WaitingProgressViewState& state);
    /// The hint under the photo, by its key.
    void showPhotoHint(const QString& key);
    /// Looks for the faces of a photo that came without a check, away from the main thread, and shows the hint.
    void checkPhoto(const cv::Mat& image);
    /// A generation state: once the face analysis has passed, an open question about the photo's face is answered.
    void followGeneration(const WaitingProgressViewState& state);
    void setContentSize(int side);
    void placeCloseButton();

    /// Counts the photos shown, so that the hint of an earlier photo's check is never shown for a later one.
    int photoRound_ = 0;
    /// Whether the hint still waits for the generation to tell whether the photo's face will do.
    bool photoQuestionOpen_ = false;
    QLabel* titleLabel_;
    QLabel* subtitleLabel_;
    QPushButton* actionButton_;
    QWidget* contentView_;
    QWidget* recommendationView_;
    QPushButton* closeButton_;
    WaitingProgressView* progressView_;
    FillImageView* avatarImageView_;
    QPointer<AvatarView> viewer_;
    std::shared_ptr<AvatarCustomizationProviding> customizationProvider_;
    std::shared_ptr<kit::AvatarModel> currentAvatarModel_;
    std::function<void()> retryHandler_;
    const char* currentAction_ = "";
};

} // namespace plumora
