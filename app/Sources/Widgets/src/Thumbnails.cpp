/*
 * Loads avatar thumbnails in the background, hands them over on the main thread and shows the
 * current avatar's one in a round button. The stored file is tried first; if it cannot be read, a
 * thumbnail is made from the photo, stored and delivered. LastAvatarButton fetches the avatars
 * while it is constructed, finds the current one by its code and lays its picture over a
 * background image.
 */
#include "widgets/Thumbnails.h"

#include "widgets/Images.h"
#include "widgets/Style.h"
#include "widgets/ViewExtensions.h"
#include "widgets/Views.h"

#include "capture/MainThread.h"
#include "kit/Kit.h"
#include "settings/SettingsManager.h"

#include <QFile>
#include <QGuiApplication>
#include <QImageReader>
#include <QPainter>
#include <QSaveFile>
#include <QScreen>

#include <iostream>

namespace plumora {

// Applies the orientation recorded in the file, so width and height are those of the upright
// picture. A missing or unreadable file gives a null image, which the callers test for.
QImage loadImageUpright(const QString& path)
{
    QImageReader reader(path);
    reader.setAutoTransform(true);
    return reader.read();
}

std::optional<QImage> makeThumbnail(const kit::AvatarModel& avatar, int width)
{
    const QImage photo = loadImageUpright(QString::fromStdString(avatar.photoURL));
    if (photo.isNull() || photo.width() <= 0)
        return std::nullopt;
    // The height follows the photo's proportions: 3000 by 4000 at width 240 gives 320. A very flat
    // photo, such as 5000 by 10, gives 0.48, which resized cuts to 0 and answers with nullopt.
    return resized(photo, QSizeF(width, double(photo.height()) * width / photo.width()));
}

int thumbnailPixelWidth()
{
    const QScreen* screen = QGuiApplication::primaryScreen();
    // Converts 120 logical pixels to device pixels: a ratio of 1.5 gives 180. Without a screen the
    // ratio counts as 1.
    return int(120 * (screen ? screen->devicePixelRatio() : 1.0));
}

namespace {

/// Writes beside the destination and renames, so that a reader sees the old file or the whole new one.
bool storeThumbnail(const QImage& thumbnail, const QString& path)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    if (!thumbnail.save(&file, "JPEG", 100)) {
        // Cancelling drops what was written so far and leaves an earlier thumbnail in place.
        file.cancelWriting();
        return false;
    }
    return file.commit();
}

} // namespace

// The completion is not called when the avatar is null, its folder cannot be named, no thumbnail
// can be made or the receiver has gone, so callers must not wait for it. A failed store is merely
// logged, and the image is still delivered.
void loadThumbnail(const std::shared_ptr<kit::AvatarModel>& avatar, QObject* receiver,
                   std::function<void(QImage)> completion)
{
    if (!avatar)
        return;
    QString thumbnailPath;
    try {
        thumbnailPath = QString::fromStdString(avatar->folder->generateURL(thumbnailFileName));
    } catch (const std::exception& error) {
        std::cerr << "No thumbnail for an avatar whose folder cannot be named: " << error.what() << '\n';
        return;
    }
    // Read before the background task starts, because screens belong to the GUI thread.
    const int width = thumbnailPixelWidth();
    // Turns null when the receiver is destroyed, which lets a completion capture the receiver's
    // raw pointer.
    QPointer<QObject> guard(receiver);
    // The guard is read on the main thread only.
    auto deliver = [guard, completion = std::move(completion)](QImage image) {
        capture::runOnMain([guard, completion, image = std::move(image)] {
            if (guard)
                completion(image);
        });
    };
    // The captured shared pointer keeps the avatar alive until the task is done.
    capture::runInBackground([avatar, thumbnailPath, width, deliver] {
        QImage stored = loadImageUpright(thumbnailPath);
        // A stored thumbnail is delivered at whatever width it has; the width computed above
        // counts just for a new one.
        if (!stored.isNull())
            return deliver(std::move(stored));
        auto thumbnail = makeThumbnail(*avatar, width);
        if (!thumbnail)
            return;
        if (!storeThumbnail(*thumbnail, thumbnailPath))
            std::cerr << "Could not store the thumbnail " << thumbnailPath.toStdString() << '\n';
        deliver(std::move(*thumbnail));
    });
}

