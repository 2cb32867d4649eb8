/*
 * Runs the main avatar screen: a round viewer stage beside a drawer that holds one of two panes,
 * the option editor or the sharing steps. The outer screen makes the customization provider on
 * first use and connects it to the viewer; services reach the screen through a relay that goes
 * quiet once the screen is destroyed. Requests come back as showDrawer() and showAvatarReady(),
 * which swap panes. A floating debug panel reads and writes the process-wide DebugValues.
 * avatarModel and showEditor must be set before the view loads, because they are read then.
 */
#include "screens/ViewerDrawerViewController.h"

#include "screens/CustomizationViews.h"
#include "screens/RoundedContent.h"
#include "screens/SegmentedControl.h"
#include "widgets/Images.h"
#include "widgets/Style.h"
#include "widgets/Thumbnails.h"
#include "widgets/Views.h"

#include "capture/CaptureDevices.h"
#include "capture/CaptureSessionCoordinator.h"
#include "capture/DebugValues.h"
#include "network/Localizator.h"
#include "settings/AnalyticsProvider.h"
#include "settings/SettingsManager.h"

#include <QApplication>
#include <QClipboard>
#include <QFormLayout>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSlider>
#include <QVBoxLayout>

#include <cmath>
#include <iostream>

namespace plumora {
namespace {

void sendPageView(const QString& page)
{
    AnalyticsProvider::send({{"t", "pageview"}, {"dp", page}});
}

// Drops the fraction rather than rounding, so 29.97 shows as 29. NaN and infinity give a dash,
// which also keeps them out of the integer cast, where they have no defined result.
QString rate(double fps)
{
    if (!std::isfinite(fps))
        return "-";
    return QString::number(std::int64_t(std::trunc(fps)));
}

QString shortestWithPoint(float value)
{
    // The shortest decimal form that reads back as the same float, with at least one digit after the point.
    for (int decimals = 1; decimals < 9; ++decimals) {
        const QString text = QString::number(double(value), 'f', decimals);
        // For 1.25f one decimal does not read back as the same value but two do, so the result is
        // "1.25"; 2.0f stops at once with "2.0". NaN never equals itself and falls through to the
        // last line.
        if (text.toFloat() == value)
            return text;
    }
    return QString::number(double(value), 'f', 9);
}

// Sliders hold whole numbers, so a debug value is stored times ten: position 25 stands for 2.5,
// and the 0 to 200 range covers 0 to 20.
constexpr double sliderScale = 10;

} // namespace

// Formats the current debug values as display text. The initialisers fill DebugReadout by
// position, so their order has to follow its fields.
DebugReadout debugReadout()
{
    auto& values = capture::DebugValues::shared();
    const auto name = [](const std::optional<std::string>& text) {
        return text ? QString::fromStdString(*text) : QString("None");
    };
    return DebugReadout{
        "V: " + name(values.cameraDeviceName()),
        "A: " + name(values.audioDeviceName()),
        "calc: " + shortestWithPoint(SettingsManager::estimatedGenerationTime()) + " sec",
        "face: " + rate(values.faceCaptureFPS) + " FPS",
        "lips: " + rate(values.lipsCaptureFPS) + " FPS",
        "convert: " + rate(values.convertFPS) + " FPS",
        "render: " + rate(values.renderFPS) + " FPS",
        "send: " + rate(values.sendFPS) + " FPS",
        "total: " + rate(values.totalFPS) + " FPS",
        values.frame() ? QString::fromStdString(*values.frame()) : QString("VC empty"),
    };
}

// ---------------------------------------------------------------------------------------------------------------

ViewerViewController::ViewerViewController(QWidget* parent)
    : ViewController(parent), viewer_(SCN3DAvatarViewer::make(Rect{0, 0, 720, 480}))
{
    setObjectName("ViewerViewController");
    setProperty("role", QVariant());
    viewer_->blurRadius = capture::DebugValues::shared().blurRadius;
}

// The viewer is created at 720 by 480, before the widget has its size; here it gets the real one.
// The projection is updated last, once the frame, content area and camera shift are in place.
void ViewerViewController::viewDidLoad()
{
    avatarView_ = new AvatarView(viewer_, this);
    avatarView_->setGeometry(rect());
    viewer_->setFrame(Rect{0, 0, double(width()), double(height())});
    viewer_->setContentAreaField(visibleArea);
    viewer_->translateCameraMatrix = scene::Mat4::translation({0, -0.25f, 0});
    viewer_->updateCameraProjection();
    avatarView_->show();
}

void ViewerViewController::viewWillLayout()
{
    // Null until viewDidLoad() has run.
    if (avatarView_)
        avatarView_->setGeometry(rect());
}

// ---------------------------------------------------------------------------------------------------------------

void DrawerBaseViewController::viewDidLoad()
{
    // Both panes call this first in their own viewDidLoad(), so opening is logged when a pane
    // loads, not when the drawer swaps back to it.
    AnalyticsProvider::logEvent("Options", className(), QString("Opened"));
}

DrawerContentViewController::DrawerContentViewController(QWidget* parent)
    : DrawerBaseViewController(parent), optionsSegmentedControl_(new SegmentedControl),
      contentView_(new AvatarCustomizationContentView), finishButton_(new IFButton(tr("Done")))
{
    setObjectName("DrawerContentViewController");
    setProperty("role", QVariant());
    optionsSegmentedControl_->setObjectName("optionsSegmentedControl");
    finishButton_->setObjectName("finishButton");
}

void DrawerContentViewController::viewDidLoad()
{
    DrawerBaseViewController::viewDidLoad();
    connect(optionsSegmentedControl_, &SegmentedControl::selectionChanged, this,
            &DrawerContentViewController::segmentControlChanged);
    connect(finishButton_, &QPushButton::clicked, this, &DrawerContentViewController::finishButtonPressed);
    finishButton_->setMinimumHeight(40);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    column->addWidget(optionsSegmentedControl_, 0, Qt::AlignLeft);
    column->addWidget(contentView_, 1);
    column->addWidget(finishButton_);
}

// Lists the provider's options that get a segment, in the provider's order. showOption() fills the
// control from this list and segmentControlChanged() indexes into it, so both must see the same
// filter and order. A provider that is gone gives an empty list.
std::vector<AvatarCustomizationOption> DrawerContentViewController::shownOptions() const
{
    std::vector<AvatarCustomizationOption> shown;
    if (const auto provider = dataProvider.lock())
        for (const AvatarCustomizationOption option : provider->options())
            if (isSegmentOption(option))
                shown.push_back(option);
    return shown;
}

// Makes option the current one: attaches its item manager to the content view, then rebuilds the
// segments and marks the matching one. An option that has no segment still gets its content
// attached, but the selection call is skipped.
void DrawerContentViewController::showOption(AvatarCustomizationOption option)
{
    loadViewIfNeeded();
    currentOption_ = option;
    const auto provider = dataProvider.lock();
    avatarItemManager_ = provider ? provider->itemManager(option) : nullptr;
    if (avatarItemManager_)
        contentView_->attachItemManager(avatarItemManager_);
    const auto shown = shownOptions();
    optionsSegmentedControl_->setSegmentCount(int(shown.size()));
    for (size_t i = 0; i < shown.size(); ++i)
        optionsSegmentedControl_->setLabel(int(i), Localizator::shared().localized(labelKey(shown[i])));
    const auto found = std::find(shown.begin(), shown.end(), option);
    if (found != shown.end())
        optionsSegmentedControl_->setSelectedSegment(int(found - shown.begin()));
    // A single choice needs no switch, so the control is hidden for one segment or none.
    optionsSegmentedControl_->setVisible(shown.size() > 1);
}

void DrawerContentViewController::segmentControlChanged(int segment)
{
    const auto provider = dataProvider.lock();
    if (!provider)
        return;
    const auto shown = shownOptions();
    // The list is built anew and may be shorter than when the segments were made, so the index is
    // checked against it.
    if (segment < 0 || size_t(segment) >= shown.size())
        return;
    // The pane does not switch itself: it reports the choice, and its content changes when
    // showOption() is called.
    provider->optionSelected(shown[size_t(segment)]);
}

void DrawerContentViewController::finishButtonPressed()
{
    if (const auto target = delegate.lock())
        target->showAvatarReady();
}

DrawerShareViewController::DrawerShareViewController(QWidget* parent)
    : DrawerBaseViewController(parent), shareButton_(new IFButton(tr("Share Plumora")))
{
    setObjectName("DrawerShareViewController");
    setProperty("role", QVariant());
    shareButton_->setObjectName("shareButton");
}

// Returns a reference to the process-wide share action, so assigning to the result replaces it for
// every sharing pane, and assigning an empty function turns sharing off. The default opens a menu
// below the anchor with one entry that copies the accounts base address.
std::function<void(QWidget*)>& DrawerShareViewController::shareApplication()
{
    static std::function<void(QWidget*)> share = [](QWidget* anchor) {
        QMenu menu(anchor);
        const QString address = QString::fromStdString(SettingsManager::serviceSettings().accountsBaseAddress);
        QAction* copy = menu.addAction(images::icon("share"), QObject::tr("Copy Link"));
        // With no address set, the entry stays visible but cannot be chosen, so the clipboard is
        // not overwritten with empty text.
        copy->setEnabled(!address.isEmpty());
        QObject::connect(copy, &QAction::triggered, [address] { QApplication::clipboard()->setText(address); });
        menu.exec(anchor->mapToGlobal(QPoint(0, anchor->height())));
    };
    return share;
}

void DrawerShareViewController::viewDidLoad()
{
    DrawerBaseViewController::viewDidLoad();
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    auto* intro = new QLabel(tr("Plumora is now a camera on this computer. Your avatar follows your face and "
                                "voice whenever a call uses it."));
    intro->setWordWrap(true);
    style::setRole(intro, "subtitle");
    column->addWidget(intro);
    const char* steps[] = {"Open your video call app.", "In its camera settings, choose \"Plumora\".",
                           "Talk: your avatar moves with you."};
    int number = 1;
    for (const char* step : steps) {
        auto* card = new Surface("card");
        auto* row = new QHBoxLayout(card);
        row->setContentsMargins(12, 10, 12, 10);
        row->setSpacing(12);
        auto* badge = new QLabel(QString::number(number++));
        badge->setFixedSize(26, 26);
        badge->setAlignment(Qt::AlignCenter);
        badge->setStyleSheet(QString("background: %1; color: %2; border-radius: 13px; font-weight: 700;")
                                 .arg(style::palette().accentSoft.name(), style::palette().accent.name()));
        auto* text = new QLabel(tr(step));
        text->setWordWrap(true);
        row->addWidget(badge, 0, Qt::AlignTop);
        row->addWidget(text, 1);
        column->addWidget(card);
    }
    column->addStretch();
    shareButton_->setIcon(images::icon("share", Qt::white));
    shareButton_->setMinimumHeight(40);
    connect(shareButton_, &QPushButton::clicked, this, &DrawerShareViewController::shareApplicationPressed);
    column->addWidget(shareButton_);
}

void DrawerShareViewController::shareApplicationPressed()
{
    AnalyticsProvider::logEvent("Common", "Share Application");
    if (shareApplication())
        shareApplication()(shareButton_);
}

// ---------------------------------------------------------------------------------------------------------------

/// Receives what the services report and hands it to the screen while it exists; they hold it weakly.
class ViewerDrawerViewController::Relay : public capture::CameraXPCServiceDelegate,
                                          public animation::LiveAnimationManagerDelegate,
                                          public AvatarCustomizationProviderDelegate,
                                          public DrawerContentViewControllerDelegate {
public:
    explicit Relay(ViewerDrawerViewController* screen) : screen(screen) {}
    void cameraActivityStateChanged() override
    {
        if (screen)
            screen->cameraActivityStateChanged();
    }
    void activityStateChanged() override
    {
        if (screen)
            screen->activityStateChanged();
    }
    void liveAnimationDidUpdate() override
    {
        if (screen)
            screen->liveAnimationDidUpdate();
    }
    void videoTrackingStatusChanged(animation::LiveRecordingTrackingStatus status,
                                    const std::optional<std::string>& message) override
    {
        if (screen)
            screen->videoTrackingStatusChanged(status, message);
    }
    void audioTrackingStatusChanged(animation::LiveRecordingTrackingStatus status,
                                    const std::optional<std::string>& message) override
    {
        if (screen)
            screen->audioTrackingStatusChanged(status, message);
    }
    void showDrawer(AvatarCustomizationOption option) override
    {
        if (screen)
            screen->showDrawer(option);
    }
    void showAvatarReady() override
    {
        if (screen)
            screen->showAvatarReady();
    }
    QPointer<ViewerDrawerViewController> screen;
};

// Creates the parts without a parent and lays out nothing yet; buildStage(), buildDrawer() and
// buildDebugPanel() place them when the view loads. The relay exists from the start because the
// provider and the editing pane are handed it as soon as they are made.
ViewerDrawerViewController::ViewerDrawerViewController(QWidget* parent)
    : ViewController(parent), relay_(std::make_shared<Relay>(this)), viewerVC_(new ViewerViewController),
      titleLabel_(new QLabel), containerView_(new RoundedContent), drawerContainerView_(new QWidget),
      settingsButton_(new LastAvatarButton), developerBuildLabel_(new QLabel("Developer build")),
      errorStackView_(new QWidget), videoErrorView_(new TrackingErrorView), audioErrorView_(new TrackingErrorView),
      debugView_(new Surface("card"))
{
    setObjectName("ViewerDrawerViewController");
    titleLabel_->setObjectName("titleLabel");
    containerView_->setObjectName("containerView");
    drawerContainerView_->setObjectName("drawerContainerView");
    developerBuildLabel_->setObjectName("developerBuildLabel");
    errorStackView_->setObjectName("errorStackView");
    videoErrorView_->setObjectName("videoErrorView");
    audioErrorView_->setObjectName("audioErrorView");
    debugView_->setObjectName("debugView");
}

ViewerDrawerViewController::~ViewerDrawerViewController()
{
    // Cleared by hand first: the QPointer would only turn null in a base class destructor, and a
    // report arriving before then would reach a half-destroyed screen.
    relay_->screen = nullptr;
    // Parts that a screen never loaded were never placed in it: they go with it all the same.
    std::vector<QWidget*> unplaced;
    // Collected first and deleted afterwards: deleting one part also deletes its children, and
    // asking such a child for its parent would then read freed memory.
    for (QWidget* part : std::initializer_list<QWidget*>{viewerVC_, titleLabel_, containerView_, drawerContainerView_,
                                                         settingsButton_, developerBuildLabel_, errorStackView_,
                                                         videoErrorView_, audioErrorView_, debugView_})
        if (!part->parent())
            unplaced.push_back(part);
    for (QWidget* part : unplaced)
        delete part;
    std::cout << "deinit ViewerDrawerViewController" << std::endl;
}

// Makes the provider on the first call and remembers the attempt, not just the result: if
// avatarModel is null or no provider comes back, later calls return null without trying again. So
// avatarModel has to be set before the first call, which viewDidLoad() makes at the latest.
const std::shared_ptr<AvatarCustomizationProviding>& ViewerDrawerViewController::customizationProvider()
{
    if (!providerMade_) {
        providerMade_ = true;
        if (avatarModel) {
            customizationProvider_ = makeCustomizationProvider(avatarModel);
            if (customizationProvider_) {
                customizationProvider_->coordinator = relay_;
                customizationProvider_->setViewer(viewerVC_->viewer());
                customizationProvider_->attachViewer();
            }
        }
    }
    return customizationProvider_;
}

// Makes the editing pane on first use and keeps it for the life of the screen. It starts hidden,
// since embedDrawerPane() decides when it shows. Its delegate and provider are set after loading,
// which works because its viewDidLoad() does not read them.
DrawerContentViewController* ViewerDrawerViewController::contentContainerVC()
{
    if (!contentContainerVC_) {
        contentContainerVC_ = new DrawerContentViewController(this);
        contentContainerVC_->hide();
        contentContainerVC_->loadViewIfNeeded();
        contentContainerVC_->delegate = relay_;
        contentContainerVC_->dataProvider = customizationProvider();
    }
    return contentContainerVC_;
}

DrawerShareViewController* ViewerDrawerViewController::shareContainerVC()
{
    if (!shareContainerVC_) {
        shareContainerVC_ = new DrawerShareViewController(this);
        shareContainerVC_->hide();
        shareContainerVC_->loadViewIfNeeded();
        shareContainerVC_->dataProvider = customizationProvider();
    }
    return shareContainerVC_;
}

QWidget* ViewerDrawerViewController::buildStage()
{
    auto* stage = new QWidget;
    stage->setObjectName("stage");
    auto* stageLayout = new QGridLayout(stage);
    stageLayout->setContentsMargins(0, 0, 0, 0);
    // The container, the error rows and the build label share one grid cell, so they overlap;
    // those added later lie on top, which keeps the errors readable over the avatar.
    stageLayout->addWidget(containerView_, 0, 0, Qt::AlignCenter);
    auto* errors = new QVBoxLayout(errorStackView_);
    errors->setContentsMargins(0, 0, 0, 0);
    errors->setSpacing(8);
    errors->addWidget(videoErrorView_);
    videoErrorView_->setType(TrackingErrorType::video);
    videoErrorView_->hide();
    errors->addWidget(audioErrorView_);
    audioErrorView_->setType(TrackingErrorType::audio);
    audioErrorView_->hide();
    stageLayout->addWidget(errorStackView_, 0, 0, Qt::AlignLeft | Qt::AlignBottom);
    stageLayout->addWidget(developerBuildLabel_, 0, 0, Qt::AlignRight | Qt::AlignBottom);
    // The filter catches resizes of the stage, a plain QWidget with no class of its own, and leads
    // to viewWillLayout().
    stage->installEventFilter(this);

    static_cast<RoundedContent*>(containerView_)->addContent(viewerVC_);
    viewerVC_->loadViewIfNeeded();
    viewerVC_->avatarView()->setMirrored(true);
    viewerVC_->visibleArea = Rect{0, 0, double(viewerVC_->width()), double(viewerVC_->height())};
    viewerVC_->viewer()->setContentAreaField(viewerVC_->visibleArea);
    return stage;
}

QWidget* ViewerDrawerViewController::buildDrawer()
{
    auto* drawer = new Surface("card");
    drawer->setObjectName("drawer");
    drawer->setFixedWidth(360);
    style::setRole(titleLabel_, "heading");
    titleLabel_->setWordWrap(true);
    auto* header = new QHBoxLayout;
    header->addWidget(titleLabel_, 1);
    header->addWidget(settingsButton_, 0, Qt::AlignTop);
    connect(settingsButton_, &QPushButton::clicked, this, &ViewerDrawerViewController::settingsButtonPressed);
    auto* drawerColumn = new QVBoxLayout(drawer);
    drawerColumn->setContentsMargins(20, 18, 20, 20);
    drawerColumn->setSpacing(14);
    drawerColumn->addLayout(header);
    drawerColumn->addWidget(drawerContainerView_, 1);
    return drawer;
}

void ViewerDrawerViewController::startDebugPanel()
{
    buildDebugPanel();
    // Hidden until the first tick, when updateDebugValues() applies the debug setting.
    debugView_->hide();
    debugTimer_ = std::make_unique<QTimer>();
    debugTimer_->setInterval(int(debugInterval * 1000));
    connect(debugTimer_.get(), &QTimer::timeout, this, &ViewerDrawerViewController::updateDebugValues);
    debugTimer_->start();
}

// Gives the animation manager its asset generator, then starts it. Frame rendering is attached
// from the callback, so it waits until the manager calls back. Without a provider or a manager
// nothing starts.
void ViewerDrawerViewController::startRecording()
{
    const auto& provider = customizationProvider();
    if (!provider)
        return;
    if (const auto manager = provider->animationManager()) {
        manager->setAssetGenerator(std::make_shared<capture::CaptureSessionVirtualCoordinator>());
        // Held weakly, so the callback does not keep alive the very manager that it is passed to.
        std::weak_ptr<animation::AnimationManager> weak = manager;
        manager->startRecording([weak] {
            if (const auto running = weak.lock())
                running->attachFrameRendering();
        });
    }
}

// Copies the shared debug values to the sliders, rounded to tenths: 1.26 becomes position 13, and
// a value above 20 stops at the slider's end. It needs the sliders that buildDebugPanel() makes,
// so it runs after startDebugPanel().
void ViewerDrawerViewController::showDebugValues()
{
    auto& values = capture::DebugValues::shared();
    // Unblocked, the first setValue() would run updateValues(), which writes all three values from
    // the sliders. The two not yet set would store their old positions, 0 on first load, over the
    // real numbers before the next lines read them.
    const QSignalBlocker quietProcess(processSlider_), quietMeasurement(measurmentSlider_), quietError(errorSlider_),
        quietBlur(blurSlider_);
    processSlider_->setValue(int(std::lround(values.processNoiseCov * sliderScale)));
    measurmentSlider_->setValue(int(std::lround(values.measurementNoiseCov * sliderScale)));
    errorSlider_->setValue(int(std::lround(values.errorCovPost * sliderScale)));
    blurSlider_->setValue(int(std::lround(values.blurRadius * sliderScale)));
}

// Builds the screen and starts what runs behind it. The stage and drawer come first, because the
// provider's coordinator is the relay and leads straight back to showDrawer(), which fills the
// drawer. The camera service gets the relay before the two state calls, which bring the screen in
// line with a camera that is already running.
void ViewerDrawerViewController::viewDidLoad()
{
    developerBuildLabel_->hide();
    // The viewer: a round stage on the left, shown as a mirror; the drawer: title, settings button and one pane.
    QWidget* stage = buildStage();
    QWidget* drawer = buildDrawer();
    auto* root = new QHBoxLayout(this);
    root->setContentsMargins(24, 24, 24, 24);
    root->setSpacing(24);
    root->addWidget(stage, 1);
    root->addWidget(drawer);

    if (const auto& provider = customizationProvider()) {
        provider->setMode(AvatarCustomizationMode::plugin);
        if (const auto manager = provider->animationManager())
            manager->liveDelegate = relay_;
        provider->currentConfigurationOption = provider->itemConfigurationOption;
        if (const auto target = provider->coordinator.lock())
            target->showDrawer(provider->currentConfigurationOption);
    }
    // Without the editor, the sharing pane takes the place of the editing pane embedded above.
    if (!showEditor)
        showAvatarReady();
    startDebugPanel();
    capture::CameraXPCService::shared().setDelegate(relay_);
    cameraActivityStateChanged();
    activityStateChanged();
    startRecording();
    showDebugValues();
}

void ViewerDrawerViewController::viewWillLayout()
{
    // The stage is a circle as large as the space allows.
    QWidget* stage = containerView_->parentWidget();
    if (!stage)
        return;
    const int side = std::max(120, std::min(stage->width(), stage->height()));
    // Stops the repeat: fixing the container's size can resize the stage again, and that comes
    // back here through the event filter.
    if (containerView_->width() == side && containerView_->height() == side)
        return;
    containerView_->setFixedSize(side, side);
    setCornerRadius(containerView_, side / 2.0);
    static_cast<RoundedContent*>(containerView_)->updateCorners();
    // The avatar is framed in the middle of the round stage, raised by the part the camera's downward shift
    // takes away, so that it ends up centred with a margin to the rim.
    const double framed = side * 0.74;
    // For a side of 480 the framed square is 355.2 wide, starts 62.4 from the left and, after the
    // lift of 60, 2.4 from the top.
    viewerVC_->visibleArea = Rect{(side - framed) / 2, (side - framed) / 2 - side * 0.125, framed, framed};
    viewerVC_->viewer()->setContentAreaField(viewerVC_->visibleArea);
    viewerVC_->viewer()->updateCameraProjection();
}

bool ViewerDrawerViewController::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::Resize && watched == containerView_->parentWidget())
        viewWillLayout();
    return ViewController::eventFilter(watched, event);
}

