#include "screens/Alerts.h"
#include "screens/AvatarArchive.h"
#include "screens/CaptureViewController.h"
#include "screens/ImageConversion.h"
#include "widgets/Images.h"
#include "widgets/Style.h"
#include "widgets/Thumbnails.h"
#include "widgets/Views.h"

#include "kit/ImageFrame.h"
#include "kit/Kit.h"
#include "kit/Storage.h"
#include "settings/AnalyticsProvider.h"

#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QImageReader>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QStandardPaths>
#include <QVBoxLayout>

#include <iostream>
#include <optional>

namespace plumora {

bool isImageOrZipFile(const QString& path)
{
    return QFileInfo(path).isFile();
}

QString importFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation) + "/import";
}

namespace {

constexpr int pictureSize = 220;

std::shared_ptr<kit::ResponseAvatarModel> importedRecord(const std::string& code)
{
    const auto user = kit::Storage::user();
    return std::make_shared<kit::ResponseAvatarModel>(code, user ? user->code : std::string(), code, code,
                                                      "blendshapes/base/mobile51", "head",
                                                      "vendrill/mobile_with_bones");
}

QString modelFolder(const std::string& code)
{
    return QString::fromStdString(kit::Folder(code).generateURL());
}

} // namespace

LibraryView::LibraryView(QWidget* parent)
    : DNDView(parent), dragImageView_(new FillImageView), invitationLabel_(new QLabel),
      resetButton_(new QPushButton(tr("Choose another"))), actionButton_(new IFButton)
{
    setObjectName("libraryView");
    dragImageView_->setObjectName("dragImageView");
    invitationLabel_->setObjectName("invitationLabel");
    resetButton_->setObjectName("resetButton");
    actionButton_->setObjectName("actionButton");
    filteringOptions = &isImageOrZipFile;

    dragImageView_->setFixedSize(pictureSize, pictureSize);
    dragImageView_->setAccessibleName(tr("Drop a photo here"));
    invitationLabel_->setText(tr("Drag a portrait photo here, or an avatar archive (.zip) you exported earlier."));
    invitationLabel_->setWordWrap(true);
    invitationLabel_->setAlignment(Qt::AlignCenter);
    invitationLabel_->setFixedWidth(340);
    invitationLabel_->setMinimumHeight(invitationLabel_->heightForWidth(340));
    style::setRole(invitationLabel_, "subtitle");
    style::setRole(resetButton_, "link");
    resetButton_->setIcon(images::icon("reset", style::palette().accent));
    resetButton_->setCursor(Qt::PointingHandCursor);
    actionButton_->setMinimumSize(200, 40);
    connect(resetButton_, &QPushButton::clicked, this, &LibraryView::resetButtonPressed);
    connect(actionButton_, &QPushButton::clicked, this,
            [this] { QMetaObject::invokeMethod(this, currentAction_, Qt::DirectConnection); });

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 16, 24, 16);
    column->setSpacing(14);
    column->addStretch();
    column->addWidget(dragImageView_, 0, Qt::AlignHCenter);
    column->addWidget(invitationLabel_, 0, Qt::AlignHCenter);
    column->addWidget(actionButton_, 0, Qt::AlignHCenter);
    column->addWidget(resetButton_, 0, Qt::AlignHCenter);
    column->addStretch();
    reset();
}

void LibraryView::setAction(const QString& title, const char* action)
{
    actionButton_->setText(title);
    actionButton_->setAccessibleName(title);
    currentAction_ = action;
}

void LibraryView::reset()
{
    invitationLabel_->show();
    selectedPhoto_ = QImage();
    dragImageView_->setImage(images::image("dragAndDrop", dragImageView_->size(), 2));
    setCornerRadius(dragImageView_, 0);
    resetButton_->hide();
    setAction("Browse for photo...", "browseButtonPressed");
}

void LibraryView::showPhoto(const QImage& image)
{
    invitationLabel_->hide();
    selectedPhoto_ = image;
    dragImageView_->setImage(image);
    setCornerRadius(dragImageView_, dragImageView_->width() / 2.0);
    resetButton_->show();
    setAction("Next", "usePhotoPressed");
    actionButton_->setFocus();
}

void LibraryView::browseButtonPressed()
{
    QStringList patterns;
    for (const QByteArray& format : QImageReader::supportedImageFormats())
        patterns << "*." + QString::fromLatin1(format);
    // The avatar's reader takes phones' HEIF photos too, which Qt does not.
    for (const char* format : {"heic", "heif", "HEIC", "HEIF", "JPG", "JPEG", "PNG"})
        if (!patterns.contains(QString("*.") + format))
            patterns << QString("*.") + format;
    QFileDialog panel(this, "Choose a photo", picturesFolder(), tr("Photos (%1)").arg(patterns.join(' ')));
    panel.setNameFilters({tr("Photos (%1)").arg(patterns.join(' ')), tr("All files (*)")});
    panel.setFileMode(QFileDialog::ExistingFile);
    panel.setSizeGripEnabled(true);
    if (panel.exec() != QDialog::Accepted || panel.selectedFiles().isEmpty())
        return;
    if (openPhoto(panel.selectedFiles().front()))
        AnalyticsProvider::logEvent("Avatar Generation", "Picture Taker Used");
}

