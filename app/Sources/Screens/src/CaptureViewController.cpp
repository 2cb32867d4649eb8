/*
 * Lets the user pick a photo through one of two halves, the phone's code or this computer's
 * library, and hands the result to a delegate. viewDidLoad builds both halves in one place and
 * modeChanged shows the one that matches the selected segment. A photo passes through usePhoto,
 * which asks checkResolution before it reports the frame; a ready avatar goes straight to the
 * delegate. The delegate is held weakly, so results are dropped once it is gone.
 */
#include "screens/CaptureViewController.h"

#include "screens/Alerts.h"
#include "screens/ImageConversion.h"
#include "screens/SegmentedControl.h"
#include "widgets/Style.h"
#include "widgets/Views.h"

#include "settings/AnalyticsProvider.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <iostream>

namespace plumora {

CaptureViewController::CaptureViewController(QWidget* parent)
    : ViewController(parent), segmentedControl_(new SegmentedControl), libraryView_(new LibraryView),
      qrCodeView_(nullptr), closeButton_(new QPushButton)
{
    setObjectName("CaptureViewController");
    closeButton_->setObjectName("closeButton");
}

CaptureViewController::~CaptureViewController()
{
    std::cout << "CaptureVC deinit" << std::endl;
}

// The shared pointer has a deleter that does nothing, because it must not delete the controller
// when its last copy goes. It is kept in a member, so weak pointers made from it stay valid
// between calls, and both halves get the same handle.
std::shared_ptr<LibraryViewDelegate> CaptureViewController::selfAsDelegate()
{
    if (!delegateHandle_)
        delegateHandle_ =
            std::shared_ptr<LibraryViewDelegate>(static_cast<LibraryViewDelegate*>(this), [](LibraryViewDelegate*) {});
    return delegateHandle_;
}

void CaptureViewController::viewDidLoad()
{
    // The phone half starts asking for its code as soon as it exists, also while hidden.
    qrCodeView_ = new QRCodeView;
    setMinimumSize(560, 560);
    auto* title = new QLabel(tr("Choose your photo"));
    style::setRole(title, "heading");
    auto* subtitle = new QLabel(tr("Take a selfie with your phone, or use a photo from this computer."));
    style::setRole(subtitle, "caption");

    segmentedControl_->setSegmentCount(2);
    segmentedControl_->setLabel(0, tr("Smartphone"));
    segmentedControl_->setLabel(1, tr("From this computer"));
    connect(segmentedControl_, &SegmentedControl::selectionChanged, this, &CaptureViewController::modeChanged);

    makeCloseButton(closeButton_, 34);
    connect(closeButton_, &QPushButton::clicked, this, &CaptureViewController::closeButtonPressed);

    auto* header = new QHBoxLayout;
    auto* titles = new QVBoxLayout;
    titles->setSpacing(2);
    titles->addWidget(title);
    titles->addWidget(subtitle);
    header->addLayout(titles, 1);
    header->addWidget(closeButton_, 0, Qt::AlignTop);

    auto* body = new QWidget;
    auto* stack = new QGridLayout(body);
    stack->setContentsMargins(0, 0, 0, 0);
    // Both halves share one grid cell, so they take the same place and visibility alone decides
    // which is seen.
    stack->addWidget(qrCodeView_, 0, 0);
    stack->addWidget(libraryView_, 0, 0);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 20, 24, 20);
    column->setSpacing(14);
    column->addLayout(header);
    column->addWidget(segmentedControl_, 0, Qt::AlignHCenter);
    column->addWidget(body, 1);

    segmentedControl_->setSelectedSegment(0);
    libraryView_->setDelegate(selfAsDelegate());
    qrCodeView_->setDelegate(selfAsDelegate());
    // closeButtonHidden is read only here, so it has to be set before the view loads.
    closeButton_->setVisible(!closeButtonHidden);
    // Called directly, so the first visibility does not depend on whether setting the segment
    // emits a signal.
    modeChanged(0);
    segmentedControl_->setFocus();
}

// Segment 0 shows the code and hides the library, and segment 1 does the reverse. The segment is
// set again here so that the control also follows a direct call.
void CaptureViewController::modeChanged(int segment)
{
    segmentedControl_->setSelectedSegment(segment);
    qrCodeView_->setVisible(segment != 1);
    libraryView_->setVisible(segment != 0);
}

void CaptureViewController::closeButtonPressed()
{
    if (const auto target = delegate.lock())
        target->photoCaptureCancelled();
}

void CaptureViewController::usePhoto(const QImage& image)
{
    // The label holds the size in points: 3000 by 2000 pixels at a ratio of 2 is logged as W =
    // 1500, H = 1000. checkResolution compares plain pixels instead.
    const QString label = QString("W = %1, H = %2")
                              .arg(qint64(image.width() / image.devicePixelRatio()))
                              .arg(qint64(image.height() / image.devicePixelRatio()));
    AnalyticsProvider::logEvent("Avatar Generation", "Generated From Library", label);
    auto frame = std::make_shared<kit::ImageFrame>(toMat(image));
    // A false answer can also mean that this controller was deleted while the alert was open, so
    // no member may be touched after it.
    if (!checkResolution(image))
        return;
    if (const auto target = delegate.lock())
        target->photoCaptureFinished(frame);
}

QString CaptureViewController::lowResolutionText()
{
    // The single arg() call fills both places marked %1.
    return QString("This photo is smaller than %1 pixels each way, so the avatar will be less sharp. A photo of %1 "
                   "pixels or more each way gives the sharpest avatar.")
        .arg(minimumResolution);
}

bool CaptureViewController::checkResolution(const QImage& image)
{
    // Both sides must reach the minimum; exactly the minimum is enough. One short side is enough
    // to bring up the alert.
    if (image.width() >= minimumResolution && image.height() >= minimumResolution)
        return true;
    // The alert can run its own event loop, in which this controller may be deleted; the guarded
    // pointer reveals that afterwards.
    QPointer<CaptureViewController> self(this);
    const int answer = runAlert(
        this, Alert{Alert::Style::warning, lowResolutionText(), {}, {"Pick a different photo", "Use this photo"}});
    if (!self)
        return false;
    // The first button asks for a different photo, so both halves are reset for a new choice. Any
    // other answer keeps the photo.
    if (answer == firstButtonReturn) {
        libraryView_->reset();
        qrCodeView_->reset();
        return false;
    }
    return true;
}

void CaptureViewController::useAvatar(const std::shared_ptr<kit::AvatarModel>& avatar)
{
    if (const auto target = delegate.lock())
        target->photoCaptureAvatarSelected(avatar);
}

} // namespace plumora
