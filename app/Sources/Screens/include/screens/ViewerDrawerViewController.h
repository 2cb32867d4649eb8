#pragma once
// The main screen once the user owns an avatar: the avatar in the 3D viewer (shown mirrored), live tracking that
// follows the virtual camera's activity, the tracking error rows, the drawer with the customization or the share
// pane, the settings button and the debug panel.

#include "screens/CustomizationProviding.h"
#include "widgets/AvatarView.h"
#include "widgets/TrackingErrorView.h"
#include "widgets/ViewExtensions.h"

#include "animation/AnimationManager.h"
#include "capture/CameraXPCService.h"

#include <QPointer>
#include <QTimer>

#include <memory>

class QLabel;
class QPushButton;
class QSlider;
class QVBoxLayout;

namespace plumora {

class AvatarCustomizationContentView;
class LastAvatarButton;
class SegmentedControl;

/// Hosts the 3D viewer of the main screen.
class ViewerViewController : public ViewController {
    Q_OBJECT
public:
    explicit ViewerViewController(QWidget* parent = nullptr);

    const std::shared_ptr<SCN3DAvatarViewer>& viewer() const { return viewer_; }
    Rect visibleArea{0, 0, 720, 480};
    AvatarView* avatarView() const { return avatarView_; }

protected:
    void viewDidLoad() override;
    void viewWillLayout() override;

private:
    std::shared_ptr<SCN3DAvatarViewer> viewer_;
    AvatarView* avatarView_ = nullptr;
};

class DrawerContentViewControllerDelegate {
public:
    virtual ~DrawerContentViewControllerDelegate() = default;
    virtual void showAvatarReady() = 0;
};

class DrawerBaseViewController : public ViewController {
    Q_OBJECT
public:
    using ViewController::ViewController;
    std::weak_ptr<AvatarCustomizationProviding> dataProvider;

protected:
    /// Reports the pane's opening, once.
    void viewDidLoad() override;
    virtual QString className() const = 0;
};

class DrawerContentViewController : public DrawerBaseViewController {
    Q_OBJECT
public:
    explicit DrawerContentViewController(QWidget* parent = nullptr);

    std::weak_ptr<DrawerContentViewControllerDelegate> delegate;
    const std::optional<AvatarCustomizationOption>& currentOption() const { return currentOption_; }
    void showOption(AvatarCustomizationOption option);
    /// The options shown as segments, for the provider's mode.
    std::vector<AvatarCustomizationOption> shownOptions() const;

    SegmentedControl* optionsSegmentedControl() const { return optionsSegmentedControl_; }
    AvatarCustomizationContentView* contentView() const { return contentView_; }
    QPushButton* finishButton() const { return finishButton_; }

public slots:
    void segmentControlChanged(int segment);
    void finishButtonPressed();

protected:
    void viewDidLoad() override;
    QString className() const override { return "Plumora.DrawerContentViewController"; }

private:
    std::optional<AvatarCustomizationOption> currentOption_;
    std::shared_ptr<AvatarCustomizationItemManaging> avatarItemManager_;
    SegmentedControl* optionsSegmentedControl_;
    AvatarCustomizationContentView* contentView_;
    QPushButton* finishButton_;
};

class DrawerShareViewController : public DrawerBaseViewController {
    Q_OBJECT
public:
    explicit DrawerShareViewController(QWidget* parent = nullptr);

    /// Opens the sharing choices for the product next to the button; the application installs its own.
    static std::function<void(QWidget* anchor)>& shareApplication();
    QPushButton* shareButton() const { return shareButton_; }

public slots:
    void shareApplicationPressed();

protected:
    void viewDidLoad() override;
    QString className() const override { return "Plumora.DrawerShareViewController"; }

private:
    QPushButton* shareButton_;
};

class ViewerDrawerViewControllerDelegate {
public:
    virtual ~ViewerDrawerViewControllerDelegate() = default;
    virtual void showSettings() = 0;
};

/// The debug panel's read-outs for the values now.
struct DebugReadout {
    QString camera, audio, calc, face, lips, convert, render, send, total, frame;
};
DebugReadout debugReadout();

class ViewerDrawerViewController : public ViewController {
    Q_OBJECT
public:
    static constexpr int failedReportsForError = 30;
    static constexpr double debugInterval = 0.033;