// Returns the first avatar whose response model has the code, or null without a code or a match.
// Null entries and avatars without a response model are skipped.
std::shared_ptr<kit::AvatarModel> findAvatar(const std::vector<std::shared_ptr<kit::AvatarModel>>& avatars,
                                             const std::optional<std::string>& code)
{
    if (!code)
        return nullptr;
    for (const auto& avatar : avatars)
        if (avatar && avatar->responseAvatarModel() && avatar->responseAvatarModel()->code == *code)
            return avatar;
    return nullptr;
}

LastAvatarButton::LastAvatarButton(QWidget* parent)
    : QPushButton(parent), contentImageView_(new FillImageView(this)), backgroundImageView_(new FillImageView(this))
{
    setObjectName("settingsButton");
    setAccessibleName(tr("Settings and avatars"));
    setToolTip(tr("Settings and avatars"));
    setCursor(Qt::PointingHandCursor);
    setFlat(true);
    // The sheet's button rule would otherwise give the button a padded, shorter box.
    setStyleSheet("QPushButton { min-width: 46px; max-width: 46px; min-height: 46px; max-height: 46px; padding: 0;"
                  " border: none; background: transparent; }");
    setFixedSize(46, 46);
    setFocusPolicy(Qt::StrongFocus);
    backgroundImageView_->setImage(images::image("newAvatarBack", QSize(46, 46), 3));
    backgroundImageView_->setAttribute(Qt::WA_TransparentForMouseEvents);
    contentImageView_->setAttribute(Qt::WA_TransparentForMouseEvents);
    contentImageView_->raise();
    layoutImages();

    std::vector<std::shared_ptr<kit::AvatarModel>> avatars;
    // The callback fills a local variable by reference, so it has to run before getAvatars
    // returns. On failure the list stays empty and no picture is loaded.
    kit::AvatarManager::getAvatars(kit::CacheType::fromServer, std::nullopt, [&](const auto& result) {
        if (result.isSuccess())
            avatars = result.value();
        else
            std::cerr << result.error()->what() << '\n';
    });
    showCurrentAvatar(avatars);
}

void LastAvatarButton::showCurrentAvatar(const std::vector<std::shared_ptr<kit::AvatarModel>>& avatars)
{
    const auto avatar = findAvatar(avatars, AppSession::currentAvatarCode());
    if (!avatar)
        return;
    // Passing the button as receiver makes the captured this usable: the completion is dropped
    // once the button is destroyed.
    loadThumbnail(avatar, this, [this](QImage image) {
        contentImageView_->setImage(std::move(image));
        setCornerRadius(contentImageView_, imageSize / 2);
    });
}

void LastAvatarButton::layoutImages()
{
    // A radius of half the side turns the square picture into a circle.
    setCornerRadius(contentImageView_, imageSize / 2);
    contentImageView_->setGeometry(int((width() - imageSize) / 2), int((height() - imageSize) / 2), int(imageSize),
                                   int(imageSize));
    // The background covers the button's own bounds, wherever the button sits.
    backgroundImageView_->setGeometry(rect());
}

void LastAvatarButton::resizeEvent(QResizeEvent* event)
{
    QPushButton::resizeEvent(event);
    layoutImages();
}

// The base class is not called, so the button draws nothing of its own but a focus ring. The inset
// of 1 keeps the 2 wide pen, which straddles the outline, within the bounds.
void LastAvatarButton::paintEvent(QPaintEvent*)
{
    if (!hasFocus())
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(style::palette().accent, 2));
    painter.drawEllipse(QRectF(rect()).adjusted(1, 1, -1, -1));
}

} // namespace plumora