bool LibraryView::openPhoto(const QString& path)
{
    return showPhotoFile(kit::readPhotoFile(path.toStdString()));
}

bool LibraryView::showPhotoFile(const kit::PhotoFile& photo)
{
    if (!photo.problem.empty()) {
        reset();
        runAlert(this, Alert{Alert::Style::warning,
                             tr("This photo cannot be used."),
                             QString::fromStdString(photo.problem),
                             {tr("Choose another photo")}});
        return false;
    }
    showPhoto(toQImage(photo.image));
    return true;
}

void LibraryView::usePhotoPressed()
{
    if (selectedPhoto_.isNull())
        return;
    if (const auto target = delegate_.lock())
        target->usePhoto(selectedPhoto_);
}

void LibraryView::resetButtonPressed()
{
    reset();
}

void LibraryView::handleDroppedURLs(const QList<QUrl>& urls, QPointF)
{
    std::optional<kit::PhotoFile> firstFailure;
    for (const QUrl& url : urls) {
        if (QFileInfo(url.toLocalFile()).suffix() == "zip" || isZipFile(url.toLocalFile())) {
            importAvatarArchive(url);
            return;
        }
        kit::PhotoFile photo = kit::readPhotoFile(url.toLocalFile().toStdString());
        if (photo.problem.empty()) {
            showPhotoFile(photo);
            AnalyticsProvider::logEvent("Avatar Generation", "Drag And Drop Used");
            return;
        }
        if (!firstFailure)
            firstFailure = std::move(photo);
    }
    // None of them is a usable photo: the first says why.
    if (firstFailure)
        showPhotoFile(*firstFailure);
}

void LibraryView::failImport(const QString& reason)
{
    reset();
    runAlert(this, Alert{Alert::Style::warning, tr("This avatar archive cannot be used."), reason, {tr("OK")}});
}

bool LibraryView::importAvatarArchive(const QUrl& source)
{
    const QString folder = importFolder();
    const QString copy = folder + "/" + dovetaneFolder + ".zip";
    const QString unpack = folder + "/" + dovetaneFolder;
    const QString model = modelFolder(dovetaneFolder);
    // Earlier imports are cleared from our own folders only; the dropped file itself is never touched.
    QDir(unpack).removeRecursively();
    if (QFileInfo(copy).canonicalFilePath() != QFileInfo(source.toLocalFile()).canonicalFilePath())
        QFile::remove(copy);
    QDir(model).removeRecursively();
    if (!QDir().mkpath(folder) || !QFile::copy(source.toLocalFile(), copy)) {
        failImport(tr("The archive could not be copied."));
        return false;
    }
    if (const ArchiveError error = unpackZip(copy, unpack)) {
        QDir(unpack).removeRecursively();
        failImport(*error);
        return false;
    }
    if (const ArchiveError error = gatherAvatarFiles(unpack, model)) {
        QDir(model).removeRecursively();
        failImport(*error);
        return false;
    }
    const kit::AvatarModel preview(importedRecord(dovetaneFolder));
    invitationLabel_->hide();
    const QImage photo = loadImageUpright(QString::fromStdString(preview.photoURL));
    if (!photo.isNull()) {
        dragImageView_->setImage(photo);
        setCornerRadius(dragImageView_, dragImageView_->width() / 2.0);
    }
    setAction("Use avatar", "useAvatarPressed");
    actionButton_->setFocus();
    return true;
}

void LibraryView::useAvatarPressed()
{
    const std::string code = kit::makeAvatarCode();
    const QString from = modelFolder(dovetaneFolder);
    const QString to = modelFolder(code);
    if (!QFileInfo(from).isDir() || !QDir().rename(from, to)) {
        failImport(tr("The imported avatar could not be moved into your avatars."));
        return;
    }
    const auto record = importedRecord(code);
    std::shared_ptr<kit::AvatarModel> avatar;
    try {
        avatar = kit::AvatarManager::buildAvatar(record);
    } catch (const std::exception& error) {
        // Nothing is kept of an avatar that cannot be used.
        QDir(to).removeRecursively();
        failImport(QString::fromUtf8(error.what()));
        return;
    }
    kit::Storage::addAvatar(record);
    if (const auto target = delegate_.lock())
        target->useAvatar(avatar);
}

void LibraryView::dragStateChanged()
{
    update();
}

void LibraryView::paintEvent(QPaintEvent* event)
{
    DNDView::paintEvent(event);
    if (!isReceivingDrag())
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor tint = style::palette().accent;
    tint.setAlpha(28);
    painter.setBrush(tint);
    painter.setPen(QPen(style::palette().accent, 2, Qt::DashLine));
    painter.drawRoundedRect(QRectF(rect()).adjusted(6, 6, -6, -6), 16, 16);
}

} // namespace plumora
