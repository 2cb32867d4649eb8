/*
 * Shows a QR code that leads a phone to an upload page, then waits for the photo and hands it to
 * the delegate. reset() starts each round: requestQRCode() fetches a record, showQRCode() draws it
 * and starts the timer, and checkImageStatus() polls until downloadPhoto() can fetch the file. The
 * network answers arrive through callbacks that may come late, so each one carries the value of
 * generation_ it started with and does nothing if the counter has moved on or the widget is gone.
 * Failures end in showError(), whose button leads back to reset().
 */
#include "screens/CaptureViewController.h"
#include "screens/ImageConversion.h"
#include "screens/Spinner.h"
#include "widgets/Images.h"
#include "widgets/Style.h"
#include "widgets/Thumbnails.h"
#include "widgets/Views.h"

#include "network/DownloadManager.h"
#include "network/QRCode.h"
#include "network/Reachability.h"
#include "settings/AnalyticsProvider.h"

#include <QDir>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QImageReader>
#include <QLabel>
#include <QMimeData>
#include <QPushButton>
#include <QScreen>
#include <QStackedLayout>
#include <QVBoxLayout>

#include <iostream>

namespace plumora {
namespace {

const QString requestTitle = "Trying to generate a QR code for your smartphone.";
const QString transferTitle = "Trying to transfer a photo from your smartphone.";
const QString noNetwork = "Please check your internet connection.";
const QString somethingWrong = "Something went wrong.";
// The service serves the phone's upload page only at an address that it was told a phone can reach.
const QString unreachableTitle = "Your phone cannot reach this computer.";
const QString unreachable =
    "Use a photo from this computer, or start Plumora with PLUMORA_UPLOAD_ADDRESS set to this computer's address.";
// Side of the code in device-independent pixels; the area around it is 24 larger, so 224 by 224.
constexpr int codeSize = 200;

bool isWebAddress(const QString& text)
{
    const QUrl url(text);
    return url.isValid() && (url.scheme() == "http" || url.scheme() == "https") && !url.host().isEmpty();
}

} // namespace

// The child widgets are created without a parent. buildCodeArea(), setUpErrorView() and layOut()
// put them into layouts, and that is what gives them an owner, so a widget added here must be
// placed in one of those as well.
QRCodeView::QRCodeView(QWidget* parent)
    : QWidget(parent), qrImageView_(new QLabel), progressView_(new Spinner(nullptr, 36)), invitationLabel_(new QLabel),
      cameraButton_(new QPushButton), resetButton_(new QPushButton(tr("New code"))),
      actionButton_(new IFButton(tr("Use photo"))), errorView_(new Surface("errorPanel")), errorTitleLabel_(new QLabel),
      errorLabel_(new QLabel), errorButton_(new QPushButton(tr("Try again")))
{
    setObjectName("qrCodeView");
    qrImageView_->setObjectName("qrImageView");
    invitationLabel_->setObjectName("invitationLabel");
    cameraButton_->setObjectName("cameraButton");
    resetButton_->setObjectName("resetButton");
    actionButton_->setObjectName("actionButton");
    errorView_->setObjectName("errorView");
    errorTitleLabel_->setObjectName("errorTitleLabel");
    errorLabel_->setObjectName("errorLabel");
    errorButton_->setObjectName("errorButton");

    QWidget* codeArea = buildCodeArea();
    setUpInvitationAndButtons();
    setUpErrorView();
    layOut(codeArea);

    // The interval is kept in seconds while QTimer takes milliseconds: 1.5 would become 1500.
    timer_.setInterval(int(pollInterval * 1000));
    connect(&timer_, &QTimer::timeout, this, &QRCodeView::checkImageStatus);

    // Hidden before reset(), not after it: without a network, reset() shows the error box before
    // it returns, and hiding it later would wipe the message.
    errorView_->hide();
    errorButton_->hide();
    // No phone import is offered on this platform: the question is asked once, and answered no.
    validRequestor({}, {});
    // The first record is requested right here, so building the widget already starts network
    // traffic.
    reset();
    cameraButton_->setVisible(isContinuityCameraAvailable_);
}

// Stacks the code, the spinner and the error box in one grid cell and switches between them by
// showing and hiding. The area has a fixed size, so the widgets below it do not move when the
// state changes.
QWidget* QRCodeView::buildCodeArea()
{
    qrImageView_->setFixedSize(codeSize, codeSize);
    qrImageView_->setAlignment(Qt::AlignCenter);
    qrImageView_->setAccessibleName(tr("QR code for your smartphone"));
    qrImageView_->setStyleSheet("background: white; border-radius: 4px;");
    auto* codeArea = new QWidget;
    codeArea->setFixedSize(codeSize + 24, codeSize + 24);
    auto* codeLayout = new QGridLayout(codeArea);
    codeLayout->setContentsMargins(0, 0, 0, 0);
    codeLayout->addWidget(qrImageView_, 0, 0, Qt::AlignCenter);
    codeLayout->addWidget(progressView_, 0, 0, Qt::AlignCenter);
    // Added without an alignment, so the error box fills the whole cell while the other two stay
    // centred at their own size.
    codeLayout->addWidget(errorView_, 0, 0);
    return codeArea;
}

void QRCodeView::setUpInvitationAndButtons()
{
    invitationLabel_->setWordWrap(true);
    invitationLabel_->setAlignment(Qt::AlignCenter);
    invitationLabel_->setFixedWidth(340);
    invitationLabel_->setMinimumHeight(44);
    style::setRole(invitationLabel_, "subtitle");
    cameraButton_->setIcon(images::icon("phone"));
    cameraButton_->setToolTip(tr("Import from a phone nearby"));
    cameraButton_->setAccessibleName(tr("Import from a phone nearby"));
    style::setRole(cameraButton_, "icon");
    style::setRole(resetButton_, "link");
    resetButton_->setIcon(images::icon("reset", style::palette().accent));
    resetButton_->setCursor(Qt::PointingHandCursor);
    connect(resetButton_, &QPushButton::clicked, this, &QRCodeView::resetButtonPressed);
    connect(actionButton_, &QPushButton::clicked, this, &QRCodeView::usePhotoPressed);
    // The error box's button starts over with a new record.
    connect(errorButton_, &QPushButton::clicked, this, &QRCodeView::reset);
}

// Fills the error box. It lies in the code area, so the icon, both texts and the button have to
// share 224 by 224 pixels, less the margins of 16.
void QRCodeView::setUpErrorView()
{
    errorTitleLabel_->setWordWrap(true);
    errorTitleLabel_->setAlignment(Qt::AlignCenter);
    errorTitleLabel_->setStyleSheet("font-weight: 600;");
    errorLabel_->setWordWrap(true);
    errorLabel_->setAlignment(Qt::AlignCenter);
    style::setRole(errorLabel_, "caption");
    style::setRole(errorButton_, "outline");
    auto* errorColumn = new QVBoxLayout(errorView_);
    errorColumn->setContentsMargins(16, 16, 16, 16);
    errorColumn->setSpacing(8);
    auto* errorIcon = new QLabel;
    errorIcon->setAlignment(Qt::AlignCenter);
    errorIcon->setPixmap(QPixmap::fromImage(images::image("warning", QSize(28, 28), 2, style::palette().error)));
    errorColumn->addStretch();
    errorColumn->addWidget(errorIcon);
    errorColumn->addWidget(errorTitleLabel_);
    errorColumn->addWidget(errorLabel_);
    errorColumn->addWidget(errorButton_, 0, Qt::AlignHCenter);
    errorColumn->addStretch();
}

// The stretches at both ends of the column keep the content vertically centred when the view is
// taller than it needs.
void QRCodeView::layOut(QWidget* codeArea)
{
    auto* invitationRow = new QHBoxLayout;
    invitationRow->addStretch();
    invitationRow->addWidget(invitationLabel_);
    invitationRow->addWidget(cameraButton_);
    invitationRow->addStretch();

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 16, 24, 16);
    column->setSpacing(14);
    column->addStretch();
    column->addWidget(codeArea, 0, Qt::AlignHCenter);
    column->addLayout(invitationRow);
    column->addWidget(actionButton_, 0, Qt::AlignHCenter);
    column->addWidget(resetButton_, 0, Qt::AlignHCenter);
    column->addStretch();
}