// Fills the floating panel, which lies outside the root layout and so takes no room from the
// stage. The label names are the keys updateDebugValues() looks up, so a name changed here has to
// change there too.
void ViewerDrawerViewController::buildDebugPanel()
{
    debugView_->setParent(this);
    debugView_->move(36, 36);
    auto* form = new QFormLayout(debugView_);
    form->setContentsMargins(12, 10, 12, 10);
    form->setSpacing(4);
    for (const char* name : {"cameraLabel", "audioLabel", "calcLabel", "faceLabel", "lipsLabel", "convertLabel",
                             "renderLabel", "sendLabel", "totalLabel", "frameLabel"}) {
        auto* label = new QLabel;
        label->setObjectName(name);
        style::setRole(label, "caption");
        debugLabels_[name] = label;
        form->addRow(label);
    }
    const auto slider = [&](const char* name, const QString& title, auto slot) {
        auto* control = new QSlider(Qt::Horizontal);
        control->setObjectName(name);
        control->setRange(0, 200);
        control->setAccessibleName(title);
        // Building a slider leaves its position at 0, so no slot runs while other slider pointers
        // are still unset; updateValues() reads three of them.
        connect(control, &QSlider::valueChanged, this, slot);
        form->addRow(title, control);
        return control;
    };
    processSlider_ = slider("processSlider", tr("Process noise"), &ViewerDrawerViewController::updateValues);
    measurmentSlider_ = slider("measurmentSlider", tr("Measurement noise"), &ViewerDrawerViewController::updateValues);
    errorSlider_ = slider("errorSlider", tr("Error covariance"), &ViewerDrawerViewController::updateValues);
    blurSlider_ = slider("blurSlider", tr("Background blur"), &ViewerDrawerViewController::updateBlurValue);
    auto* drag = new QPushButton(tr("Dragging"));
    drag->setObjectName("dragSwitch");
    drag->setCheckable(true);
    style::setRole(drag, "outline");
    connect(drag, &QPushButton::clicked, this, &ViewerDrawerViewController::dragSwitchValueChanged);
    form->addRow(drag);
    debugView_->adjustSize();
}

