#pragma once
// The photo sheet: the user picks the photo for a new avatar from a smartphone (QR code) or from this computer
// (open panel, drag and drop, or an exported avatar archive).

#include "widgets/DNDView.h"
#include "widgets/ViewExtensions.h"

#include "kit/AvatarModel.h"
#include "kit/ImageFrame.h"
#include "network/NetworkManager.h"

#include <QImage>
#include <QPointer>
#include <QTimer>

#include <memory>

class QLabel;
class QPushButton;

namespace plumora {

class FillImageView;
class SegmentedControl;
class Spinner;

class LibraryViewDelegate {
public:
    virtual ~LibraryViewDelegate() = default;
    virtual void usePhoto(const QImage& image) = 0;
    virtual void useAvatar(const std::shared_ptr<kit::AvatarModel>& avatar) = 0;
};

class CaptureViewControllerDelegate {
public:
    virtual ~CaptureViewControllerDelegate() = default;
    virtual void photoCaptureCancelled() = 0;
    virtual void photoCaptureFinished(const std::shared_ptr<kit::ImageFrame>& frame) = 0;
    virtual void photoCaptureAvatarSelected(const std::shared_ptr<kit::AvatarModel>& avatar) = 0;
};

/// Whether a file may be dropped on the library view: any file, so that one which is no usable photo is told why.
bool isImageOrZipFile(const QString& path);

/// Where imported archives are copied and unpacked: the application's own data folder, never the user's files.
QString importFolder();

/// The half of the sheet that takes a photo or an avatar archive from this computer.
class LibraryView : public DNDView {
    Q_OBJECT
public:
    static constexpr const char* dovetaneFolder = "KZModel";

    explicit LibraryView(QWidget* parent = nullptr);

    LibraryViewDelegate* delegate() const { return delegate_.lock().get(); }
    void setDelegate(std::weak_ptr<LibraryViewDelegate> delegate) { delegate_ = std::move(delegate); }

    void reset();
    void showPhoto(const QImage& image);
    /// Walks the files in order: the first zip is imported, or the first usable photo shown; when none is, an alert
    /// says why the first one cannot be used.
    void handleDroppedURLs(const QList<QUrl>& urls, QPointF point) override;
    /// Shows the photo at `path`, or says in an alert why it cannot be used (then false).
    bool openPhoto(const QString& path);
    /// Copies, unpacks and gathers the archive into the kit's "KZModel" folder and previews it. On failure the
    /// view goes back to its empty state and says why; false then.
    bool importAvatarArchive(const QUrl& source);

    FillImageView* dragImageView() const { return dragImageView_; }
    QLabel* invitationLabel() const { return invitationLabel_; }
    QPushButton* resetButton() const { return resetButton_; }
    QPushButton* actionButton() const { return actionButton_; }
    const QImage& selectedPhoto() const { return selectedPhoto_; }
    /// The selector the action button runs now.
    const char* currentAction() const { return currentAction_; }

public slots:
    void browseButtonPressed();
    void usePhotoPressed();
    void useAvatarPressed();
    void resetButtonPressed();

protected:
    void dragStateChanged() override;
    void paintEvent(QPaintEvent* event) override;

private:
    void setAction(const QString& title, const char* action);
    void failImport(const QString& reason);
    bool showPhotoFile(const kit::PhotoFile& photo);

    std::weak_ptr<LibraryViewDelegate> delegate_;
    FillImageView* dragImageView_;
    QLabel* invitationLabel_;
    QPushButton* resetButton_;
    QPushButton* actionButton_;
    QImage selectedPhoto_;
    const char* currentAction_ = "";
};

/// The half of the sheet that brings a selfie over from a smartphone through a QR code.
class QRCodeView : public QWidget {
    Q_OBJECT
public:
    static constexpr double pollInterval = 5.0;

    explicit QRCodeView(QWidget* parent = nullptr);
    ~QRCodeView() override;

    void setDelegate(std::weak_ptr<LibraryViewDelegate> delegate) { delegate_ = std::move(delegate); }