QRCodeView::~QRCodeView()
{
    timer_.stop();
}

// Returns the view to its first state and asks for a new record. It serves the constructor, the
// reset button and the error button alike, so it must work from any state, including the middle of
// a poll or a download.
void QRCodeView::reset()
{
    cameraButton_->setVisible(isContinuityCameraAvailable_);
    invitationLabel_->setText(isContinuityCameraAvailable_
                                  ? "Scan this QR code with your smartphone to take a selfie, or"
                                  : "Scan this QR code with your smartphone to take a selfie");
    invitationLabel_->show();
    resetButton_->hide();
    actionButton_->hide();
    // An answer that is dropped as outdated does not clear this flag. Left set, it would make
    // checkImageStatus() return at every tick of the new round.
    isUpdating_ = false;
    isPageVisited_ = false;
    selectedPhoto_ = QImage();
    // The old record is forgotten at once: its poll stops and its late answers are dropped.
    timer_.stop();
    selfie_.reset();
    // requestQRCode() raises the counter too, but not when it returns early for lack of a network.
    // This step makes sure that old answers are dropped in that case as well.
    ++generation_;
    requestQRCode();
}

void QRCodeView::resetButtonPressed()
{
    reset();
}

// Shows the error box in place of the code, or hides it when there is no message. A missing title
// becomes "Error". The spinner is not touched here, so a caller that started it stops it first.
void QRCodeView::showError(const std::optional<QString>& title, const std::optional<QString>& message)
{
    if (!message) {
        errorView_->hide();
        errorButton_->hide();
        return;
    }
    errorButton_->show();
    errorView_->show();
    errorTitleLabel_->setText(title.value_or("Error"));
    errorLabel_->setText(*message);
    qrImageView_->hide();
    invitationLabel_->hide();
}