void ViewerDrawerViewController::settingsButtonPressed()
{
    if (const auto target = coordinator.lock())
        target->showSettings();
}

// Sends its own page view and then, through showDrawer(), a second one for the viewer. Without a
// provider only the first is sent and the drawer stays as it is.
void ViewerDrawerViewController::showBackgrounds()
{
    sendPageView("Change Background");
    const auto& provider = customizationProvider();
    if (!provider)
        return;
    provider->currentConfigurationOption = provider->itemConfigurationOption;
    showDrawer(provider->currentConfigurationOption);
}

void ViewerDrawerViewController::showDrawer(AvatarCustomizationOption option)
{
    sendPageView("Viewer");
    titleLabel_->setText(tr("Change background"));
    // The option is set up before the pane is embedded, so a pane coming into view already has its
    // content.
    contentContainerVC()->showOption(option);
    embedDrawerPane(contentContainerVC());
}

void ViewerDrawerViewController::showAvatarReady()
{
    sendPageView("Avatar Ready");
    titleLabel_->setText("Your avatar is ready!");
    embedDrawerPane(shareContainerVC());
}

// Puts pane in the drawer in place of whatever is there. The old pane is hidden and handed back to
// the screen as parent, so it keeps its state and is still deleted with the screen. Passing the
// pane already shown also works: it is taken out and put back.
void ViewerDrawerViewController::embedDrawerPane(QWidget* pane)
{
    auto* layout = drawerContainerView_->layout();
    if (!layout) {
        layout = new QVBoxLayout(drawerContainerView_);
        layout->setContentsMargins(0, 0, 0, 0);
    }
    // Both panes live as long as the screen; embedding only swaps which one the drawer holds.
    for (QWidget* child : drawerContainerView_->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        layout->removeWidget(child);
        child->hide();
        child->setParent(this);
    }
    pane->setParent(drawerContainerView_);
    layout->addWidget(pane);
    // Needed each time, because changing a widget's parent hides it.
    pane->show();
}