    explicit ViewerDrawerViewController(QWidget* parent = nullptr);
    ~ViewerDrawerViewController() override;

    std::weak_ptr<ViewerDrawerViewControllerDelegate> coordinator;
    std::weak_ptr<animation::LiveAnimationManagerDelegate> statusDelegate;
    std::shared_ptr<kit::AvatarModel> avatarModel;
    bool showEditor = false;

    void showBackgrounds();
    void showDrawer(AvatarCustomizationOption option);
    void showAvatarReady();
    /// Stops the debug timer, the animation and the viewer; the coordinator calls it when the viewer ends.
    void deinitialize();

    void cameraActivityStateChanged();
    void activityStateChanged();
    void liveAnimationDidUpdate();
    void videoTrackingStatusChanged(animation::LiveRecordingTrackingStatus status,
                                    const std::optional<std::string>& message);
    void audioTrackingStatusChanged(animation::LiveRecordingTrackingStatus status,
                                    const std::optional<std::string>& message);

    const std::shared_ptr<AvatarCustomizationProviding>& customizationProvider();
    DrawerContentViewController* contentContainerVC();
    DrawerShareViewController* shareContainerVC();
    ViewerViewController* viewerVC() const { return viewerVC_; }
    QLabel* titleLabel() const { return titleLabel_; }
    QWidget* containerView() const { return containerView_; }
    QWidget* drawerContainerView() const { return drawerContainerView_; }
    LastAvatarButton* settingsButton() const { return settingsButton_; }
    QWidget* debugView() const { return debugView_; }
    TrackingErrorView* videoErrorView() const { return videoErrorView_; }
    TrackingErrorView* audioErrorView() const { return audioErrorView_; }
    bool isDebugTimerRunning() const { return debugTimer_ && debugTimer_->isActive(); }

public slots:
    void settingsButtonPressed();
    void updateDebugValues();
    void updateValues();
    void updateBlurValue();
    void dragSwitchValueChanged();

protected:
    void viewDidLoad() override;
    void viewWillLayout() override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    class Relay;
    void embedDrawerPane(QWidget* pane);
    /// The round stage with the viewer, the tracking error rows and the build label.
    QWidget* buildStage();
    /// The drawer card: title, settings button and the pane's container.
    QWidget* buildDrawer();
    void buildDebugPanel();
    /// The hidden debug panel and the timer that refreshes its values.
    void startDebugPanel();
    /// The animation manager's recording into the virtual camera's frames.
    void startRecording();
    /// The sliders at the tracking's current debug values, without sending them back.
    void showDebugValues();
    void trackingStatusChanged(TrackingErrorView* row, animation::LiveRecordingTrackingStatus status,
                               const std::optional<std::string>& message);

    std::shared_ptr<Relay> relay_;
    ViewerViewController* viewerVC_;
    QLabel* titleLabel_;
    QWidget* containerView_;
    QWidget* drawerContainerView_;
    LastAvatarButton* settingsButton_;
    QLabel* developerBuildLabel_;
    QWidget* errorStackView_;
    TrackingErrorView* videoErrorView_;
    TrackingErrorView* audioErrorView_;
    QWidget* debugView_;
    std::unique_ptr<QTimer> debugTimer_;
    std::map<QString, QLabel*> debugLabels_;
    QSlider* processSlider_ = nullptr;
    QSlider* measurmentSlider_ = nullptr;
    QSlider* errorSlider_ = nullptr;
    QSlider* blurSlider_ = nullptr;
    bool providerMade_ = false;
    std::shared_ptr<AvatarCustomizationProviding> customizationProvider_;
    QPointer<DrawerContentViewController> contentContainerVC_;
    QPointer<DrawerShareViewController> shareContainerVC_;
};

} // namespace plumora