// Asks the service for a new record and shows the spinner until the answer comes. Without a
// network it shows the error at once and sends nothing.
void QRCodeView::requestQRCode()
{
    if (!Reachability::isConnectedToNetwork())
        return showError(requestTitle, noNetwork);
    errorView_->hide();
    errorButton_->hide();
    qrImageView_->hide();
    invitationLabel_->show();
    progressView_->startAnimation();
    // A new record supersedes the one shown and any request still on its way: only the latest answer counts.
    timer_.stop();
    selfie_.reset();
    QPointer<QRCodeView> self(this);
    // Raised and remembered in one step. If the counter goes from 4 to 5 here and a later request
    // makes it 6, the answer that carries 5 is ignored.
    const int request = ++generation_;
    NetworkManager::getNewSelfieURL([self, request](const Result<ResponseSelfie>& result) {
        if (!self || request != self->generation_)
            return;
        self->progressView_->stopAnimation();
        // This code has a more helpful message of its own, so it is tested before the general
        // failure below, which would also match it.
        if (!result.ok() && result.error().code == "no_upload_address")
            return self->showError(unreachableTitle, unreachable);
        // The order matters: value() is read only after ok() has held. Both addresses must be web
        // addresses before the record is kept and polled.
        if (!result.ok() || !isWebAddress(result.value().url) || !isWebAddress(result.value().file_url))
            return self->showError(requestTitle, somethingWrong);
        self->showQRCode(result.value());
    });
}

// Stores the record, draws its upload page as a code and starts polling. checkImageStatus() does
// nothing without selfie_, so it is set before the timer starts.
void QRCodeView::showQRCode(const ResponseSelfie& selfie)
{
    selfie_ = selfie;
    const QScreen* screen = QGuiApplication::primaryScreen();
    const qreal scale = screen ? screen->devicePixelRatio() : 1.0;
    QPixmap picture;
    if (auto code = QRCode::fromString(selfie.upload_page_url)) {
        code->color = Qt::black;
        code->backgroundColor = Qt::white;
        // Drawn in physical pixels to stay sharp: at a scale of 2 the image is 400 by 400, and the
        // device pixel ratio set below brings it back to 200 by 200 on screen.
        code->size = QSizeF(qrImageView_->size()) * scale;
        const QImage image = code->image();
        if (!image.isNull()) {
            picture = QPixmap::fromImage(image);
            picture.setDevicePixelRatio(scale);
        }
    }
    // If no code could be made, the pixmap is empty and clears the one from an earlier round; the
    // tooltip still gives the address.
    qrImageView_->setPixmap(picture);
    qrImageView_->setToolTip(selfie.upload_page_url);
    qrImageView_->show();
    timer_.stop();
    timer_.start();
}