// Shuts the work down in order: the debug timer, the animation manager, then the viewer. It reads
// customizationProvider_ directly, because the accessor could make a provider just to stop it. A
// second call finds no timer left.
void ViewerDrawerViewController::deinitialize()
{
    if (debugTimer_) {
        debugTimer_->stop();
        debugTimer_.reset();
    }
    if (customizationProvider_)
        if (const auto manager = customizationProvider_->animationManager())
            manager->stop();
    viewerVC_->viewer()->deinitialize();
}

void ViewerDrawerViewController::cameraActivityStateChanged() {}

// Matches face tracking to whether the camera service is active, and logs the state. viewDidLoad()
// calls it once by hand, so an event is logged then too, even with the camera idle.
void ViewerDrawerViewController::activityStateChanged()
{
    const bool active = capture::CameraXPCService::shared().isActive();
    const auto manager = customizationProvider_ ? customizationProvider_->animationManager() : nullptr;
    if (active) {
        if (manager)
            manager->startFaceTracking();
        AnalyticsProvider::logEvent("Virtual Camera", "Started");
    } else {
        if (manager)
            manager->stopFaceTracking();
        AnalyticsProvider::logEvent("Virtual Camera", "Stopped");
    }
}

// Shared by the video and audio rows. A failure shows at once, while a stop shows only after
// stoppedCount reaches failedReportsForError; any other report, including an early stop, clears
// the row.
void ViewerDrawerViewController::trackingStatusChanged(TrackingErrorView* row,
                                                       animation::LiveRecordingTrackingStatus status,
                                                       const std::optional<std::string>& message)
{
    using Kind = animation::LiveRecordingTrackingStatus::Kind;
    const bool isError =
        status.kind == Kind::failed || (status.kind == Kind::stopped && status.stoppedCount >= failedReportsForError);
    if (isError)
        row->setError(TrackingError{true, QString::fromStdString(message.value_or(""))});
    else
        row->setError(std::nullopt);
}