    /// Shows the error box with the title (or "Error") and the message; no message hides it.
    void showError(const std::optional<QString>& title, const std::optional<QString>& message);
    void showQRCode(const ResponseSelfie& selfie);
    void requestQRCode();
    void downloadPhoto(const ResponseSelfie& selfie);
    /// Stops polling, as leaving the window does.
    void removeFromSuperview();

    /// The platform's import of a photo taken with a nearby phone: whether this view takes "public.jpeg" now.
    QObject* validRequestor(const QString& sendType, const QString& returnType);
    bool readSelectionFromPasteboard(const QMimeData* pasteboard);

    QLabel* qrImageView() const { return qrImageView_; }
    Spinner* progressView() const { return progressView_; }
    QLabel* invitationLabel() const { return invitationLabel_; }
    QPushButton* cameraButton() const { return cameraButton_; }
    QPushButton* resetButton() const { return resetButton_; }
    QPushButton* actionButton() const { return actionButton_; }
    QWidget* errorView() const { return errorView_; }
    QLabel* errorTitleLabel() const { return errorTitleLabel_; }
    QLabel* errorLabel() const { return errorLabel_; }
    QPushButton* errorButton() const { return errorButton_; }
    const std::optional<ResponseSelfie>& selfie() const { return selfie_; }
    bool isPageVisited() const { return isPageVisited_; }
    bool isUpdating() const { return isUpdating_; }
    bool isPolling() const { return timer_.isActive(); }

public slots:
    void reset();
    void resetButtonPressed();
    void checkImageStatus();
    void usePhotoPressed();

private:
    /// The code's square, where the spinner and the error box take its place.
    QWidget* buildCodeArea();
    /// The invitation's text and the buttons' looks and actions.
    void setUpInvitationAndButtons();
    /// The error box: icon, title, text and its button.
    void setUpErrorView();
    /// The code area above the invitation and the buttons, centred.
    void layOut(QWidget* codeArea);

    std::weak_ptr<LibraryViewDelegate> delegate_;
    QLabel* qrImageView_;
    Spinner* progressView_;
    QLabel* invitationLabel_;
    QPushButton* cameraButton_;
    QPushButton* resetButton_;
    QPushButton* actionButton_;
    QWidget* errorView_;
    QLabel* errorTitleLabel_;
    QLabel* errorLabel_;
    QPushButton* errorButton_;
    QTimer timer_;
    std::optional<ResponseSelfie> selfie_;
    /// Counts requests, so that an answer about an earlier record is recognised and dropped.
    int generation_ = 0;
    bool isPageVisited_ = false;
    bool isUpdating_ = false;
    bool isContinuityCameraAvailable_ = false;
    bool showContinuityCamera_ = false;
    QImage selectedPhoto_;
};

class CaptureViewController : public ViewController, public LibraryViewDelegate {
    Q_OBJECT
public:
    static constexpr int minimumResolution = kit::PhotoFile::recommendedSide;
    /// What the sheet asks about a photo below `minimumResolution` either way.
    static QString lowResolutionText();

    explicit CaptureViewController(QWidget* parent = nullptr);
    ~CaptureViewController() override;

    std::weak_ptr<CaptureViewControllerDelegate> delegate;
    bool closeButtonHidden = true;

    void usePhoto(const QImage& image) override;
    void useAvatar(const std::shared_ptr<kit::AvatarModel>& avatar) override;
    /// False when the user chose to pick a different photo.
    bool checkResolution(const QImage& image);

    SegmentedControl* segmentedControl() const { return segmentedControl_; }
    LibraryView* libraryView() const { return libraryView_; }
    QRCodeView* qrCodeView() const { return qrCodeView_; }
    QPushButton* closeButton() const { return closeButton_; }

public slots:
    void modeChanged(int segment);
    void closeButtonPressed();

protected:
    void viewDidLoad() override;

private:
    /// The screen as the hosted views' delegate, without owning it.
    std::shared_ptr<LibraryViewDelegate> selfAsDelegate();

    SegmentedControl* segmentedControl_;
    LibraryView* libraryView_;
    QRCodeView* qrCodeView_;
    QPushButton* closeButton_;
    std::shared_ptr<LibraryViewDelegate> delegateHandle_;
};

} // namespace plumora