// Runs at each tick and works in two stages: it first asks whether the phone has opened the upload
// page and, once it has, whether the photo is there. A tick asks one question, so the file is
// looked for at the tick after the visit was seen at the earliest.
void QRCodeView::checkImageStatus()
{
    if (!selfie_ || isUpdating_)
        return;
    // Ticks that come while an answer is still due are skipped, so slow answers do not pile up
    // requests.
    isUpdating_ = true;
    // A copy, because reset() may clear selfie_ while the request is under way and the callback
    // still needs the record.
    const ResponseSelfie selfie = *selfie_;
    const int request = generation_;
    QPointer<QRCodeView> self(this);
    if (!isPageVisited_) {
        NetworkManager::checkSelfieStatus(selfie, [self, request](bool visited) {
            std::cout << "upload page visited: " << visited << std::endl;
            // Checked before isUpdating_ is cleared: an outdated answer must not release the flag
            // that a newer round's request has set.
            if (!self || request != self->generation_)
                return;
            self->isUpdating_ = false;
            if (!visited)
                return;
            self->isPageVisited_ = true;
            self->invitationLabel_->setText("Great! Please use your smartphone to take a selfie.");
            self->cameraButton_->hide();
        });
        return;
    }
    NetworkManager::checkFileStatus(selfie, [self, request, selfie](bool present) {
        std::cout << "photo uploaded: " << present << std::endl;
        if (!self || request != self->generation_)
            return;
        self->isUpdating_ = false;
        if (present)
            self->downloadPhoto(selfie);
    });
}

// Fetches the uploaded file to disk, reads it back as an image and passes it to the delegate.
void QRCodeView::downloadPhoto(const ResponseSelfie& selfie)
{
    AnalyticsProvider::logEvent("Avatar Generation", "QRCode Used");
    invitationLabel_->setText("Transferring your photo from a smartphone");
    // Stopped before the download begins; another tick would find the photo present again and
    // start a second download.
    timer_.stop();
    qrImageView_->hide();
    progressView_->startAnimation();
    const QString target = QDir(DownloadManager::downloadsFolder()).filePath("photo.jpg");
    DownloadManager::RequestObject request{selfie.code, {{QUrl(selfie.file_url), target}}};
    auto response = DownloadManager::responseObject(request);
    response->downloadingProgressHandler = [](int percent) { std::cout << "photo download: " << percent << std::endl; };
    QPointer<QRCodeView> self(this);
    // Taken without raising the counter, since the download belongs to the round in progress. A
    // reset() in the meantime makes the result outdated.
    const int generation = generation_;
    response->completionHandler = [self, target, generation](const Result<QString>& result) {
        if (!self || generation != self->generation_)
            return;
        self->progressView_->stopAnimation();
        if (!result.ok())
            return self->showError(transferTitle, somethingWrong);
        // A finished download may still not be a readable photo. A non-empty problem holds the
        // reason, and it is shown to the user as it is.
        const kit::PhotoFile photo = kit::readPhotoFile(target.toStdString());
        if (!photo.problem.empty())
            return self->showError(transferTitle, QString::fromStdString(photo.problem));
        // This target is the delegate and hides the captured file path of the same name. The view
        // holds it weakly, so the photo goes nowhere if it has ended. Nothing of the view is used
        // after the call.
        if (const auto target = self->delegate_.lock())
            target->usePhoto(toQImage(photo.image));
    };
}

void QRCodeView::usePhotoPressed()
{
    if (selectedPhoto_.isNull())
        return;
    if (const auto target = delegate_.lock())
        target->usePhoto(selectedPhoto_);
}

// Taken out of its parent, the view is no longer deleted along with it; stopping the timer ends
// the polling while it is detached.
void QRCodeView::removeFromSuperview()
{
    setParent(nullptr);
    timer_.stop();
}

// Answers whether this view can take data of the given type. While showContinuityCamera_ is off, a
// question about "public.jpeg" just records that import is available and gets nullptr; once it is
// on, the same question gets this view.
QObject* QRCodeView::validRequestor(const QString&, const QString& returnType)
{
    const bool jpeg = returnType == "public.jpeg";
    if (!showContinuityCamera_) {
        if (jpeg)
            isContinuityCameraAvailable_ = true;
        return nullptr;
    }
    return jpeg ? this : nullptr;
}

// Takes an image from the pasted data and passes it on. False means that the data held no image;
// true means that one was found, whether or not a delegate was left to receive it.
bool QRCodeView::readSelectionFromPasteboard(const QMimeData* pasteboard)
{
    const QImage image = pastedImage(pasteboard);
    if (image.isNull())
        return false;
    AnalyticsProvider::logEvent("Avatar Generation", "From iPhone Used");
    if (const auto target = delegate_.lock())
        target->usePhoto(image);
    return true;
}

} // namespace plumora