void ViewerDrawerViewController::videoTrackingStatusChanged(animation::LiveRecordingTrackingStatus status,
                                                            const std::optional<std::string>& message)
{
    trackingStatusChanged(videoErrorView_, status, message);
    // The status goes on unchanged, even when the row treats it as no error.
    if (const auto target = statusDelegate.lock())
        target->videoTrackingStatusChanged(status, message);
}

void ViewerDrawerViewController::audioTrackingStatusChanged(animation::LiveRecordingTrackingStatus status,
                                                            const std::optional<std::string>& message)
{
    trackingStatusChanged(audioErrorView_, status, message);
    if (const auto target = statusDelegate.lock())
        target->audioTrackingStatusChanged(status, message);
}

// Puts a hint in the row of a device set to noDeviceID. The status reports write to the same rows,
// so the latest of the two wins. An ID that is missing altogether does not equal noDeviceID and
// gives no hint.
void ViewerDrawerViewController::liveAnimationDidUpdate()
{
    auto& devices = capture::CaptureDevices::shared();
    if (devices.currentVideoDeviceID() == std::optional<std::string>(capture::noDeviceID))
        videoErrorView_->setError(
            TrackingError{false, "To enable head tracking please select a camera in the Camera menu."});
    if (devices.currentAudioDeviceID() == std::optional<std::string>(capture::noDeviceID))
        audioErrorView_->setError(
            TrackingError{false, "To enable voice tracking please select a microphone in the Microphone menu."});
}

// Runs on each tick of the debug timer and rereads the setting, so the panel appears or goes
// without reopening the screen. The texts are refreshed even while hidden, so they are current
// when it appears.
void ViewerDrawerViewController::updateDebugValues()
{
    debugView_->setVisible(SettingsManager::debugMode());
    if (debugView_->isVisible())
        debugView_->raise();
    const DebugReadout readout = debugReadout();
    debugLabels_["cameraLabel"]->setText(readout.camera);
    debugLabels_["audioLabel"]->setText(readout.audio);
    debugLabels_["calcLabel"]->setText(readout.calc);
    debugLabels_["faceLabel"]->setText(readout.face);
    debugLabels_["lipsLabel"]->setText(readout.lips);
    debugLabels_["convertLabel"]->setText(readout.convert);
    debugLabels_["renderLabel"]->setText(readout.render);
    debugLabels_["sendLabel"]->setText(readout.send);
    debugLabels_["totalLabel"]->setText(readout.total);
    debugLabels_["frameLabel"]->setText(readout.frame);
}

// Moving one of the three sliders stores all three values, each in steps of 0.1 from 0 to 20.
void ViewerDrawerViewController::updateValues()
{
    auto& values = capture::DebugValues::shared();
    const float process = float(processSlider_->value() / sliderScale);
    const float measurement = float(measurmentSlider_->value() / sliderScale);
    const float error = float(errorSlider_->value() / sliderScale);
    values.processNoiseCov = process;
    values.measurementNoiseCov = measurement;
    values.errorCovPost = error;
    std::cout << "new values = " << process << ' ' << measurement << ' ' << error << std::endl;
}

// Sets the radius in the shared values, where later viewers pick it up, and in the current viewer,
// then has the provider apply the background again if one has been made.
void ViewerDrawerViewController::updateBlurValue()
{
    capture::DebugValues::shared().blurRadius = float(blurSlider_->value() / sliderScale);
    viewerVC_->viewer()->blurRadius = capture::DebugValues::shared().blurRadius;
    if (customizationProvider_)
        customizationProvider_->applyBackground();
}

void ViewerDrawerViewController::dragSwitchValueChanged()
{
    auto& values = capture::DebugValues::shared();
    values.dragging = !values.dragging;
    viewerVC_->viewer()->dragging = values.dragging;
}

} // namespace plumora
